#include "LinuxModemLines.h"

// The modem line ioctls and their TIOCM_* bits come from the kernel's headers.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace ot {

static_assert(ModemLines::kDtr == TIOCM_DTR && ModemLines::kRts == TIOCM_RTS &&
                  ModemLines::kCts == TIOCM_CTS && ModemLines::kDcd == TIOCM_CAR &&
                  ModemLines::kRi == TIOCM_RNG && ModemLines::kDsr == TIOCM_DSR,
              "ModemLines numbers the lines as Linux does");

std::unique_ptr<ModemLines> LinuxModemLines::open(const std::string& path, int& error) {
    // O_NONBLOCK: without it, opening a serial port waits for DCD (carrier),
    // which a button on DCD holds off. No data is read or written here.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_unique<LinuxModemLines>(fd);
}

LinuxModemLines::~LinuxModemLines() { ::close(fd_); }

int LinuxModemLines::raise(int lines) { return ioctl(fd_, TIOCMBIS, &lines) == -1 ? errno : 0; }

int LinuxModemLines::read(int& lines) {
    int state = 0;
    if (ioctl(fd_, TIOCMGET, &state) == -1) return errno;
    lines = state;
    return 0;
}

int LinuxModemLines::waitForChange(int lines) {
    // TIOCMIWAIT takes the line mask by value and waits for a change of any
    // of them after the call has started.
    return wait_.run([&] { return ioctl(fd_, TIOCMIWAIT, static_cast<unsigned long>(lines)); });
}

}  // namespace ot
