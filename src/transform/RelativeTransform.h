#pragma once

#include "ot/Node.h"
#include "ot/Pose.h"

namespace ot {

// The pose of a tool in the frame of a reference tool (a patient reference,
// say): ToolToReference = ReferenceToTracker⁻¹ · ToolToTracker, with the
// newest pose of the reference. Events from a node port (the "Reference"
// element) update the reference and are not handed on; events from its other
// inputs are the tools' and go on with the relative pose. Their confidence
// becomes 0 while the reference is out of view or has not been seen yet.
// Time and every attribute of the tool's event pass unchanged.
class RelativeTransform : public Node {
public:
    int isEventSource() override { return 1; }
    void onEventGenerated(Event& event, Node& generator) override;

private:
    bool referenceSeen_ = false;
    bool referenceVisible_ = false;
    Pose trackerToReference_;  // the inverse of the newest ReferenceToTracker
};

}  // namespace ot
