#include "Transform.h"

namespace ot {

Transform::Transform(const Pose& matrix, Apply apply, bool invert,
                     std::shared_ptr<LiveTransform> live, double scale)
    : apply_(apply), invert_(invert), scale_(scale), live_(std::move(live)) {
    Pose start = matrix;
    if (live_) {
        // The live matrix holds from the start (read from its file, say).
        liveSerial_ = static_cast<unsigned long>(-1);  // no serial the matrix ever has
        live_->newer(liveSerial_, start);
    }
    take(start);
}

void Transform::take(const Pose& matrix) { applied_ = invert_ ? invert(matrix) : matrix; }

void Transform::onEventGenerated(Event& event, Node&) {
    Pose fresh;
    if (live_ && live_->newer(liveSerial_, fresh)) take(fresh);
    Event out(event);
    Pose pose = eventPose(event);
    for (double& t : pose.translation) t *= scale_;
    setEventPose(out, apply_ == Apply::World ? compose(applied_, pose) : compose(pose, applied_));
    updateObservers(out);
}

}  // namespace ot
