/*
 * Runs threadRun on a thread of its own and turns anything it throws into a RunControl failure.
 * After the thread ends or fails, the main loop is woken. When the device thread releases the
 * module's mutex, the main loop is also woken, so it can pick up new data.
 */
#include "ot/ThreadModule.h"

#include <exception>

#include "ot/RunControl.h"

namespace ot {

ThreadModule::~ThreadModule() {
    if (thread_.joinable()) thread_.join();
}

void ThreadModule::start() {
    // A thread that has finished but not been joined is still joinable, so start does nothing
    // until close has joined it.
    if (thread_.joinable()) return;
    running_.store(true);
    thread_ = std::thread(&ThreadModule::threadMain, this);
}

void ThreadModule::close() {
    // From the module's own thread the join is skipped, because a thread joining itself throws.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ThreadModule::lock() { mutex_.lock(); }

void ThreadModule::unlock() {
    mutex_.unlock();
    // Only the device thread's unlocks wake the main loop; main-loop unlocks cost no wake-up.
    if (std::this_thread::get_id() == threadId_.load(std::memory_order_relaxed)) RunControl::wake();
}

void ThreadModule::threadMain() {
    threadId_.store(std::this_thread::get_id());
    try {
        threadRun();
    } catch (const std::string& text) {
        RunControl::reportFailure(text);
    } catch (const char* text) {
        RunControl::reportFailure(text ? text : "unknown failure");
    } catch (const std::exception& e) {
        RunControl::reportFailure(e.what());
    } catch (...) {
        RunControl::reportFailure("unknown failure in a device thread");
    }
    // The thread id is cleared first, so later unlocks from other threads do not wake the loop on
    // this thread's behalf.
    threadId_.store(std::thread::id());
    running_.store(false);
    RunControl::wake();
}

}  // namespace ot
