#pragma once

#include <deque>
#include <string>

#include "ot/Node.h"

namespace ot {

// Emits the recorded events of one node of a ReplayModule's event log.
// `pending` holds the events that are due and not yet published; it is
// guarded by the module's lock.
class ReplaySource : public Node {
public:
    explicit ReplaySource(std::string recordedNode) : node(std::move(recordedNode)) {}
    int isEventSource() override { return 1; }

    const std::string node;  // the "node" text of the records it replays
    std::deque<Event> pending;
};

}  // namespace ot
