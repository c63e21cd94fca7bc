/*
 * Debounces one reading per call: a changed reading restarts its timer and is published once it
 * has stayed unchanged for debounceMs_.
 */
#include "ButtonDebouncer.h"

namespace ot {

bool ButtonDebouncer::sample(int mask, double nowMs) {
    if (!started_) {
        started_ = true;
        stable_ = candidate_ = mask;
        stableSince_ = candidateSince_ = nowMs;
        return true;
    }
    if (mask != candidate_) {
        candidate_ = mask;
        candidateSince_ = nowMs;
    }
    // Example: with a debounce of 20, a change read at 100 is published by a reading at 120 or
    // later.
    if (candidate_ == stable_ || nowMs - candidateSince_ < debounceMs_) return false;
    stable_ = candidate_;
    stableSince_ = candidateSince_;
    return true;
}

}  // namespace ot
