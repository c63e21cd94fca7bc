// termios and ioctl calls need the kernel's terminal headers; they live here only.
#include "SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace ot {

namespace {

// Maps a bit rate to its termios constant; any other rate, such as 14400, gives false and leaves
// speed untouched.
bool speedFor(int32_t baudRate, speed_t& speed) {
    switch (baudRate) {
        case 300:
            speed = B300;
            return true;
        case 600:
            speed = B600;
            return true;
        case 1200:
            speed = B1200;
            return true;
        case 2400:
            speed = B2400;
            return true;
        case 4800:
            speed = B4800;
            return true;
        case 9600:
            speed = B9600;
            return true;
        case 19200:
            speed = B19200;
            return true;
        case 38400:
            speed = B38400;
            return true;
        case 57600:
            speed = B57600;
            return true;
        case 115200:
            speed = B115200;
            return true;
        case 230400:
            speed = B230400;
            return true;
        case 921600:
            speed = B921600;
            return true;
        default:
            return false;
    }
}

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void fail(const char* message) { std::cout << message << std::endl; }

// The fixed message first, then the device and the system's reason on a line of their own.
void failErrno(const char* message, const char* device, int err) {
    std::cout << message << std::endl
              << "  device '" << device << "': " << std::strerror(err) << std::endl;
}

}  // namespace

// The wake-up eventfd is made once and kept across reopening; if it cannot be made, it is -1 and
// waits poll the device alone.
SerialPort::SerialPort() : handle(-1), wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    deviceName[0] = '\0';
}

SerialPort::~SerialPort() {
    if (handle >= 0) ::close(handle);
    if (wakeFd >= 0) ::close(wakeFd);
}

// Adding one to the eventfd counter makes a waiting fill return 0, so ReadAhead::read recomputes
// its deadline from the current line timeout.
void SerialPort::wakeLineRead() {
    if (wakeFd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;  // a full counter still wakes the reader
}

// Returns 0, or -1 after printing why. Any previous device is closed, and the read-ahead and
// failure flag are reset, before the new one opens. Once it is open, handle keeps it even when a
// later step fails, until the next open or the destructor.
int32_t SerialPort::open(const SerialPortSettings& newSettings) {
    // The name must hold a terminating zero inside its array. This is checked before the current
    // port is closed, so on a bad name that port stays open.
    if (std::memchr(newSettings.deviceName, '\0', sizeof newSettings.deviceName) == nullptr) {
        fail("Error: device name too long (255 characters at most)");
        return -1;
    }
    if (handle >= 0) {
        ::close(handle);
        handle = -1;
    }
    input.clear();
    deviceFailed = false;

    // Non-blocking: a read returns at once with what has arrived; waits use poll.
    int fd = ::open(newSettings.deviceName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        failErrno("Error: CreateFile failed", newSettings.deviceName, errno);
        return -1;
    }
    handle = fd;
    // No sharing: later opens by anyone but root fail with EBUSY.
    if (::ioctl(fd, TIOCEXCL) != 0) {
        failErrno("Error: CreateFile failed", newSettings.deviceName, errno);
        return -1;
    }

    settings = newSettings;
    std::memcpy(deviceName, newSettings.deviceName, sizeof deviceName);

    struct termios tio;
    std::memset(&tio, 0, sizeof tio);
    if (::tcgetattr(fd, &tio) != 0) {
        failErrno("ERROR: GetCommEvent failed", deviceName, errno);
        return -1;
    }

    speed_t speed;
    if (!speedFor(settings.baudRate, speed)) {
        fail("Error: no such bitrate");
        return -1;
    }
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);

    // CSIZE is cleared first because CS5 to CS8 are values in one field: ORing CS7 over an earlier
    // CS8 would still read CS8.
    tio.c_cflag &= ~CSIZE;
    switch (settings.dataBits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        case 8:
            tio.c_cflag |= CS8;
            break;
        default:
            fail("Error: only 5-8 databits");
            return -1;
    }

    switch (settings.parity) {
        case 0:
            tio.c_cflag &= ~(PARENB | PARODD);
            tio.c_iflag &= ~INPCK;
            break;
        case 1:
            tio.c_cflag |= PARENB | PARODD;
            tio.c_iflag |= INPCK;
            break;
        case 2:
            tio.c_cflag |= PARENB;
            tio.c_cflag &= ~PARODD;
            tio.c_iflag |= INPCK;
            break;
        default:
            fail("Error: parity 0 for none 1 for odd or 2 for even");
            return -1;
    }

    switch (settings.stopBits) {
        case 1:
            tio.c_cflag &= ~CSTOPB;
            break;
        case 2:
            tio.c_cflag |= CSTOPB;
            break;
        default:
            fail("Error: 1 or 2 stop bits");
            return -1;
    }

    if (settings.hardwareHandshake)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~CRTSCTS;

    if (settings.softwareHandshake)
        tio.c_iflag |= IXON | IXOFF;
    else
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);

    // Raw bytes both ways: no echo, no canonical lines, no CR/LF translation, no signals.
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);
    // With OPOST off, bytes go out as given, so a line feed is not expanded to carriage return and
    // line feed.
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag |= CLOCAL | CREAD;
    // With O_NONBLOCK, VMIN 1 makes an empty read fail with EAGAIN rather than
    // return 0, so 0 is left to mean the device has hung up.
    tio.c_cc[VMIN] = 1;
    // There is no inter-byte timer: all waiting is done by poll in fill, waitForInput and write.
    tio.c_cc[VTIME] = 0;

    if (::tcflush(fd, TCIOFLUSH) != 0) {
        failErrno("Error: PurgeComm failed", deviceName, errno);
        return -1;
    }
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        failErrno("Error: SetCommEvent failed", deviceName, errno);
        return -1;
    }

    // DTR follows the handshake choice; a pseudo-terminal has no modem lines,
    // so a refusal here is not an error.
    int lines = TIOCM_DTR | (settings.hardwareHandshake ? 0 : TIOCM_RTS);
    ::ioctl(fd, settings.hardwareHandshake ? TIOCMBIS : TIOCMBIC, &lines);
    return 0;
}

// handle becomes -1 before ::close, so the port reads as closed even when close fails; on a port
// that was not open, close(-1) fails and -1 is returned.
int32_t SerialPort::close() {
    int fd = handle;
    handle = -1;
    input.clear();
    if (::close(fd) != 0) {
        fail("Error: CloseHandle failed");
        return -1;
    }
    return 0;
}

// TIOCMGET comes first so that a handle without modem lines fails before anything changes;
// TIOCMBIS or TIOCMBIC then touch the RTS bit alone.
int32_t SerialPort::setRts(int32_t on) {
    int lines = 0;
    if (::ioctl(handle, TIOCMGET, &lines) != 0) {
        fail("ERROR: GetCommEvent failed");
        return -1;
    }
    int rts = TIOCM_RTS;
    if (::ioctl(handle, on ? TIOCMBIS : TIOCMBIC, &rts) != 0) {
        fail("Error: SetCommEvent failed");
        return -1;
    }
    return 0;
}

// Returns 0 once bytes wait in the read-ahead buffer or the driver, and -1 on time-out, poll error
// or hang-up; it reads nothing itself.
int32_t SerialPort::waitForInput(int32_t timeoutMs) {
    // The bound is cut to whole tens of milliseconds: 25 gives 20, and anything under 10 gives 0,
    // which checks once and then returns -1.
    const int64_t deadline = nowMs() + (timeoutMs > 0 ? timeoutMs / 10 * 10 : 0);
    for (;;) {
        // Bytes that an earlier fill moved into the buffer no longer show in FIONREAD, so the
        // buffer is checked first.
        if (input.pending()) return 0;
        int pending = 0;
        if (::ioctl(handle, FIONREAD, &pending) == 0 && pending > 0) return 0;
        int64_t remaining = deadline - nowMs();
        if (remaining <= 0) return -1;
        struct pollfd p = {handle, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(remaining));
        if (r < 0 && errno != EINTR) return -1;
        // A hung-up device never brings input; do not wait on it.
        if (r > 0 && !(p.revents & POLLIN)) return -1;
    }
}

// Returns the bytes held: those already pending, or one read of at most a buffer's worth after
// poll. It gives 0 on time-out, wake-up, EAGAIN or EINTR, and -1 on failure; a waitMs of 0 does
// not wait.
int SerialPort::fill(int waitMs) {
    if (input.pending()) return input.end - input.start;
    input.clear();
    struct pollfd fds[2] = {{handle, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Only a waiting read is woken; a raw read that waits for nothing leaves
    // the wake-up to the next line read.
    int r = ::poll(fds, wakeFd >= 0 && waitMs != 0 ? 2 : 1, waitMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    // Reading the eventfd resets its counter, so the next wait is not woken again by the same
    // wake-up.
    if (fds[1].revents & POLLIN) {
        // Woken: the caller looks at its bound again.
        uint64_t count;
        ssize_t n = ::read(wakeFd, &count, sizeof count);
        (void)n;
    }
    const struct pollfd& p = fds[0];
    if (p.revents == 0) return 0;
    // POLLNVAL means there is no open descriptor; errno is set so that fillOrReport prints a
    // reason.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        deviceFailed = true;
        return -1;
    }
    ssize_t n = ::read(handle, input.data, sizeof input.data);
    if (n > 0) {
        input.end = static_cast<int>(n);
        return input.end;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    // 0 after poll reported readiness: the other end has hung up.
    if (n == 0) errno = EIO;
    // On a read error, or a hang-up with errno set to EIO for the message, the flag stays set
    // until the next open clears it.
    deviceFailed = true;
    return -1;
}

// Without lineMode it never waits: it copies what is buffered or ready now, may return 0, and adds
// no terminating zero. With lineMode it reads one reply line within the line timeout.
int32_t SerialPort::read(char* buffer, int32_t maxBytes) {
    if (!settings.lineMode) {
        int32_t stored = 0;
        while (stored < maxBytes) {
            int avail = fill(0);
            if (avail < 0) return stored > 0 ? stored : -1;
            if (avail == 0) break;
            int take = avail < maxBytes - stored ? avail : maxBytes - stored;
            std::memcpy(buffer + stored, input.data + input.start, take);
            input.start += take;
            stored += take;
        }
        return stored;
    }

    // A negative maxBytes reads as 0, which returns an empty string at once; buffer must hold
    // maxBytes + 1.
    if (maxBytes < 0) maxBytes = 0;
    buffer[0] = '\0';
    int32_t stored = readBlock(buffer, maxBytes, true);
    if (stored < 0) return -1;
    buffer[stored] = '\0';
    return stored;
}

// On a time-out, the bytes already taken stay consumed and are lost to later reads.
int32_t SerialPort::readExact(char* buffer, int32_t count) {
    return readBlock(buffer, count, false) == count ? count : -1;
}

// Each failed fill prints the device and the reason; ReadAhead stops at the first -1, so one read
// or drain prints at most once.
int SerialPort::fillOrReport(int waitMs) {
    const int avail = fill(waitMs);
    if (avail < 0) {
        int err = errno;
        std::cout << "error reading from file\n"
                  << "  device '" << deviceName << "': " << std::strerror(err) << std::endl;
    }
    return avail;
}

// lineTimeoutMs is passed by reference, so each wait rereads it, and a timeout shortened with
// wakeLineRead ends a waiting read early.
int32_t SerialPort::readBlock(char* buffer, int32_t maxBytes, bool line) {
    return input.read(buffer, maxBytes, line, settings.swapLineEnds, lineTimeoutMs,
                      [this](int waitMs) { return fillOrReport(waitMs); });
}

int32_t SerialPort::discardInput(int32_t quietMs, int32_t maxMs) {
    if (handle < 0 || deviceFailed) return -1;
    return input.drain(quietMs, maxMs, [this](int waitMs) { return fillOrReport(waitMs); });
}

// Only the host side of the line changes; settings.baudRate records the rate only after tcsetattr
// accepts it, so a refused rate changes nothing.
int32_t SerialPort::setBaudRate(int32_t baudRate) {
    speed_t speed;
    if (!speedFor(baudRate, speed)) {
        fail("Error: no such bitrate");
        return -1;
    }
    struct termios tio;
    if (::tcgetattr(handle, &tio) != 0) {
        failErrno("ERROR: GetCommEvent failed", deviceName, errno);
        return -1;
    }
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    // TCSADRAIN: a command still leaving goes out at the old speed.
    if (::tcsetattr(handle, TCSADRAIN, &tio) != 0) {
        failErrno("Error: SetCommEvent failed", deviceName, errno);
        return -1;
    }
    settings.baudRate = baudRate;
    return 0;
}

// A duration of 0 sends a break of the system's default length. The flush and the cleared
// read-ahead then drop everything from before it, so no old bytes are read as replies afterwards.
int32_t SerialPort::sendBreak() {
    if (::tcsendbreak(handle, 0) != 0 || ::tcflush(handle, TCIOFLUSH) != 0) {
        failErrno("Error: break failed", deviceName, errno);
        return -1;
    }
    input.clear();
    return 0;
}

// Returns the bytes written: fewer than count when the 500 ms bound runs out (10 bytes with 6
// taken gives 6), and -1 on an error before any byte or on a poll error.
int32_t SerialPort::write(const char* buffer, int32_t count) {
    // A device that takes no bytes for 500 ms (flow control held off) gets what was written so far.
    const int64_t deadline = nowMs() + 500;
    int32_t written = 0;
    while (written < count) {
        ssize_t n = ::write(handle, buffer + written, count - written);
        if (n > 0) {
            written += static_cast<int32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            deviceFailed = true;
            return written > 0 ? written : -1;
        }
        int64_t remaining = deadline - nowMs();
        if (remaining <= 0) break;
        struct pollfd p = {handle, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(remaining)) < 0 && errno != EINTR) return -1;
    }
    return written;
}

}  // namespace ot
