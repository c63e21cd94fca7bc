#pragma once

#include <pthread.h>

#include <functional>
#include <mutex>

namespace ot {

// Runs a blocking system call that has no time-out (TIOCMIWAIT) so that
// another thread can end it. Closing the descriptor does not end such a
// call; a signal does. interrupt() sends the running thread a signal whose
// handler does nothing, installed without SA_RESTART, so the call fails with
// EINTR. A signal that arrives just before the call starts is lost, so it is
// sent again every millisecond until the call has returned.
class InterruptibleCall {
public:
    InterruptibleCall();

    // Runs `call` (-1 with errno on failure) again after EINTR until it
    // succeeds (0) or fails (its errno). ECANCELED once interrupt() has been
    // called; `call` is not started then. One thread at a time.
    int run(const std::function<int()>& call);
    // Ends a run in progress and every later one with ECANCELED; returns when
    // no run is in progress. Any other thread.
    void interrupt();

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    bool running_ = false;
    pthread_t thread_{};
};

}  // namespace ot
