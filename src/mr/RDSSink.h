#pragma once

#include "ot/Node.h"

namespace ot {

class RDSModule;

// Gives the images of its module a pose: every event it observes (a tracker
// node's) goes to the module's reference, which takes the first one with
// confidence above 0 after each image end as the pose of the image being
// acquired. Hands nothing on.
class RDSSink : public Node {
public:
    RDSSink(int n, RDSModule* module = nullptr) : number(n), module_(module) {}
    int isEventSource() override { return 1; }
    void onEventGenerated(Event& event, Node& generator) override;

    int number;

private:
    RDSModule* module_;
};

}  // namespace ot
