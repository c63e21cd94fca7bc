#pragma once

#include "ot/Node.h"

namespace ot {

// The pose of the EndoScout sensor, published by EndoScoutModule. `event`,
// `changed` and `hasPose` are guarded by the module's lock.
class EndoScoutSource : public Node {
public:
    explicit EndoScoutSource(int n) : number(n) {}
    int isEventSource() override { return 1; }

    Event event;
    int number;
    bool changed = false;
    bool hasPose = false;  // a record has been stored since start
};

}  // namespace ot
