#pragma once

#include <vector>

#include "ot/Node.h"

// A node that keeps a copy of every event handed to it.
class Collector : public ot::Node {
public:
    void onEventGenerated(ot::Event& event, ot::Node&) override { events.push_back(event); }
    std::vector<ot::Event> events;
};
