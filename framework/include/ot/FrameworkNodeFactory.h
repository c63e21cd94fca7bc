#pragma once

#include "ot/NodeFactory.h"

namespace ot {

// Builds the framework's own sinks: "ConsoleSink" ("comment") and
// "EventLogSink" ("file", "comment").
class FrameworkNodeFactory : public NodeFactory {
public:
    Node* buildNode(const std::string& name, StringTable& attributes) override;
};

}  // namespace ot
