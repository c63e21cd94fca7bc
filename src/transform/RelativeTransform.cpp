#include "RelativeTransform.h"

namespace ot {

void RelativeTransform::onEventGenerated(Event& event, Node& generator) {
    if (generator.isNodePort()) {
        referenceSeen_ = true;
        referenceVisible_ = event.getConfidence() > 0;
        // An out-of-view reference keeps its last pose: its tools then go out
        // with confidence 0, which every sink already reads as "not placed".
        if (referenceVisible_) trackerToReference_ = invert(eventPose(event));
        return;
    }
    Event out(event);
    setEventPose(out, compose(trackerToReference_, eventPose(event)));
    if (!referenceSeen_ || !referenceVisible_) out.getConfidence() = 0;
    updateObservers(out);
}

}  // namespace ot
