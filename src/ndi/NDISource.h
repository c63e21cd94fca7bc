#pragma once

#include <cstdint>

#include "ot/Event.h"
#include "ot/Node.h"

namespace ot {

// The pose of one NDI tool. Its module writes `event` and `changed` under the
// module lock and deletes the node.
class NDISource : public Node {
public:
    // `dynamic`: the tool's port is enabled for dynamic ("D") rather than static ("S") tracking.
    explicit NDISource(bool dynamicTool = true);
    int isEventSource() override { return 1; }

    Event event;
    bool dynamic;
    bool changed = false;
    // The unit's frame number of the pose in `event` (-1: none yet); a unit
    // polled faster than it measures repeats its frame, which is not stored
    // again. Device thread only.
    int64_t frame = -1;
};

}  // namespace ot
