/*
 * Builds ConsoleSink and EventLogSink nodes, the latter writing to standard output when file is
 * absent or empty. Any other element gets null.
 */
#include "ot/FrameworkNodeFactory.h"

#include "ot/ConsoleSink.h"
#include "ot/EventLogSink.h"

namespace ot {

Node* FrameworkNodeFactory::buildNode(const std::string& name, StringTable& attributes) {
    if (name == "ConsoleSink") return new ConsoleSink(attributes.get("comment"));
    if (name == "EventLogSink") {
        std::string file = attributes.get("file");
        return new EventLogSink(file.empty() ? "-" : file, attributes.get("comment"));
    }
    return nullptr;
}

}  // namespace ot
