#pragma once

#include "ot/Node.h"

namespace ot {

// Accepts events and drops them.
class RDSSink : public Node {
public:
    explicit RDSSink(int n) : number(n) {}
    int isEventSource() override { return 1; }
    void onEventGenerated(Event&, Node&) override {}

    int number;
};

}  // namespace ot
