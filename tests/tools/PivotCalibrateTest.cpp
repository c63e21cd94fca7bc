/*
 * Runs the pivot calibration tool as a subprocess on JSON-lines logs of a tool pivoting about a
 * fixed point, then checks what it prints. writeLog builds the poses from a known tip and pivot
 * with seeded noise and appends them to one file, so several calls can put more than one node into
 * a log. run starts the tool and pulls the tip offset, pivot point and RMS error out of its
 * standard output. The tests compare these with the truth and check refusals and their messages on
 * standard error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "Subprocess.h"
#include "ot/Event.h"
#include "ot/EventLogSink.h"
#include "ot/Pose.h"

using namespace ot;

namespace {

// Ground truth: every generated pose puts this tool-frame point at kPivot, because the translation
// is chosen as kPivot minus the turned tip.
const double kTip[3] = {10, -5, 150};     // in the tool's frame, mm
const double kPivot[3] = {100, 50, -30};  // in the tracker's frame, mm
const double kDegree = M_PI / 180;

struct PivotLog {
    int poses;
    double tiltDegrees;  // about the tool's x axis, uniformly within ±
    double spinDegrees;  // about the tracker's z axis, uniformly within ±
    double noiseMm;      // standard deviation per axis of the position
    int outOfView = 0;   // poses with confidence 0 (at a wrong place) among them
    const char* node = "scope";
    double unit = 1;  // millimetres per unit of the logged positions (1000: metres)
};

// Returns a pure rotation about axis 0, 1 or 2, with the quaternion stored as x, y, z, w. Axis 2
// and an angle of π/2 give (0, 0, 0.7071, 0.7071).
Pose rotationAbout(int axis, double angle) {
    double q[4] = {0, 0, 0, std::cos(angle / 2)};
    q[axis] = std::sin(angle / 2);
    const double zero[3] = {0, 0, 0};
    return poseFromQuaternion(q, zero);
}

// Poses of a tool pivoting about its tip, as an EventLogSink writes them.
void writeLog(const std::string& path, const PivotLog& shape, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::normal_distribution<double> noise(0, shape.noiseMm);
    // Appending lets several calls build one log, as the two-node cases do.
    std::ofstream out(path, std::ios::app);
    for (int i = 0; i < shape.poses; ++i) {
        Pose p = compose(rotationAbout(2, unit(random) * shape.spinDegrees * kDegree),
                         rotationAbout(0, unit(random) * shape.tiltDegrees * kDegree));
        for (int r = 0; r < 3; ++r) {
            double turned = 0;
            for (int c = 0; c < 3; ++c) turned += p.rotation[r][c] * kTip[c];
            // Solves rotation * tip + translation = pivot for the translation, then adds noise on
            // each axis and divides by unit. With unit 1000 the values are written in metres,
            // 0.001 per mm.
            p.translation[r] = (kPivot[r] - turned + noise(random)) / shape.unit;
        }
        Event e;
        setEventPose(e, p);
        // The first outOfView poses get confidence 0 and a position at the origin, away from the
        // consistent positions, so they spoil the fit unless the tool drops them.
        if (i < shape.outOfView) {
            e.getConfidence() = 0;
            e.setPosition({0, 0, 0});
        }
        e.time() = 1.7e12 + 25.0 * i;
        out << EventLogSink::toJson(e, shape.node) << "\n";
    }
}

struct Result {
    int status;
    std::string out, err;
    // Values stay NaN when their line is missing from the output, so every comparison made with
    // them fails.
    double tip[3] = {NAN, NAN, NAN}, pivot[3] = {NAN, NAN, NAN}, rms = NAN;
};

Result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {PIVOT_CALIBRATE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess p(argv);
    Result r;
    r.status = p.wait(30000);
    r.out = p.out();
    r.err = p.err();
    const char* text = r.out.c_str();
    if (const char* at = std::strstr(text, "tip offset (tool frame):"))
        std::sscanf(at, "tip offset (tool frame): %lf %lf %lf", &r.tip[0], &r.tip[1], &r.tip[2]);
    if (const char* at = std::strstr(text, "pivot point (tracker frame):"))
        std::sscanf(at, "pivot point (tracker frame): %lf %lf %lf", &r.pivot[0], &r.pivot[1],
                    &r.pivot[2]);
    if (const char* at = std::strstr(text, "RMS error:")) std::sscanf(at, "RMS error: %lf", &r.rms);
    return r;
}

}  // namespace

TEST(PivotCalibrate, FindsTheTipOfANoisyPivot) {
    struct Case {
        const char* what;
        PivotLog shape;
    } cases[] = {
        {"200 poses, 0.2 mm noise, ±30° tilt", {200, 30, 40, 0.2}},
        {"the least: 30 poses, 0.1 mm noise, ±15° tilt", {30, 15, 15, 0.1}},
        {"out-of-view poses are left out", {120, 25, 30, 0.2, 40}},
        {"an Aurora's metres: the result in metres", {100, 30, 30, 0.2, 0, "scope", 1000}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string log = dir.file("pivot.jsonl");
        writeLog(log, c.shape);
        const Result r = run({log});
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        // Scales from mm into the logged unit: for unit 1000 a tip x of 10 mm is expected as 0.01,
        // within 0.0005.
        const double mm = 1 / c.shape.unit;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(r.tip[i], kTip[i] * mm, 0.5 * mm) << c.what << " axis " << i << "\n"
                                                          << r.out;
            EXPECT_NEAR(r.pivot[i], kPivot[i] * mm, 0.5 * mm) << c.what << " axis " << i << "\n"
                                                              << r.out;
        }
        // The residual of one pose is a 3-D distance: sqrt(3) times the noise per axis.
        const double expected = std::sqrt(3.0) * c.shape.noiseMm * mm;
        // A ±30% band: a noise of 0.2 mm expects about 0.346, so the RMS must lie between 0.24 and
        // 0.45.
        EXPECT_GT(r.rms, 0.7 * expected) << c.what << "\n" << r.out;
        EXPECT_LT(r.rms, 1.3 * expected) << c.what << "\n" << r.out;
        char line[128];
        // The expected line reprints the parsed tip with %.6g, so the tool's Transform line must
        // carry the same values to six significant digits.
        std::snprintf(line, sizeof line,
                      "<Transform apply=\"tool\" translation=\"%.6g %.6g %.6g\"/>", r.tip[0],
                      r.tip[1], r.tip[2]);
        EXPECT_NE(r.out.find(line), std::string::npos) << c.what << "\n" << r.out;
    }
}

TEST(PivotCalibrate, PicksOneNodeAndRefusesTooLittleData) {
    // At least 30 usable poses are needed. Both 29 poses and 30 poses with 2 out of view (28 left)
    // are refused, and a node absent from the log counts 0 poses.
    struct Case {
        const char* what;
        std::vector<PivotLog> logs;
        std::vector<std::string> options;
        int status;
        const char* message;  // on standard error when refused
    } cases[] = {
        {"29 poses", {{29, 30, 30, 0.1}}, {}, 1, "29 poses"},
        {"30 poses, but 2 out of view", {{30, 30, 30, 0.1, 2}}, {}, 1, "28 poses"},
        {"orientations about 11° apart at most",
         {{100, 4, 4, 0.1}},
         {},
         1,
         "tilt the tool further"},
        {"tilted in one plane only: the tip is free along the axis",
         {{200, 30, 0, 0.1}},
         {},
         1,
         "about one axis only"},
        {"spun about one axis only", {{200, 0, 90, 0.1}}, {}, 1, "about one axis only"},
        {"two nodes without --node",
         {{50, 30, 30, 0.1}, {50, 30, 30, 0.1, 0, "patient"}},
         {},
         1,
         "pick one with --node"},
        {"two nodes, one picked",
         {{50, 30, 30, 0.1}, {10, 30, 30, 0.1, 0, "patient"}},
         {"--node", "scope"},
         0,
         ""},
        {"a node that is not there", {{50, 30, 30, 0.1}}, {"--node", "probe"}, 1, "0 poses"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string log = dir.file("pivot.jsonl");
        // Each log gets its own seed, so the second node's poses are not a copy of the first's.
        unsigned seed = 1;
        for (const PivotLog& shape : c.logs) writeLog(log, shape, seed++);
        std::vector<std::string> args = {log};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        // In the accepted case the message is empty, and find of an empty string returns 0, so
        // this check passes.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        if (c.status == 0) {
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.tip[i], kTip[i], 0.5) << c.what;
        } else {
            EXPECT_EQ(r.out.find("<Transform"), std::string::npos) << c.what;
        }
    }
    const Result missing = run({"/nonexistent/pivot.jsonl"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read '/nonexistent/pivot.jsonl'"), std::string::npos)
        << missing.err;
}
