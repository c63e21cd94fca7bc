#pragma once

#include <string>

#include "ot/StringTable.h"

namespace ot {

class Node;

class NodeFactory {
public:
    // A new node for the element `name` with its attributes, or nullptr when this
    // factory does not build it. A ConfigError thrown here reaches the user with
    // the file and line of the element in front of its text.
    virtual Node* buildNode(const std::string& name, StringTable& attributes) = 0;
    virtual ~NodeFactory() = default;
};

}  // namespace ot
