#pragma once

#include "ot/NodeFactory.h"

namespace ot {

// Builds the reconstruction node "RDSRecon" ("channels": " %i" integer, at
// least 1; "lineorder": text, empty when absent). A node without a usable
// channel count is refused: a line on standard error and nullptr.
class ZRLCommonNodeFactory : public NodeFactory {
public:
    // More channels than any receiver coil has; guards against a mistyped count
    // that would make the node allocate for billions of channels.
    static constexpr int kMaxChannels = 1024;

    Node* buildNode(const std::string& name, StringTable& attributes) override;
};

}  // namespace ot
