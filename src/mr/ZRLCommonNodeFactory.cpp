#include "ZRLCommonNodeFactory.h"

#include <iostream>
#include <string>

#include "RDSRecon.h"

namespace ot {

Node* ZRLCommonNodeFactory::buildNode(const std::string& name, StringTable& attributes) {
    if (name != "RDSRecon") return nullptr;
    int channels = 0;
    const std::string& text = attributes.get("channels");
    if (!scanInt(text, channels) || channels < 1 || channels > kMaxChannels) {
        std::cerr << "RDSRecon refused: \"channels\" must be a number from 1 to " << kMaxChannels
                  << (attributes.containsKey("channels") ? ", not '" + text + "'"
                                                         : " and is missing")
                  << std::endl;
        return nullptr;
    }
    return new RDSRecon(channels, attributes.get("lineorder"));
}

}  // namespace ot
