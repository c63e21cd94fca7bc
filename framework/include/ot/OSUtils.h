#pragma once

namespace ot {

class OSUtils {
public:
    static constexpr int kBackgroundNice = 5;
    // Wall-clock time in milliseconds since the epoch.
    static double currentTime();
    // Milliseconds on a clock that never steps (not the wall clock, which NTP
    // may set back): for schedules, time-outs and throttles.
    static double steadyTime();
    // Sleeps for `ms` milliseconds (fractions honoured).
    static void sleep(double ms);
    // Marks the calling thread as background work: ordinary time-sharing at a
    // lower weight (nice +kBackgroundNice, Linux threads have their own), so
    // it yields to the tracking threads and to other programs' threads but
    // still gets about a quarter of a processor that another program keeps
    // busy (SCHED_IDLE would get almost nothing there). Best effort: a
    // refusal changes nothing.
    static void setBackgroundScheduling();
    // Gives the processor to any thread that waits for it. A thread that
    // computes without system calls may keep its processor up to a timer
    // tick (4 ms at 250 Hz) after another thread woke there, so long
    // numerical work calls this between short steps. A yield that took long
    // (another program keeps the processor busy) pauses the calling thread's
    // yields for 0.1 s: each would cost it the rest of its share of the
    // processor, and beside such a program it would get almost nothing.
    static void yieldProcessor();
};

}  // namespace ot
