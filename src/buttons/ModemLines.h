#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ot {

// The modem control and status lines of one open serial device. Lines are
// bits numbered as Linux numbers them (TIOCM_*). Operations answer 0 or an
// errno value; destroying the object closes the device.
class ModemLines {
public:
    enum : int {
        kDtr = 0x002,
        kRts = 0x004,
        kCts = 0x020,
        kDcd = 0x040,
        kRi = 0x080,
        kDsr = 0x100,
    };

    virtual ~ModemLines() = default;
    // Switches on the outputs in `lines` (kDtr, kRts), leaving the others.
    virtual int raise(int lines) = 0;
    // The present state of every line.
    virtual int read(int& lines) = 0;
    // Blocks until one of the inputs in `lines` changes, with no time-out.
    // ECANCELED once interruptWait() has been called; ENOTTY or EINVAL when
    // the driver cannot wait for changes.
    virtual int waitForChange(int lines) = 0;
    // Makes a waitForChange in progress, and every later one, return
    // ECANCELED; returns when none is in progress any more. Any thread.
    virtual void interruptWait() = 0;
};

// Opens the serial device at `path`: the device, or null with `error` set to
// the errno value.
using ModemLinesOpener =
    std::function<std::unique_ptr<ModemLines>(const std::string& path, int& error)>;

}  // namespace ot
