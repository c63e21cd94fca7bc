/*
 * Turns configuration elements into transform nodes and routes matrices from clients to them.
 * buildNode() checks every Transform attribute and throws ConfigError through refuse() on any
 * mistake. Transforms with a "name" share one LiveTransform per name, kept in live_; the first
 * node with that name creates it from its matrix and file. receive() looks the name up in live_
 * under mutex_ and hands a rigid matrix to that LiveTransform, and the nodes take it up on their
 * next event.
 */
#include "TransformFactory.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "RelativeTransform.h"
#include "Transform.h"
#include "ot/Context.h"
#include "ot/NodePort.h"

namespace ot {

namespace {

// A quaternion given by hand is refused when it is this far from unit length:
// a typing slip must not be read as some other rotation.
constexpr double kUnitQuaternionTolerance = 1e-3;

// Every attribute error passes through here, so each message starts with "Transform: ".
[[noreturn]] void refuse(const std::string& problem) { throw ConfigError("Transform: " + problem); }

// The whole text as numbers separated by white space.
std::vector<double> numbers(const std::string& attribute, const std::string& text) {
    // Refuses any word that strtod does not consume fully, and non-finite values such as "inf" or
    // "nan". Empty text gives an empty vector, which the caller's count check then refuses.
    std::vector<double> out;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        char* end = nullptr;
        const double v = std::strtod(word.c_str(), &end);
        if (end == word.c_str() || *end != '\0' || !std::isfinite(v))
            refuse(attribute + "=\"" + text + "\": '" + word + "' is not a finite number");
        out.push_back(v);
    }
    return out;
}

// Accepts 1 to 20 bytes in 0x20..0x7e, space to tilde. For example, "Reg 1" passes, while "" and
// names containing a tab or a non-ASCII byte are refused.
bool validDeviceName(const std::string& name) {
    if (name.empty() || name.size() > 20) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// T from "matrix", or from "translation" and "rotation"; identity without them.
Pose matrixOf(const StringTable& attributes) {
    const bool hasMatrix = attributes.containsKey("matrix");
    // Giving both forms is refused rather than letting one of them silently win.
    if (hasMatrix && (attributes.containsKey("translation") || attributes.containsKey("rotation")))
        refuse("give either matrix or translation and rotation, not both");
    Pose p;
    if (hasMatrix) {
        const std::string& text = attributes.get("matrix");
        const std::vector<double> v = numbers("matrix", text);
        std::string why;
        if (!poseFromMatrix(v.data(), static_cast<int>(v.size()), p, why))
            refuse("matrix=\"" + text + "\": " + why);
        return p;
    }
    // Defaults are zero translation and the identity quaternion 0 0 0 1. Giving only translation
    // or only rotation therefore leaves the other neutral.
    double t[3] = {0, 0, 0};
    double q[4] = {0, 0, 0, 1};
    if (attributes.containsKey("translation")) {
        const std::string& text = attributes.get("translation");
        const std::vector<double> v = numbers("translation", text);
        if (v.size() != 3) refuse("translation=\"" + text + "\" is not three numbers \"x y z\"");
        for (int i = 0; i < 3; ++i) t[i] = v[i];
    }
    if (attributes.containsKey("rotation")) {
        const std::string& text = attributes.get("rotation");
        const std::vector<double> v = numbers("rotation", text);
        if (v.size() != 4)
            refuse("rotation=\"" + text + "\" is not four numbers \"qx qy qz qw\" (a quaternion)");
        // The quaternion is checked, not normalised, and a passing one is used exactly as given.
        // For example, 0 0 0 1.0005 (length 1.0005, off by 0.0005) passes, while 0 0 0 1.01 (off
        // by 0.01) is refused.
        const double norm = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
        if (std::fabs(norm - 1) > kUnitQuaternionTolerance)
            refuse("rotation=\"" + text + "\" is not a unit quaternion (length " +
                   std::to_string(norm) + ")");
        for (int i = 0; i < 4; ++i) q[i] = v[i];
    }
    return poseFromQuaternion(q, t);
}

}  // namespace

TransformFactory::TransformFactory(std::function<bool()> receiverAvailable)
    : receiverAvailable_(std::move(receiverAvailable)) {}

Node* TransformFactory::buildNode(const std::string& name, StringTable& attributes) {
    if (name == "RelativeTransform") return new RelativeTransform;
    if (name == "Reference") return new NodePort;
    if (name != "Transform") return nullptr;

    // apply defaults to world, and only the exact texts "world" and "tool" are accepted.
    Transform::Apply apply = Transform::Apply::World;
    if (attributes.containsKey("apply")) {
        const std::string& text = attributes.get("apply");
        if (text == "tool")
            apply = Transform::Apply::Tool;
        else if (text != "world")
            refuse("apply=\"" + text +
                   "\" is neither \"world\" (T · pose) nor \"tool\" (pose · T)");
    }
    bool invert = false;
    if (attributes.containsKey("invert")) {
        const std::string& text = attributes.get("invert");
        if (text != "true" && text != "false")
            refuse("invert=\"" + text + "\" is neither \"true\" nor \"false\"");
        invert = text == "true";
    }
    // This is read before the name branches, so matrix attributes are validated even when a later
    // branch refuses them or replaces them with the file's matrix.
    Pose matrix = matrixOf(attributes);
    double scale = 1;
    if (attributes.containsKey("scale")) {
        const std::string& text = attributes.get("scale");
        const std::vector<double> v = numbers("scale", text);
        // Written as !(v > 0), the test refuses zero, negative values and NaN.
        if (v.size() != 1 || !(v[0] > 0))
            refuse("scale=\"" + text + "\" is not one number above 0");
        scale = v[0];
    }

    const std::string file = attributes.get("file");
    // file="" is an error, whereas leaving the file attribute out means no file.
    if (attributes.containsKey("file") && file.empty()) refuse("file=\"\" names no file");
    if (!attributes.containsKey("name")) {
        // Without a name, the file is read once, here. When the file exists, its matrix replaces
        // the one from the attributes; when it is missing, the attributes' matrix stays.
        if (!file.empty()) {
            bool found = false;
            std::string why;
            if (!LiveTransform::readFile(file, matrix, found, why)) refuse(why);
        }
        // A fixed transform: with no LiveTransform, nothing can replace T later.
        return new Transform(matrix, apply, invert, nullptr, scale);
    }

    const std::string deviceName = attributes.get("name");
    if (!validDeviceName(deviceName))
        refuse("name=\"" + deviceName +
               "\" must be 1 to 20 printable ASCII characters (the "
               "device name of the TRANSFORM messages that replace the matrix)");
    // A named Transform with no receiver could never get a matrix, so it is refused at
    // configuration time.
    if (!receiverAvailable_ || !receiverAvailable_())
        refuse("name=\"" + deviceName +
               "\" takes the matrix from OpenIGTLink clients, but there is no OpenIGTLinkConfig "
               "element in <configuration>");
    // live_ is also read by receive() and accepts(), possibly on other threads.
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = live_.find(deviceName);
    if (it != live_.end()) {
        // One registration, several nodes: the first one says where it starts.
        if (attributes.containsKey("matrix") || attributes.containsKey("translation") ||
            attributes.containsKey("rotation") || !file.empty())
            refuse("name=\"" + deviceName +
                   "\" is used by an earlier Transform, whose matrix and file hold for this one "
                   "too: leave out matrix, translation, rotation and file here");
        // The Pose() here is not used as T, because the Transform constructor copies the shared
        // live matrix at once: its serial of -1 never equals the LiveTransform's.
        return new Transform(Pose(), apply, invert, it->second, scale);
    }
    if (!file.empty()) {
        bool found = false;
        std::string why;
        if (!LiveTransform::readFile(file, matrix, found, why)) refuse(why);
    }
    // The first node for a name fixes where it starts: the file's matrix when the file exists,
    // otherwise the attributes' matrix.
    auto live = std::make_shared<LiveTransform>(deviceName, file, matrix);
    live_.emplace(deviceName, live);
    return new Transform(Pose(), apply, invert, live, scale);
}

bool TransformFactory::receive(const std::string& name, const Pose& matrix, std::string& why) {
    std::shared_ptr<LiveTransform> live;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = live_.find(name);
        if (it == live_.end()) {
            why = "no Transform takes matrices named '" + name + "'";
            return false;
        }
        live = it->second;
    }
    // Only the 3 x 3 part is checked. The name is looked up first, so an unknown name is reported
    // even when the matrix is also bad.
    if (!isRotation(matrix.rotation)) {
        why = "the matrix for '" + name +
              "' is not a rigid transform (its 3 x 3 part is no rotation)";
        return false;
    }
    // update() runs outside mutex_, so its logging and file write do not block buildNode(),
    // accepts() or other receive() lookups.
    live->update(matrix);
    return true;
}

bool TransformFactory::accepts(const std::string& name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return live_.count(name) != 0;
}

}  // namespace ot
