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

void OSUtils::sleep(double ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

void OSUtils::setBackgroundScheduling() {
    // On Linux the nice value is the thread's, addressed by its thread id.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

void OSUtils::yieldProcessor() { (void)::sched_yield(); }

}  // namespace ot
