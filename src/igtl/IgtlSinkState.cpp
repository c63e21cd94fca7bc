/*
 * Counts one sink's events so that status readers can see them. noteEvent runs on the main loop:
 * it stamps the newest event, measures the rate over windows of about a second, and collects the
 * distinct source types. eventsPerSecond and sources read those results from other threads through
 * the atomics and the one lock.
 */
#include "IgtlSinkState.h"

namespace ot {

namespace {

// Length of the window the rate is counted over.
constexpr double kWindowMs = 1000;

}  // namespace

void IgtlSinkState::noteEvent(double nowMs, const std::string& sourceType) {
    lastEventMs_.store(nowMs, std::memory_order_relaxed);
    // A first event, or a clock that went backwards, opens a fresh window at this event.
    if (windowEvents_ == 0 || nowMs < windowStartMs_) {
        windowStartMs_ = nowMs;
        windowEvents_ = 0;
    }
    ++windowEvents_;
    if (nowMs - windowStartMs_ >= kWindowMs) {
        // Events after the first of the window, over the time they spanned.
        rate_.store((windowEvents_ - 1) * 1000.0 / (nowMs - windowStartMs_),
                    std::memory_order_relaxed);
        // The closing event becomes the first of the next window, so events at 0, 500 and 1000 ms
        // give (3-1)*1000/1000 = 2 per second.
        windowStartMs_ = nowMs;
        windowEvents_ = 1;
    }
    // The lock is skipped when the type is the one seen last; the search is repeated under the
    // lock before the type is appended.
    if (!sourceType.empty() && sourceType != lastSource_ &&
        sources_.find(sourceType) == std::string::npos) {
        lastSource_ = sourceType;
        std::lock_guard<std::mutex> guard(sourcesMutex_);
        if (sources_.find(sourceType) == std::string::npos)
            sources_ += (sources_.empty() ? "" : ",") + sourceType;
    }
}

double IgtlSinkState::eventsPerSecond(double nowMs) const {
    const double last = lastEventMs_.load(std::memory_order_relaxed);
    // A sink that has gone quiet for more than kQuietMs reports 0 instead of its last rate.
    if (last <= 0 || nowMs - last > kQuietMs) return 0;
    return rate_.load(std::memory_order_relaxed);
}

std::string IgtlSinkState::sources() const {
    std::lock_guard<std::mutex> guard(sourcesMutex_);
    return sources_;
}

}  // namespace ot
