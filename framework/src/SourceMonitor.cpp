/*
 * Watches event-source nodes and keeps one row per source: its event count, latest time,
 * confidence, position and orientation, plus a whole copy of the event when the keepWhole
 * predicate accepts it. watch registers nodes and observes them, onEventGenerated fills the rows,
 * and rows turns counts into an events-per-second rate. index_ maps each node to a slot shared by
 * the parallel rows_ and windows_ vectors.
 */
#include "ot/SourceMonitor.h"

#include <map>

namespace ot {

SourceMonitor::SourceMonitor(std::function<bool(const Event&)> keepWhole)
    : keepWhole_(std::move(keepWhole)) {}

void SourceMonitor::watch(const std::vector<Node*>& nodes) {
    std::map<std::string, int> unnamed;
    for (Node* node : nodes) {
        // Skips nodes already indexed, so calling watch again with an overlapping list adds only
        // the new ones.
        if (!node->isEventSource() || index_.count(node) || node == this) continue;
        Row row;
        row.type = node->getType();
        row.label = node->getId();
        if (row.label.empty()) {
            // Unnamed nodes are numbered per type within one call: the first unnamed Foo is
            // labelled "Foo", the second "Foo 2".
            const int n = ++unnamed[row.type];
            row.label = n == 1 ? row.type : row.type + " " + std::to_string(n);
        }
        index_[node] = rows_.size();
        rows_.push_back(std::move(row));
        windows_.push_back(Window{});
        node->addObserver(this);
    }
}

void SourceMonitor::onEventGenerated(Event& event, Node& generator) {
    auto it = index_.find(&generator);
    if (it == index_.end()) return;
    Row& row = rows_[it->second];
    ++row.events;
    row.time = event.time();
    row.confidence = event.getConfidence();
    row.position = event.getPosition();
    row.orientation = event.getOrientation();
    if (keepWhole_ && keepWhole_(event)) row.whole = std::make_shared<const Event>(event);
}

const std::vector<SourceMonitor::Row>& SourceMonitor::rows(double nowMs) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        Window& w = windows_[i];
        // A start of 0 marks a window not yet opened; the first call only opens it and leaves the
        // rate unchanged.
        if (w.start == 0) {
            w = Window{nowMs, rows_[i].events};
        } else if (nowMs - w.start >= 1000) {
            // Example: 50 events at 1000 ms and 170 at 2500 ms give (170 - 50) * 1000 / 1500 = 80
            // per second.
            rows_[i].eventsPerSecond = (rows_[i].events - w.events) * 1000.0 / (nowMs - w.start);
            w = Window{nowMs, rows_[i].events};
        }
    }
    return rows_;
}

}  // namespace ot
