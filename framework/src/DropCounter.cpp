#include "ot/DropCounter.h"

#include "ot/OSUtils.h"

namespace ot {

namespace {
constexpr double kReportIntervalMs = 1000.0;
}

long long DropCounter::add(long long drops) {
    unreported_ += drops;
    if (unreported_ == 0) return 0;
    const double now = OSUtils::currentTime();
    if (now - lastReport_ < kReportIntervalMs) return 0;
    lastReport_ = now;
    return takeAll();
}

long long DropCounter::takeAll() {
    const long long n = unreported_;
    unreported_ = 0;
    return n;
}

}  // namespace ot
