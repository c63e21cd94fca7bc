#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ot/Node.h"

namespace ot {

// Watches the event sources of a graph: per source node, the events seen, the
// newest one's time, confidence and pose, and the events per second. It
// observes each source like any other node, so it needs nothing from the
// devices. Main-loop thread only (where events are handed along).
class SourceMonitor : public Node {
public:
    struct Row {
        std::string label;  // the node's id, else its element name (numbered when repeated)
        std::string type;   // the element name
        uint64_t events = 0;
        double time = 0;  // the newest event's time, ms since the epoch; 0 before the first
        float confidence = 0;
        std::vector<float> position;     // as the source gave it
        std::vector<float> orientation;  // x, y, z, w
        double eventsPerSecond = 0;      // over the last full second
        // A copy of the newest event that `keepWhole` accepted (its images
        // share their samples), or null.
        std::shared_ptr<const Event> whole;
    };

    // `keepWhole` picks the events to keep a copy of (images to show, say);
    // none when empty. It runs on every event: keep it cheap.
    explicit SourceMonitor(std::function<bool(const Event&)> keepWhole = {});

    // Observes every node of `nodes` that is an event source, in order.
    void watch(const std::vector<Node*>& nodes);
    void onEventGenerated(Event& event, Node& generator) override;
    // The rows, with rates brought up to `nowMs` (ms on a clock that never steps).
    const std::vector<Row>& rows(double nowMs);

private:
    struct Window {
        double start = 0;
        uint64_t events = 0;
    };
    std::function<bool(const Event&)> keepWhole_;
    std::vector<Row> rows_;
    std::vector<Window> windows_;
    std::unordered_map<const Node*, std::size_t> index_;
};

}  // namespace ot
