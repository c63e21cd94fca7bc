#pragma once

namespace ot {

// Turns readings of the four button inputs into stable states: a new state is
// published once it has been read unchanged for the debounce time; readings
// that change back sooner (contact bounce) publish nothing. The first reading
// after construction or reset() is published at once, so observers learn the
// state. Times are milliseconds on any monotonic clock.
class ButtonDebouncer {
public:
    explicit ButtonDebouncer(double debounceMs) : debounceMs_(debounceMs) {}

    // Feeds the reading `mask` taken at `nowMs`; true when it publishes a new
    // stable state (then stable() is `mask`).
    bool sample(int mask, double nowMs);
    // The next reading is published at once again (after a device was reopened).
    void reset() { started_ = false; }

    int stable() const { return stable_; }
    // When the stable state was first read (it may have been confirmed later).
    double stableSince() const { return stableSince_; }
    // True while a reading differs from the stable state; it is published if
    // it is read unchanged at or after confirmAt().
    bool pending() const { return started_ && candidate_ != stable_; }
    double confirmAt() const { return candidateSince_ + debounceMs_; }

private:
    double debounceMs_;
    bool started_ = false;
    int stable_ = 0;
    double stableSince_ = 0;
    int candidate_ = 0;
    double candidateSince_ = 0;
};

}  // namespace ot
