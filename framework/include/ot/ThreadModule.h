#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "ot/Module.h"

namespace ot {

// A module with one device thread running threadRun and one mutex shared with
// the main-loop thread. A failure that escapes threadRun (a std::string, a
// const char* or a std::exception) ends the run: the context closes every
// module and reports it.
class ThreadModule : public Module {
public:
    ~ThreadModule() override;
    // Joins the device thread; returns at once when none runs.
    void close() override;
    // Starts the device thread; does nothing when it already runs.
    void start() override;

    void lock();
    // Releasing the lock from the device thread wakes the main loop, so data
    // stored under the lock is published without waiting for the next pass.
    void unlock();

    bool threadRunning() const { return running_.load(); }

protected:
    virtual void threadRun() {}

private:
    void threadMain();

    std::mutex mutex_;
    std::thread thread_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<bool> running_{false};
};

}  // namespace ot
