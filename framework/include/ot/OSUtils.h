#pragma once

namespace ot {

class OSUtils {
public:
    // Wall-clock time in milliseconds since the epoch.
    static double currentTime();
    // Sleeps for `ms` milliseconds (fractions honoured).
    static void sleep(double ms);
    // Marks the calling thread as bulk work (Linux SCHED_BATCH): waking it
    // never preempts the thread that woke it (the main loop handing it work
    // would otherwise lose its processor for a time slice, milliseconds), yet
    // it keeps its fair share of the processors. Best effort: a refusal
    // changes nothing.
    static void setBatchScheduling();
};

}  // namespace ot
