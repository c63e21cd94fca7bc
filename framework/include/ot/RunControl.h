#pragma once

#include <string>

namespace ot {

// Process-wide signals to the main loop: wake-ups from device threads, stop
// requests (SIGINT, SIGTERM or a caller) and failures of device threads. All
// calls are thread-safe; wake() and requestStop() are also safe in a signal handler.
class RunControl {
public:
    static void wake();
    static void requestStop();
    // Records the first failure and stops the loop.
    static void reportFailure(const std::string& text);

    static bool stopRequested();
    static bool failed();
    static std::string failure();
    // Waits until woken or `timeoutMs` passed; consumes pending wake-ups.
    static void wait(int timeoutMs);
    // Clears stop and failure before a new run.
    static void reset();
    // Makes SIGINT and SIGTERM request a stop; SIGPIPE is ignored.
    static void installSignalHandlers();
};

}  // namespace ot
