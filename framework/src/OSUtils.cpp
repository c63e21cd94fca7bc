#include "ot/OSUtils.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <thread>

namespace ot {

double OSUtils::currentTime() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

void OSUtils::sleep(double ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

void OSUtils::setBackgroundScheduling() {
#ifdef SCHED_IDLE
    sched_param param{};
    param.sched_priority = 0;
    (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
#endif
}

void OSUtils::yieldProcessor() { (void)::sched_yield(); }

}  // namespace ot
