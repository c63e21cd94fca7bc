#pragma once

#include <memory>
#include <string>

#include "InterruptibleCall.h"
#include "ModemLines.h"

namespace ot {

// The modem lines of a Linux serial device (/dev/ttyS0, /dev/ttyUSB0) through
// TIOCMBIS, TIOCMGET and TIOCMIWAIT. Needs no root and no port access; a
// pseudo-terminal has no modem lines and answers ENOTTY.
class LinuxModemLines : public ModemLines {
public:
    // A ModemLinesOpener.
    static std::unique_ptr<ModemLines> open(const std::string& path, int& error);

    explicit LinuxModemLines(int fd) : fd_(fd) {}
    ~LinuxModemLines() override;
    LinuxModemLines(const LinuxModemLines&) = delete;
    LinuxModemLines& operator=(const LinuxModemLines&) = delete;

    int raise(int lines) override;
    int read(int& lines) override;
    int waitForChange(int lines) override;
    void interruptWait() override { wait_.interrupt(); }

private:
    int fd_;
    InterruptibleCall wait_;
};

}  // namespace ot
