#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ModemLines.h"

// A serial device with modem lines, as the kernel shows it through the
// ModemLines calls, for what a pseudo-terminal cannot do. Tests drive its
// inputs, pull it out and plug it in from their own thread while a module's
// threads use it. Like TIOCMIWAIT, a wait only sees changes made after it has
// started. Lines are ModemLines bits. The device must outlive its handles.
class FakeSerialDevice {
public:
    explicit FakeSerialDevice(std::string path) : path_(std::move(path)) {}

    // Successive reads answer `readings` (input lines) in turn, after any
    // queued before; the last one stays. Wakes the waits, once.
    void setInputs(const std::vector<int>& readings);
    // Pulled out: open handles fail with EIO, opens with ENOENT.
    void unplug();
    void plugIn();

    // Opens fail with this errno value (0: they succeed while plugged in).
    void failOpens(int error);
    // raise() fails with this errno value (ENOTTY: no modem lines).
    void failRaise(int error);
    // waitForChange() fails with ENOTTY, as drivers without TIOCMIWAIT do.
    void cannotWait();

    int outputs();       // the output lines switched on
    int openAttempts();  // opens asked for, failed ones included
    int openHandles();   // handles not yet closed
    int reads();         // successful reads
    // True once a wait is in progress, false after `timeoutMs`.
    bool waitUntilWaiting(int timeoutMs);

    // Opens the device of these whose path matches; others fail with ENOENT.
    static ot::ModemLinesOpener opener(std::vector<FakeSerialDevice*> devices);

private:
    class Handle;
    std::unique_ptr<ot::ModemLines> open(int& error);

    const std::string path_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool present_ = true;
    int openError_ = 0;
    int raiseError_ = 0;
    bool canWait_ = true;
    int outputs_ = 0;
    int inputs_ = 0;
    std::deque<int> readings_;
    unsigned changes_ = 0;   // input changes so far
    unsigned plugging_ = 0;  // unplugs so far; a handle from before one is dead
    int openAttempts_ = 0;
    int openHandles_ = 0;
    int reads_ = 0;
    int waiting_ = 0;
};
