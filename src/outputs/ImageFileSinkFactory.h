#pragma once

#include "ot/NodeFactory.h"

namespace ot {

// Builds "ImageFileSink" ("directory", default the current directory;
// "prefix", default "image"). A directory that cannot be created refuses the
// node: a line on standard error and nullptr.
class ImageFileSinkFactory : public NodeFactory {
public:
    Node* buildNode(const std::string& name, StringTable& attributes) override;
};

}  // namespace ot
