/*
 * Simulates a serial device's modem lines for tests, with one mutex and one condition variable
 * shared by the device and all its handles. Test calls change inputs, presence and failure modes
 * and wake waiters. Handles opened through opener() read and raise lines and wait for changes.
 * Each handle records the unplug count at open, so a later unplug makes it fail even after plugIn.
 */
#include "FakeSerialDevice.h"

#include <cerrno>
#include <chrono>

class FakeSerialDevice::Handle : public ot::ModemLines {
public:
    // Built only inside open(), which already holds the device mutex, so the counter is updated
    // under the lock.
    explicit Handle(FakeSerialDevice& device) : device_(device), plugging_(device.plugging_) {
        ++device_.openHandles_;
    }
    ~Handle() override {
        std::lock_guard<std::mutex> guard(device_.mutex_);
        --device_.openHandles_;
    }

    int raise(int lines) override {
        std::lock_guard<std::mutex> guard(device_.mutex_);
        if (dead()) return EIO;
        if (device_.raiseError_) return device_.raiseError_;
        // Only DTR and RTS can be raised; other bits passed in are ignored.
        device_.outputs_ |= lines & (kDtr | kRts);
        return 0;
    }

    int read(int& lines) override {
        std::lock_guard<std::mutex> guard(device_.mutex_);
        if (dead()) return EIO;
        // Each read takes the next queued reading. Once the queue is empty, inputs_ keeps the last
        // one.
        if (!device_.readings_.empty()) {
            device_.inputs_ = device_.readings_.front();
            device_.readings_.pop_front();
        }
        // Raised outputs are reported along with inputs, as the real modem-line query does.
        lines = device_.outputs_ | device_.inputs_;
        ++device_.reads_;
        return 0;
    }

    int waitForChange(int) override {
        std::unique_lock<std::mutex> guard(device_.mutex_);
        if (cancelled_) return ECANCELED;
        if (dead()) return EIO;
        if (!device_.canWait_) return ENOTTY;
        // Only changes made after this point wake the wait, matching TIOCMIWAIT.
        const unsigned start = device_.changes_;
        ++device_.waiting_;
        inWait_ = true;
        // Tells waitUntilWaiting that a wait has begun.
        device_.changed_.notify_all();
        device_.changed_.wait(guard,
                              [&] { return cancelled_ || dead() || device_.changes_ != start; });
        --device_.waiting_;
        inWait_ = false;
        device_.changed_.notify_all();
        // Cancellation is checked before the unplug test, so an interrupted wait reports ECANCELED
        // even if the device is also gone.
        if (cancelled_) return ECANCELED;
        return dead() ? EIO : 0;
    }

    // Returns only once no wait is in progress on this handle. cancelled_ stays set, so every
    // later wait on the handle returns ECANCELED at once.
    void interruptWait() override {
        std::unique_lock<std::mutex> guard(device_.mutex_);
        cancelled_ = true;
        device_.changed_.notify_all();
        device_.changed_.wait(guard, [&] { return !inWait_; });
    }

private:
    // Dead if the device is unplugged now, or has been unplugged since this handle was opened.
    bool dead() const { return !device_.present_ || device_.plugging_ != plugging_; }

    FakeSerialDevice& device_;
    const unsigned plugging_;
    bool cancelled_ = false;  // guarded by the device's mutex
    bool inWait_ = false;     // guarded by the device's mutex
};

void FakeSerialDevice::setInputs(const std::vector<int>& readings) {
    std::lock_guard<std::mutex> guard(mutex_);
    readings_.insert(readings_.end(), readings.begin(), readings.end());
    ++changes_;
    changed_.notify_all();
}

// Bumping plugging_ kills every open handle for good. Outputs drop to 0 as a removed device's
// lines would. Waiters are woken so they can return EIO.
void FakeSerialDevice::unplug() {
    std::lock_guard<std::mutex> guard(mutex_);
    present_ = false;
    ++plugging_;
    outputs_ = 0;
    changed_.notify_all();
}

// Nothing is notified: old handles stay dead, and new opens succeed.
void FakeSerialDevice::plugIn() {
    std::lock_guard<std::mutex> guard(mutex_);
    present_ = true;
}

void FakeSerialDevice::failOpens(int error) {
    std::lock_guard<std::mutex> guard(mutex_);
    openError_ = error;
}

void FakeSerialDevice::failRaise(int error) {
    std::lock_guard<std::mutex> guard(mutex_);
    raiseError_ = error;
}

void FakeSerialDevice::cannotWait() {
    std::lock_guard<std::mutex> guard(mutex_);
    canWait_ = false;
}

int FakeSerialDevice::outputs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return outputs_;
}

int FakeSerialDevice::openAttempts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return openAttempts_;
}

int FakeSerialDevice::openHandles() {
    std::lock_guard<std::mutex> guard(mutex_);
    return openHandles_;
}

int FakeSerialDevice::reads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reads_;
}

bool FakeSerialDevice::waitUntilWaiting(int timeoutMs) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return waiting_ > 0; });
}

std::unique_ptr<ot::ModemLines> FakeSerialDevice::open(int& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++openAttempts_;
    // Absence takes precedence: an unplugged device reports ENOENT even when a failure has been
    // set with failOpens.
    error = !present_ ? ENOENT : openError_;
    if (error) return nullptr;
    return std::make_unique<Handle>(*this);
}

ot::ModemLinesOpener FakeSerialDevice::opener(std::vector<FakeSerialDevice*> devices) {
    // The lambda copies the pointers, so every listed device must outlive the opener and its
    // handles.
    return [devices](const std::string& path, int& error) -> std::unique_ptr<ot::ModemLines> {
        for (FakeSerialDevice* d : devices)
            if (d->path_ == path) return d->open(error);
        error = ENOENT;
        return nullptr;
    };
}
