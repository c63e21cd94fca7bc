#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "LiveTransform.h"
#include "ot/NodeFactory.h"
#include "ot/Pose.h"

namespace ot {

// Builds "Transform" ("translation", "rotation", "matrix", "apply", "invert",
// "scale", "name", "file"), "RelativeTransform" and its input port "Reference". A
// Transform with a "name" takes new matrices from clients through receive();
// that needs a server which accepts them, which `receiverAvailable` tells at
// configuration time. Attribute mistakes throw ConfigError.
class TransformFactory : public NodeFactory {
public:
    explicit TransformFactory(std::function<bool()> receiverAvailable = nullptr);

    Node* buildNode(const std::string& name, StringTable& attributes) override;

    // A matrix sent by a client under the device name `name` (any thread).
    // False, with the reason in `why`, when no Transform has that name or the
    // matrix is not a rigid transform; the matrix is then ignored.
    bool receive(const std::string& name, const Pose& matrix, std::string& why);
    // True when some Transform takes matrices under `name`.
    bool accepts(const std::string& name) const;

private:
    std::function<bool()> receiverAvailable_;
    mutable std::mutex mutex_;  // receive() may run while nodes are still built
    std::map<std::string, std::shared_ptr<LiveTransform>> live_;
};

}  // namespace ot
