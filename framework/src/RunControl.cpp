#include "ot/RunControl.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ot {

namespace {

// An eventfd rather than a condition variable: writing to it is safe in a
// signal handler, and the main loop can wait on it with a time-out.
int wakeFd() {
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

std::atomic<bool> wakePending{false};
std::atomic<bool> stopFlag{false};
std::atomic<bool> failedFlag{false};
std::mutex failureMutex;
std::string failureText;

void signalWake() {
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd(), &one, sizeof one);
    (void)n;  // a full counter already means "wake up"
}

extern "C" void onStopSignal(int) {
    stopFlag.store(true);
    signalWake();
}

}  // namespace

void RunControl::wake() {
    // Only the first wake-up after a pass costs a system call.
    if (!wakePending.exchange(true)) signalWake();
}

void RunControl::requestStop() {
    stopFlag.store(true);
    signalWake();
}

void RunControl::reportFailure(const std::string& text) {
    {
        std::lock_guard<std::mutex> guard(failureMutex);
        if (!failedFlag.load()) failureText = text;
        failedFlag.store(true);
    }
    requestStop();
}

bool RunControl::stopRequested() { return stopFlag.load(); }

bool RunControl::failed() { return failedFlag.load(); }

std::string RunControl::failure() {
    std::lock_guard<std::mutex> guard(failureMutex);
    return failureText;
}

void RunControl::wait(int timeoutMs) {
    pollfd p{wakeFd(), POLLIN, 0};
    if (!wakePending.load() && !stopFlag.load()) ::poll(&p, 1, timeoutMs);
    uint64_t count;
    while (::read(wakeFd(), &count, sizeof count) > 0) {
    }
    wakePending.store(false);
}

void RunControl::reset() {
    std::lock_guard<std::mutex> guard(failureMutex);
    stopFlag.store(false);
    failedFlag.store(false);
    failureText.clear();
}

void RunControl::installSignalHandlers() {
    wakeFd();
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace ot
