#pragma once

namespace ot {

class OSUtils {
public:
    // Wall-clock time in milliseconds since the epoch.
    static double currentTime();
    // Sleeps for `ms` milliseconds (fractions honoured).
    static void sleep(double ms);
    // Marks the calling thread as background work (Linux SCHED_IDLE): it runs
    // on processors that nothing else wants, and any other thread that wakes
    // takes its processor at once, so work that can be dropped (images) never
    // delays work that cannot (tracking). On a machine that is busy with other
    // work it gets almost nothing. Best effort: a refusal changes nothing.
    static void setBackgroundScheduling();
    // Gives the processor to any thread that waits for it. A thread that
    // computes without system calls may keep its processor up to a timer
    // tick (4 ms at 250 Hz) after another thread woke there; long numerical
    // work calls this between short steps.
    static void yieldProcessor();
};

}  // namespace ot
