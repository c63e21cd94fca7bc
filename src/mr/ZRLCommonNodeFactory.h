#pragma once

#include <vector>

#include "ot/Module.h"
#include "ot/NodeFactory.h"

namespace ot {

class RDSRecon;

// Builds the reconstruction node "RDSRecon" ("channels": " %i" integer, 1 to
// kMaxChannels; "lineorder": text, empty when absent; "threads": " %i"
// integer, 1 to kMaxThreads, default the number of cores). A node without a
// usable attribute is refused: a line on standard error and nullptr.
//
// Also a module without a configuration element (Context::addModule(Module&)):
// it starts the nodes' workers at start, hands their finished images on at
// every main-loop pass and stops them at close. The context owns the nodes;
// start, publishEvents and close must not be called once it has destroyed them
// (the context's run calls close before).
class ZRLCommonNodeFactory : public Module, public NodeFactory {
public:
    // More channels than any receiver coil has; guards against a mistyped count
    // that would make the node allocate for billions of channels.
    static constexpr int kMaxChannels = 1024;
    static constexpr int kMaxThreads = 256;

    Node* buildNode(const std::string& name, StringTable& attributes) override;

    void start() override;
    void publishEvents() override;
    void close() override;

private:
    std::vector<RDSRecon*> nodes_;
};

}  // namespace ot
