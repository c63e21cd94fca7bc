#include "ZRLCommonNodeFactory.h"

#include <iostream>
#include <string>

#include "RDSRecon.h"

namespace ot {

namespace {

// Reads `name` as a " %i" integer from 1 to `max`; an absent attribute gives
// `fallback` (refused when it is 0). On failure prints why and returns false.
bool readCount(StringTable& attributes, const char* name, int max, int fallback, int& value) {
    const std::string& text = attributes.get(name);
    if (!attributes.containsKey(name) && fallback > 0) {
        value = fallback;
        return true;
    }
    if (scanInt(text, value) && value >= 1 && value <= max) return true;
    std::cerr << "RDSRecon refused: \"" << name << "\" must be a number from 1 to " << max
              << (attributes.containsKey(name) ? ", not '" + text + "'" : " and is missing")
              << std::endl;
    return false;
}

}  // namespace

Node* ZRLCommonNodeFactory::buildNode(const std::string& name, StringTable& attributes) {
    if (name != "RDSRecon") return nullptr;
    int channels = 0, threads = 0;
    if (!readCount(attributes, "channels", kMaxChannels, 0, channels) ||
        !readCount(attributes, "threads", kMaxThreads, RDSRecon::defaultThreads(), threads))
        return nullptr;
    auto* node = new RDSRecon(channels, attributes.get("lineorder"), threads);
    nodes_.push_back(node);
    return node;
}

void ZRLCommonNodeFactory::start() {
    for (RDSRecon* node : nodes_) node->start();
}

void ZRLCommonNodeFactory::publishEvents() {
    for (RDSRecon* node : nodes_) node->publishFinished();
}

void ZRLCommonNodeFactory::close() {
    for (RDSRecon* node : nodes_) node->close();
    // The context destroys the nodes after the run.
    nodes_.clear();
}

}  // namespace ot
