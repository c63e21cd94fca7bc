#include "InterruptibleCall.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace ot {

namespace {

// A real-time signal that nothing else in the server uses; it is only ever
// sent to a thread inside run().
int wakeSignal() { return SIGRTMIN + 1; }

void ignoreWake(int) {}

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = ignoreWake;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked call must return EINTR
        sigaction(wakeSignal(), &action, nullptr);
    });
}

}  // namespace

InterruptibleCall::InterruptibleCall() { installHandler(); }

int InterruptibleCall::run(const std::function<int()>& call) {
    std::unique_lock<std::mutex> guard(mutex_);
    if (cancelled_) return ECANCELED;
    running_ = true;
    thread_ = pthread_self();
    int result = 0;
    for (;;) {
        guard.unlock();
        const int error = call() == -1 ? errno : 0;
        guard.lock();
        if (cancelled_) {
            result = ECANCELED;
            break;
        }
        if (error != EINTR) {
            result = error;
            break;
        }
    }
    running_ = false;
    return result;
}

void InterruptibleCall::interrupt() {
    std::unique_lock<std::mutex> guard(mutex_);
    cancelled_ = true;
    while (running_) {
        pthread_kill(thread_, wakeSignal());
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard.lock();
    }
}

}  // namespace ot
