/*
 * Checks the rigid-pose helpers against poses worked out by hand: composition, inversion, the two
 * LPS-to-RAS conversions, quaternions both ways, the float event and wire-matrix forms, and the
 * check that decides whether 12 or 16 numbers form a rotation. Poses are built row by row with
 * make, compared element by element within a tolerance by near, and printed by show when a
 * comparison fails. Each test runs a table of named cases with EXPECT, so every failing case is
 * reported by its name instead of stopping at the first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "ot/Event.h"
#include "ot/Pose.h"

using namespace ot;

namespace {

// Sine and cosine of 45°, so a unit quaternion for a 90° turn about one axis has its two nonzero
// components equal to kH.
const double kH = std::sqrt(0.5);

// Fills the rotation row by row from the first nine values of r and the translation from the first
// three of t; callers pass exactly nine and three.
Pose make(std::initializer_list<double> r, std::initializer_list<double> t) {
    Pose p;
    auto it = r.begin();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) p.rotation[i][j] = *it++;
    auto jt = t.begin();
    for (int i = 0; i < 3; ++i) p.translation[i] = *jt++;
    return p;
}

const Pose kIdentity = make({1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0});
const Pose kRz90 = make({0, -1, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 0});
const Pose kRx90 = make({1, 0, 0, 0, 0, -1, 0, 1, 0}, {0, 0, 0});
const Pose kRz90At123 = make({0, -1, 0, 1, 0, 0, 0, 0, 1}, {1, 2, 3});
const Pose kShift10x = make({1, 0, 0, 0, 1, 0, 0, 0, 1}, {10, 0, 0});

// Prints each row as rotation then translation, e.g. kRz90At123 gives [0 -1 0 | 1; 1 0 0 | 2; 0 0
// 1 | 3].
std::string show(const Pose& p) {
    std::ostringstream out;
    out << "[";
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out << p.rotation[i][j] << " ";
        out << "| " << p.translation[i] << (i < 2 ? "; " : "]");
    }
    return out.str();
}

::testing::AssertionResult near(const Pose& actual, const Pose& expected, double tolerance = 1e-9) {
    // Absolute difference per element; the first element out of tolerance fails the whole pose,
    // and the message prints both poses in full.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            if (std::fabs(actual.rotation[i][j] - expected.rotation[i][j]) > tolerance)
                return ::testing::AssertionFailure()
                       << show(actual) << " != expected " << show(expected);
        if (std::fabs(actual.translation[i] - expected.translation[i]) > tolerance)
            return ::testing::AssertionFailure()
                   << show(actual) << " != expected " << show(expected);
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// The expected values follow compose(a, b) = rotation Ra·Rb, translation Ra·tb + ta: with
// kRz90At123 and kShift10x, Rz90 turns (10,0,0) into (0,10,0), plus (1,2,3) gives (1,12,3). invert
// gives Rᵀ and −Rᵀt, here −(2,−1,3) = (−2,1,−3).
TEST(Pose, ComposeInvertAndLpsRasAgainstHandComputedPoses) {
    // lpsToRas multiplies by D = diag(−1,−1,1) on the left only, so the identity becomes D and
    // applying it twice gives the pose back; lpsToRasBetweenFrames gives D·P·D, so the identity is
    // kept. The last case holds because D·(D·G·D)·P = G·D·P, as D·D is the identity.
    struct Case {
        const char* what;
        Pose actual;
        Pose expected;
    } cases[] = {
        {"identity first", compose(kIdentity, kRz90At123), kRz90At123},
        {"identity last", compose(kRz90At123, kIdentity), kRz90At123},
        {"tool offset: the rotation turns the shift", compose(kRz90At123, kShift10x),
         make({0, -1, 0, 1, 0, 0, 0, 0, 1}, {1, 12, 3})},
        {"registration shift: added as it is", compose(kShift10x, kRz90At123),
         make({0, -1, 0, 1, 0, 0, 0, 0, 1}, {11, 2, 3})},
        {"Rz90 · Rx90 is 120° about (1,1,1)", compose(kRz90, kRx90),
         make({0, 0, 1, 1, 0, 0, 0, 1, 0}, {0, 0, 0})},
        {"invert", invert(kRz90At123), make({0, 1, 0, -1, 0, 0, 0, 0, 1}, {-2, 1, -3})},
        {"pose · inverse is the identity", compose(kRz90At123, invert(kRz90At123)), kIdentity},
        {"LPS to RAS of a translation", lpsToRas(make({1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 2, 3})),
         make({-1, 0, 0, 0, -1, 0, 0, 0, 1}, {-1, -2, 3})},
        {"LPS to RAS of Rz90 is Rz-90 seen from the front", lpsToRas(kRz90),
         make({0, 1, 0, -1, 0, 0, 0, 0, 1}, {0, 0, 0})},
        {"LPS to RAS twice is the pose", lpsToRas(lpsToRas(kRz90At123)), kRz90At123},
        {"between frames: the identity stays the identity", lpsToRasBetweenFrames(kIdentity),
         kIdentity},
        {"between frames: Rx90 turns the other way, the shift flips x and y",
         lpsToRasBetweenFrames(make({1, 0, 0, 0, 0, -1, 0, 1, 0}, {1, 2, 3})),
         make({1, 0, 0, 0, 0, 1, 0, -1, 0}, {-1, -2, 3})},
        // A registration computed in RAS on what clients see (poses sent in
        // RAS), applied in LPS and sent in RAS, acts as it did in RAS.
        {"between frames: a registration acts in RAS as it was computed",
         lpsToRas(compose(lpsToRasBetweenFrames(compose(kRx90, kShift10x)), kRz90At123)),
         compose(compose(kRx90, kShift10x), lpsToRas(kRz90At123))},
    };
    for (const Case& c : cases) EXPECT_TRUE(near(c.actual, c.expected)) << c.what;
}

// Quaternions are ordered x, y, z, w, so {0,0,kH,kH} is a 90° turn about z and {0,0,0,1} the
// identity.
TEST(Pose, QuaternionsAndMatrices) {
    struct Case {
        const char* what;
        double q[4];
        Pose expected;
    } cases[] = {
        {"identity", {0, 0, 0, 1}, kIdentity},
        {"zero quaternion reads as identity", {0, 0, 0, 0}, kIdentity},
        {"90° about z", {0, 0, kH, kH}, kRz90},
        {"90° about x", {kH, 0, 0, kH}, kRx90},
        {"90° about y", {0, kH, 0, kH}, make({0, 0, 1, 0, 1, 0, -1, 0, 0}, {0, 0, 0})},
        {"180° about z (trace -1)", {0, 0, 1, 0}, make({-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0})},
        {"180° about x", {1, 0, 0, 0}, make({1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 0, 0})},
        {"180° about y", {0, 1, 0, 0}, make({-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 0})},
        {"120° about (1,1,1)", {0.5, 0.5, 0.5, 0.5}, make({0, 0, 1, 1, 0, 0, 0, 1, 0}, {0, 0, 0})},
        {"not normalised: scaled by 2", {0, 0, 2 * kH, 2 * kH}, kRz90},
        {"negative w: the same rotation", {0, 0, -kH, -kH}, kRz90},
    };
    const double zero[3] = {0, 0, 0};
    for (const Case& c : cases) {
        const Pose p = poseFromQuaternion(c.q, zero);
        EXPECT_TRUE(near(p, c.expected, 1e-12)) << c.what;
        // The round trip rebuilds the rotation from the returned quaternion instead of comparing
        // quaternions, because the zero, scaled and negated inputs do not come back as given;
        // quaternionOf picks the sign with w ≥ 0.
        double q[4];
        quaternionOf(p, q);
        EXPECT_GE(q[3], 0) << c.what;
        EXPECT_TRUE(near(poseFromQuaternion(q, zero), p, 1e-12)) << c.what << ": round trip";
        EXPECT_TRUE(isRotation(p.rotation)) << c.what;
    }

    // Through an event (floats) and a wire matrix.
    Event e;
    // The event holds floats, so this comparison loosens to 1e-6.
    setEventPose(e, kRz90At123);
    EXPECT_TRUE(near(eventPose(e), kRz90At123, 1e-6));
    float m[4][4];
    // poseToMatrix scales the translation by its second argument, (1,2,3) to (10,20,30), keeps the
    // rotation and adds the row 0 0 0 1.
    poseToMatrix(kRz90At123, 10, m);
    const float expected[4][4] = {{0, -1, 0, 10}, {1, 0, 0, 20}, {0, 0, 1, 30}, {0, 0, 0, 1}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(m[i][j], expected[i][j]) << i << "," << j;
}

// poseFromMatrix reads 12 numbers as three rows of rotation then translation, or 16 where the row
// 0 0 0 1 is accepted and a perspective row refused; the tolerance cases put its limit between a
// 4e-5 and a 1e-3 deviation.
TEST(Pose, MatricesAreCheckedForRotations) {
    struct Case {
        const char* what;
        std::vector<double> values;
        bool accepted;
    } cases[] = {
        {"3 x 4 rotation about z", {0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3}, true},
        {"4 x 4 with its last row", {0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1}, true},
        {"within 1e-4 of a rotation", {1.00004, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, true},
        {"4 x 4 with a perspective row", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1}, false},
        {"11 numbers", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, false},
        {"a mirror (determinant -1)", {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, false},
        {"scaled by 1.001", {1.001, 0, 0, 0, 0, 1.001, 0, 0, 0, 0, 1.001, 0}, false},
        {"sheared", {1, 0.01, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, false},
        {"not finite", {NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, false},
    };
    for (const Case& c : cases) {
        Pose p;
        std::string why;
        EXPECT_EQ(poseFromMatrix(c.values.data(), static_cast<int>(c.values.size()), p, why),
                  c.accepted)
            << c.what << ": " << why;
        // A reason is given exactly when the matrix is refused.
        EXPECT_EQ(why.empty(), c.accepted) << c.what;
    }
    Pose p;
    std::string why;
    // Checks placement as well as acceptance: the row-major 3 x 4 layout yields kRz90At123.
    const double m[12] = {0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3};
    ASSERT_TRUE(poseFromMatrix(m, 12, p, why));
    EXPECT_TRUE(near(p, kRz90At123));
}
