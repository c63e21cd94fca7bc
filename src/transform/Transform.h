#pragma once

#include <memory>

#include "LiveTransform.h"
#include "ot/Node.h"
#include "ot/Pose.h"

namespace ot {

// Applies a rigid transform T to the pose of every event it observes and hands
// the result on: "world" gives T · pose (a registration: ToolToTracker becomes
// ToolToScanner with T = TrackerToScanner), "tool" gives pose · T (a tool-tip
// offset or a sensor-to-image rotation: T = TipToTool). The events' positions
// are first multiplied by `scale` (1000 turns an Aurora's metres into mm), so
// T's translation and the result are in the units of the scaled positions. An
// image event's pose is its centre, so images move the same way. Confidence,
// time and every attribute pass unchanged.
class Transform : public Node {
public:
    enum class Apply { World, Tool };

    // `matrix` is T before `invert`. With `live`, T is the live matrix instead,
    // and a new one from a client replaces it (inverted as well when `invert`
    // is set) from the next event on.
    Transform(const Pose& matrix, Apply apply, bool invert,
              std::shared_ptr<LiveTransform> live = nullptr, double scale = 1);

    int isEventSource() override { return 1; }
    void onEventGenerated(Event& event, Node& generator) override;

    // T as applied now (after `invert`).
    const Pose& applied() const { return applied_; }
    Apply apply() const { return apply_; }

private:
    void take(const Pose& matrix);

    Pose applied_;
    const Apply apply_;
    const bool invert_;
    const double scale_;
    const std::shared_ptr<LiveTransform> live_;
    unsigned long liveSerial_ = 0;
};

}  // namespace ot
