#include "ot/DropCounter.h"

namespace ot {

namespace {
// The monotonic clock: a wall clock stepped back (NTP after boot) would
// silence the reports until it caught up.
constexpr std::chrono::seconds kReportInterval(1);
}  // namespace

long long DropCounter::add(long long drops) {
    unreported_ += drops;
    if (unreported_ == 0) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - lastReport_ < kReportInterval) return 0;
    reported_ = true;
    lastReport_ = now;
    return takeAll();
}

long long DropCounter::takeAll() {
    const long long n = unreported_;
    unreported_ = 0;
    return n;
}

}  // namespace ot
