#pragma once

#include <chrono>

namespace ot {

// Counts items dropped under load (images, messages) and says when to report
// them: at most one report a second, so a long overload costs one log line a
// second, and the last drops are reported at shutdown.
class DropCounter {
public:
    // Adds `drops`; returns the drops not yet reported when a report is due
    // (none made in the last second), else 0.
    long long add(long long drops);
    // The drops not yet reported, due or not.
    long long takeAll();

private:
    long long unreported_ = 0;
    bool reported_ = false;
    std::chrono::steady_clock::time_point lastReport_;
};

}  // namespace ot
