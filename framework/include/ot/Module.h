#pragma once

#include "ot/ConfigNode.h"
#include "ot/StringTable.h"

namespace ot {

// A device or service hosted by the context. All calls come from the main-loop thread.
class Module {
public:
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    virtual ~Module() = default;
    // Called once when the main loop ends.
    virtual void close() {}
    // Called with the attributes of the module's configuration element; overrides call this base.
    virtual void init(StringTable& attributes, ConfigNode* localTree);
    // Called on every pass of the main loop, before publishEvents.
    virtual void pullEvent() {}
    // Called on every pass of the main loop: hand new data to the nodes.
    virtual void publishEvents() {}
    // Called once before the main loop.
    virtual void start() {}
    // Non-zero ends the main loop.
    virtual int stop() { return 0; }

    int isInitialized() const { return initialized_; }

private:
    int initialized_ = 0;
};

}  // namespace ot
