#pragma once

#include "ot/Node.h"

namespace ot {

// A named input of the node that observes it (the "Reference" of a relative
// transform, say): it hands on the events of the nodes it observes unchanged,
// and its observer tells them from its other inputs by isNodePort().
class NodePort : public Node {
public:
    int isEventSource() override { return 1; }
    int isNodePort() override { return 1; }
    void onEventGenerated(Event& event, Node&) override { updateObservers(event); }
};

}  // namespace ot
