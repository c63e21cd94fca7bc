#include "ot/OSUtils.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ot {

double OSUtils::currentTime() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double OSUtils::steadyTime() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void OSUtils::sleep(double ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

void OSUtils::setBackgroundScheduling() {
    // On Linux the nice value is the thread's, addressed by its thread id.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

void OSUtils::yieldProcessor() {
    using Clock = std::chrono::steady_clock;
    // A yield that lets a thread that just woke run returns within a fraction
    // of a millisecond. One that takes longer gave the processor to a program
    // that keeps it busy, and each further yield would only forfeit this
    // thread's share to it: then it pauses yielding for a while.
    constexpr auto kLongYield = std::chrono::microseconds(500);
    constexpr auto kPause = std::chrono::milliseconds(100);
    thread_local Clock::time_point pausedUntil;
    const auto before = Clock::now();
    if (before < pausedUntil) return;
    (void)::sched_yield();
    const auto after = Clock::now();
    if (after - before > kLongYield) pausedUntil = after + kPause;
}

}  // namespace ot
