/*
 * Exercises the nodes of TransformFactory by feeding events straight into them and gathering the
 * output in a Collector. Static Transforms apply a rigid matrix, given as a translation, rotation
 * or matrix and optionally scaled or inverted, in the tracker's frame or the tool's.
 * RelativeTransform expresses tool poses relative to the newest pose that arrives through a
 * Reference port. Configuration mistakes must fail with their file and line. A Transform with a
 * name takes matrices received under that name, saves them to its file, and shares them between
 * nodes and across restarts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Collector.h"
#include "LiveTransform.h"
#include "Subprocess.h"
#include "TransformFactory.h"
#include "ot/Context.h"
#include "ot/NodePort.h"
#include "ot/Pose.h"

using namespace ot;

namespace {

// This is sqrt(0.5), so (0, 0, kH, kH) is the quaternion, in x y z w order, of 90° about z.
const float kH = static_cast<float>(std::sqrt(0.5));

struct PoseValues {
    float x, y, z;
    float qx, qy, qz, qw;
};

Event eventAt(const PoseValues& p, float confidence = 1) {
    Event e;
    e.setPosition({p.x, p.y, p.z});
    e.setOrientation({p.qx, p.qy, p.qz, p.qw});
    e.getConfidence() = confidence;
    return e;
}

// Position within 1e-4, orientation up to its sign within 1e-5.
::testing::AssertionResult hasPose(const Event& e, const PoseValues& p) {
    const std::vector<float>& pos = e.getPosition();
    const std::vector<float>& q = e.getOrientation();
    const float expected[4] = {p.qx, p.qy, p.qz, p.qw};
    // q and -q are the same rotation, so the result is flipped when its dot product with the
    // expected quaternion is negative. For example, (0, 0, -kH, -kH) then matches (0, 0, kH, kH).
    float dot = 0;
    for (int i = 0; i < 4; ++i) dot += q[i] * expected[i];
    const float sign = dot < 0 ? -1.0f : 1.0f;
    bool ok = std::fabs(pos[0] - p.x) < 1e-4 && std::fabs(pos[1] - p.y) < 1e-4 &&
              std::fabs(pos[2] - p.z) < 1e-4;
    for (int i = 0; i < 4; ++i) ok = ok && std::fabs(sign * q[i] - expected[i]) < 1e-5;
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pose (" << pos[0] << " " << pos[1] << " " << pos[2] << " | " << q[0] << " " << q[1]
           << " " << q[2] << " " << q[3] << "), expected (" << p.x << " " << p.y << " " << p.z
           << " | " << p.qx << " " << p.qy << " " << p.qz << " " << p.qw << ")";
}

StringTable table(std::initializer_list<std::pair<const char*, const char*>> entries) {
    StringTable t;
    for (const auto& [k, v] : entries) t.put(k, v);
    return t;
}

// The tool: 90° about z at (1, 2, 3).
const PoseValues kTool = {1, 2, 3, 0, 0, kH, kH};

// Builds what the configuration names and hands on events; "Collect" gathers them.
class TestFactory : public NodeFactory {
public:
    // Any other name gives nullptr. In the configuration test the Transform element comes from the
    // TransformFactory added to the same Context.
    Node* buildNode(const std::string& name, StringTable&) override {
        if (name == "Source") return new Node;
        if (name == "Collect") return new Collector;
        return nullptr;
    }
};

}  // namespace

// Traced on kTool, 90° about z at (1, 2, 3). A tool shift of x 10 follows the turned x axis, which
// is tracker y, giving (1, 12, 3). A world rotation of 90° about z turns (1, 2, 3) into (-2, 1, 3)
// and the orientation into 180°. The 3 x 4 matrix maps (1, 2, 3) to (-2 + 5, 1, 3). Scale 1000
// acts before the shift, giving 1010.
TEST(Transform, AppliesItsMatrixToTheWorldOrTheTool) {
    struct Case {
        const char* what;
        StringTable attributes;
        PoseValues expected;
    } cases[] = {
        {"world shift: added to the position",
         table({{"translation", "10 0 0"}}),
         {11, 2, 3, 0, 0, kH, kH}},
        {"tool shift: along the tool's turned x axis",
         table({{"translation", "10 0 0"}, {"apply", "tool"}}),
         {1, 12, 3, 0, 0, kH, kH}},
        {"world rotation turns the position too",
         table({{"rotation", "0 0 0.70710678 0.70710678"}}),
         {-2, 1, 3, 0, 0, 1, 0}},
        {"tool rotation leaves the position",
         table({{"rotation", "0 0 0.70710678 0.70710678"}, {"apply", "tool"}}),
         {1, 2, 3, 0, 0, 1, 0}},
        {"world shift inverted",
         table({{"translation", "10 0 0"}, {"invert", "true"}}),
         {-9, 2, 3, 0, 0, kH, kH}},
        {"3 x 4 matrix, world",
         table({{"matrix", "0 -1 0 5  1 0 0 0  0 0 1 0"}}),
         {3, 1, 3, 0, 0, 1, 0}},
        {"4 x 4 matrix, tool, inverted",
         table({{"matrix", "0 -1 0 5 1 0 0 0 0 0 1 0 0 0 0 1"},
                {"apply", "tool"},
                {"invert", "true"}}),
         {-4, 2, 3, 0, 0, 0, 1}},
        {"no attributes: the identity", table({}), kTool},
        {"metres to mm, then a world shift",
         table({{"translation", "10 0 0"}, {"scale", "1000"}}),
         {1010, 2000, 3000, 0, 0, kH, kH}},
    };
    // In the inverted 4 x 4 case the inverse has a rotation of -90° about z and a translation of
    // (0, 5, 0). Applied in the tool frame, that translation turns into (-5, 0, 0), so (1, 2, 3)
    // becomes (-4, 2, 3) and the orientation becomes the identity.
    for (Case& c : cases) {
        TransformFactory factory;
        std::unique_ptr<Node> node(factory.buildNode("Transform", c.attributes));
        ASSERT_TRUE(node) << c.what;
        Collector out;
        node->addObserver(&out);
        // Confidence, time and an attribute are set to values a node could lose, and each must
        // come out unchanged.
        Event in = eventAt(kTool, 0.5f);
        in.time() = 1.7e12 + 0.25;
        in.setAttribute("button", 3);
        node->onEventGenerated(in, *node);
        ASSERT_EQ(out.events.size(), 1u) << c.what;
        EXPECT_TRUE(hasPose(out.events[0], c.expected)) << c.what;
        EXPECT_EQ(out.events[0].getConfidence(), 0.5f) << c.what;
        EXPECT_EQ(out.events[0].time(), 1.7e12 + 0.25) << c.what;
        EXPECT_EQ(out.events[0].getAttribute<int>("button"), 3) << c.what;
        // The node hands on a changed copy, so the event it was given keeps kTool.
        EXPECT_TRUE(hasPose(in, kTool)) << c.what << ": the observed event changed";
    }
}

// Patient events reach RelativeTransform only through the Reference port, while tool events go to
// it directly. With the reference at kTool, a tool at (11, 2, 3) without rotation becomes R^-1
// (10, 0, 0) = (0, -10, 0), turned -90° about z. Before any reference, while the reference is out
// of view, or when the tool itself is out of view, the output carries confidence 0.
TEST(Transform, RelativeTransformFollowsTheNewestReference) {
    TransformFactory factory;
    StringTable none;
    std::unique_ptr<Node> relative(factory.buildNode("RelativeTransform", none));
    std::unique_ptr<Node> port(factory.buildNode("Reference", none));
    ASSERT_TRUE(relative && port);
    EXPECT_EQ(port->isNodePort(), 1);
    Node patient, tool;
    patient.addObserver(port.get());
    port->addObserver(relative.get());
    tool.addObserver(relative.get());
    Collector out;
    relative->addObserver(&out);

    struct Step {
        const char* what;
        bool reference;
        PoseValues pose;
        float confidence;
        PoseValues expected;  // tool steps only
        float expectedConfidence;
    } steps[] = {
        {"tool before any reference: not placed", false, kTool, 1, kTool, 0},
        {"reference at the tool's pose", true, kTool, 1, {}, 0},
        {"tool at the reference: the identity", false, kTool, 1, {0, 0, 0, 0, 0, 0, 1}, 1},
        {"tool shifted in the tracker's x",
         false,
         {11, 2, 3, 0, 0, 0, 1},
         1,
         {0, -10, 0, 0, 0, -kH, kH},
         1},
        {"reference out of view", true, {0, 0, 0, 0, 0, 0, 1}, 0, {}, 0},
        {"tool while the reference is out of view",
         false,
         {11, 2, 3, 0, 0, 0, 1},
         1,
         {0, -10, 0, 0, 0, -kH, kH},
         0},
        {"reference back at the origin", true, {0, 0, 0, 0, 0, 0, 1}, 1, {}, 0},
        {"tool in the tracker's frame again",
         false,
         {11, 2, 3, 0, 0, 0, 1},
         1,
         {11, 2, 3, 0, 0, 0, 1},
         1},
        {"tool out of view itself", false, {11, 2, 3, 0, 0, 0, 1}, 0, {11, 2, 3, 0, 0, 0, 1}, 0},
    };
    for (const Step& s : steps) {
        const std::size_t before = out.events.size();
        Event e = eventAt(s.pose, s.confidence);
        (s.reference ? patient : tool).updateObservers(e);
        if (s.reference) {
            EXPECT_EQ(out.events.size(), before)
                << s.what << ": a reference event is not handed on";
            continue;
        }
        ASSERT_EQ(out.events.size(), before + 1) << s.what;
        EXPECT_EQ(out.events.back().getConfidence(), s.expectedConfidence) << s.what;
        // Poses with confidence 0 are not compared.
        if (s.expectedConfidence > 0) {
            EXPECT_TRUE(hasPose(out.events.back(), s.expected)) << s.what;
        }
    }
}

TEST(Transform, ConfigurationMistakesAreRefusedWithTheirLine) {
    struct Case {
        const char* what;
        std::string element;
        std::string message;
    } cases[] = {
        {"scaled matrix", R"(<Transform matrix="1 0 0 0 0 1 0 0 0 0 2 0">)", "not a rotation"},
        {"mirror matrix", R"(<Transform matrix="-1 0 0 0 0 1 0 0 0 0 1 0">)", "not a rotation"},
        {"13 numbers", R"(<Transform matrix="1 0 0 0 0 1 0 0 0 0 1 0 0">)", "13 numbers"},
        {"text in a matrix", R"(<Transform matrix="1 0 0 0 0 1 0 0 0 0 1 x">)", "'x'"},
        {"matrix and translation",
         R"(<Transform matrix="1 0 0 0 0 1 0 0 0 0 1 0" translation="1 2 3">)", "not both"},
        {"two-number translation", R"(<Transform translation="1 2">)", "three numbers"},
        {"quaternion not of unit length", R"(<Transform rotation="0 0 1 1">)", "unit quaternion"},
        {"apply", R"(<Transform apply="sideways">)", "sideways"},
        {"invert", R"(<Transform invert="yes">)", "\"yes\""},
        {"scale 0", R"(<Transform scale="0">)", "scale=\"0\""},
        {"live name without a server", R"(<Transform name="TrackerToScanner">)",
         "no OpenIGTLinkConfig"},
    };
    for (const Case& c : cases) {
        Context context;
        TestFactory test;
        // The callable given here returns false, and the live-name case expects the error "no
        // OpenIGTLinkConfig". The live test passes one that returns true.
        TransformFactory transforms([] { return false; });
        context.addFactory(test);
        context.addFactory(transforms);
        const std::string xml = "<TrackingServer>\n<Collect>\n  " + c.element +
                                "\n    <Source/>\n  </Transform>\n</Collect>\n</TrackingServer>\n";
        try {
            context.parseConfigurationString(xml, "transform.xml");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ConfigError& e) {
            const std::string text = e.what();
            // An rfind from position 0 is a prefix test.
            EXPECT_EQ(text.rfind("transform.xml:3: Transform: ", 0), 0u) << c.what << ": " << text;
            EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
        }
    }
}

TEST(Transform, LiveMatrixReplacesTheNextPosesAndIsKeptInItsFile) {
    TempDir dir;
    const std::string file = dir.file("registration.txt");
    // Every node built here is named TrackerToScanner with an x shift of 10; the file is optional.
    auto build = [&](TransformFactory& factory, const char* fileName) {
        StringTable a = table({{"name", "TrackerToScanner"}, {"translation", "10 0 0"}});
        if (fileName) a.put("file", fileName);
        return std::unique_ptr<Node>(factory.buildNode("Transform", a));
    };
    // Sends kTool through the node and returns the first output event; at throws if there is none.
    auto poseThrough = [](Node& node) {
        Collector out;
        node.addObserver(&out);
        Event in = eventAt(kTool);
        node.onEventGenerated(in, node);
        return out.events.at(0);
    };

    TransformFactory factory([] { return true; });
    std::unique_ptr<Node> node = build(factory, file.c_str());
    ASSERT_TRUE(node);
    // The file does not exist yet, so the translation attribute applies: (1 + 10, 2, 3).
    EXPECT_TRUE(hasPose(poseThrough(*node), {11, 2, 3, 0, 0, kH, kH}))
        << "without a file the attributes hold";

    Pose registration;
    registration.translation[1] = 100;
    std::string why;
    EXPECT_FALSE(factory.receive("Other", registration, why));
    EXPECT_NE(why.find("Other"), std::string::npos) << why;
    Pose scaled;
    scaled.rotation[0][0] = 2;
    // A rotation part with a 2 on the diagonal is refused as not rigid, and the poses after it are
    // unchanged.
    EXPECT_FALSE(factory.receive("TrackerToScanner", scaled, why)) << "not rigid";
    EXPECT_TRUE(hasPose(poseThrough(*node), {11, 2, 3, 0, 0, kH, kH})) << "refused: no change";
    ASSERT_TRUE(factory.receive("TrackerToScanner", registration, why)) << why;
    // The received matrix replaces the attribute shift rather than adding to it: (1, 2 + 100, 3).
    EXPECT_TRUE(hasPose(poseThrough(*node), {1, 102, 3, 0, 0, kH, kH}));

    // A restart reads the file; a second node of the name shares the matrix.
    TransformFactory restarted([] { return true; });
    // A new factory reads the saved file, so its node starts with the received matrix.
    std::unique_ptr<Node> again = build(restarted, file.c_str());
    ASSERT_TRUE(again);
    EXPECT_TRUE(hasPose(poseThrough(*again), {1, 102, 3, 0, 0, kH, kH}));
    StringTable shared = table({{"name", "TrackerToScanner"}, {"apply", "tool"}});
    std::unique_ptr<Node> second(restarted.buildNode("Transform", shared));
    ASSERT_TRUE(second);
    // Built without a file and applied in the tool frame, this node still uses the shared matrix.
    // The tool's 90° turn carries (0, 100, 0) to (-100, 0, 0), giving (-99, 2, 3).
    EXPECT_TRUE(hasPose(poseThrough(*second), {-99, 2, 3, 0, 0, kH, kH}));

    // A malformed file is a configuration error; a missing one is fine.
    dir.write("bad.txt", "1 0 0 0\n0 1 0 0\n0 0 1\n");
    TransformFactory third([] { return true; });
    EXPECT_THROW(build(third, dir.file("bad.txt").c_str()), ConfigError);
    EXPECT_TRUE(build(third, dir.file("missing.txt").c_str()));
}
