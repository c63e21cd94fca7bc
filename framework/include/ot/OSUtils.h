#pragma once

namespace ot {

class OSUtils {
public:
    // Wall-clock time in milliseconds since the epoch.
    static double currentTime();
    // Sleeps for `ms` milliseconds (fractions honoured).
    static void sleep(double ms);
    // Lowers the calling thread's scheduling priority (Linux: nice 10, this
    // thread only), so that bulk work on it yields the processor to the
    // device and main-loop threads. Best effort: a refusal changes nothing.
    static void lowerThreadPriority();
};

}  // namespace ot
