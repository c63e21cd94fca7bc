#pragma once

#include "ot/Node.h"

namespace ot {

// Publishes one event per receiver channel for every image RDSModule completes.
// `changed` is guarded by the module's lock; `event` belongs to the main-loop
// thread, which publishes it.
class RDSSource : public Node {
public:
    explicit RDSSource(int n) : number(n) {}
    int isEventSource() override { return 1; }

    Event event;
    int number;
    bool changed = false;
};

}  // namespace ot
