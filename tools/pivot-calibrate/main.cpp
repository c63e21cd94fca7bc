// pivot-calibrate LOG.jsonl [--node ID]: the tip offset of a tool pivoted about
// its tip, from the poses an EventLogSink wrote while it pivoted. Every pose
// ToolToTracker (R_i, t_i) maps the same tip point (in the tool's frame) to the
// same pivot point (in the tracker's frame): R_i · tip + t_i = pivot. Stacked
// for all poses this is an over-determined linear system [R_i  -I] (tip, pivot)
// = -t_i, solved by least squares.
#include <Eigen/Dense>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ReplayRecord.h"
#include "ot/Pose.h"

namespace {

// Fewer poses leave the noise of single poses in the offset.
constexpr std::size_t kMinPoses = 30;
// Below this the system is nearly singular along the tool's axis: the tip
// would move freely along it.
constexpr double kMinRotationDegrees = 20;
// The ratio of the least to the greatest singular value of the system below
// this: the tool turned about one axis only (about 0.05 is a cone of 8 degrees).
constexpr double kMinConditioning = 0.02;
// The rotation check compares pairs of poses; beyond this many it looks at an
// even spread of them instead of all.
constexpr std::size_t kMaxPosesCompared = 2000;

void usage() {
    std::fprintf(stderr,
                 "usage: pivot-calibrate LOG.jsonl [--node ID]\n"
                 "  LOG.jsonl: an EventLogSink file written while the tool pivoted about its tip\n"
                 "  --node ID: use the events whose \"node\" is ID (the sink's comment); needed\n"
                 "             when the log holds more than one\n"
                 "  Prints the tip offset in the tool's frame, the pivot point in the tracker's\n"
                 "  frame and the RMS error, all in the units of the poses (mm for the trackers),\n"
                 "  and a Transform element that moves the tool's pose to its tip.\n"
                 "  Needs at least 30 poses with confidence above 0, 20 degrees between the\n"
                 "  most distant orientations, and tilts in two directions (a cone, not one\n"
                 "  plane); exits with 1 otherwise.\n");
}

struct Sample {
    ot::Pose pose;
    double q[4];
};

// The largest angle between two orientations, in degrees.
double largestRotation(const std::vector<Sample>& samples) {
    const std::size_t step = samples.size() / kMaxPosesCompared + 1;
    double smallestDot = 1;
    for (std::size_t i = 0; i < samples.size(); i += step)
        for (std::size_t j = i + step; j < samples.size(); j += step) {
            double dot = 0;
            for (int k = 0; k < 4; ++k) dot += samples[i].q[k] * samples[j].q[k];
            smallestDot = std::min(smallestDot, std::fabs(dot));
        }
    return 2 * std::acos(std::min(1.0, smallestDot)) * 180 / M_PI;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path, node;
    bool nodeGiven = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--node") == 0 && i + 1 < argc) {
            node = argv[++i];
            nodeGiven = true;
        } else if (std::strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        } else if (path.empty() && argv[i][0] != '-') {
            path = argv[i];
        } else {
            usage();
            return 2;
        }
    }
    if (path.empty()) {
        usage();
        return 2;
    }
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "pivot-calibrate: cannot read '%s': %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }

    std::map<std::string, std::vector<Sample>> byNode;
    long lineNumber = 0, unreadable = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        if (line.empty()) continue;
        ot::ReplayRecord record;
        std::string error;
        if (!ot::parseReplayRecord(line, record, error)) {
            if (unreadable++ == 0)
                std::fprintf(stderr, "pivot-calibrate: %s:%ld skipped: %s\n", path.c_str(),
                             lineNumber, error.c_str());
            continue;
        }
        if (!(record.confidence > 0) || (nodeGiven && record.node != node)) continue;
        Sample s;
        const double t[3] = {record.position[0], record.position[1], record.position[2]};
        const double q[4] = {record.orientation[0], record.orientation[1], record.orientation[2],
                             record.orientation[3]};
        s.pose = ot::poseFromQuaternion(q, t);
        ot::quaternionOf(s.pose, s.q);
        byNode[record.node].push_back(s);
    }
    if (unreadable > 1)
        std::fprintf(stderr, "pivot-calibrate: %ld unreadable lines skipped in all\n", unreadable);
    if (byNode.size() > 1) {
        std::fprintf(stderr,
                     "pivot-calibrate: '%s' holds poses of %zu nodes; pick one with --node:",
                     path.c_str(), byNode.size());
        for (const auto& entry : byNode)
            std::fprintf(stderr, " \"%s\" (%zu)", entry.first.c_str(), entry.second.size());
        std::fprintf(stderr, "\n");
        return 1;
    }
    const std::vector<Sample> none;
    const std::vector<Sample>& samples = byNode.empty() ? none : byNode.begin()->second;
    if (samples.size() < kMinPoses) {
        std::fprintf(stderr,
                     "pivot-calibrate: %zu poses with confidence above 0%s%s%s; at least %zu are "
                     "needed: pivot the tool longer\n",
                     samples.size(), nodeGiven ? " for node \"" : "", nodeGiven ? node.c_str() : "",
                     nodeGiven ? "\"" : "", kMinPoses);
        return 1;
    }
    const double rotation = largestRotation(samples);
    if (rotation < kMinRotationDegrees) {
        std::fprintf(stderr,
                     "pivot-calibrate: the orientations differ by %.1f degrees at most; at least "
                     "%.0f are needed: tilt the tool further about its tip\n",
                     rotation, kMinRotationDegrees);
        return 1;
    }

    const Eigen::Index n = static_cast<Eigen::Index>(samples.size());
    Eigen::MatrixXd a(3 * n, 6);
    Eigen::VectorXd b(3 * n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const ot::Pose& p = samples[static_cast<std::size_t>(i)].pose;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                a(3 * i + r, c) = p.rotation[r][c];
                a(3 * i + r, 3 + c) = r == c ? -1 : 0;
            }
            b(3 * i + r) = -p.translation[r];
        }
    }
    // Turned about one axis only (tilted in one plane, or spun about its own
    // axis), the tool leaves the tip free along that axis: the system is
    // singular however far it turned, and a solution would be noise.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> spread(a.transpose() * a);
    const double conditioning =
        std::sqrt(std::max(0.0, spread.eigenvalues()(0)) / spread.eigenvalues()(5));
    if (!(conditioning >= kMinConditioning)) {
        std::fprintf(stderr,
                     "pivot-calibrate: the tool turned about one axis only (or nearly: %.3g, at "
                     "least %.2g is needed), which leaves the tip undetermined along it: tilt it "
                     "about its tip in two directions, in a cone\n",
                     conditioning, kMinConditioning);
        return 1;
    }
    const Eigen::VectorXd x = a.colPivHouseholderQr().solve(b);
    const Eigen::Vector3d tip = x.head<3>(), pivot = x.tail<3>();
    const Eigen::VectorXd residual = a * x - b;
    double sum = 0;
    for (Eigen::Index i = 0; i < n; ++i) sum += residual.segment<3>(3 * i).squaredNorm();
    const double rms = std::sqrt(sum / static_cast<double>(n));

    std::printf("poses: %zu, orientations up to %.1f degrees apart\n", samples.size(), rotation);
    // Six significant digits: enough for mm and for an Aurora's metres alike.
    std::printf("tip offset (tool frame): %.6g %.6g %.6g\n", tip.x(), tip.y(), tip.z());
    std::printf("pivot point (tracker frame): %.6g %.6g %.6g\n", pivot.x(), pivot.y(), pivot.z());
    std::printf("RMS error: %.3g\n", rms);
    std::printf("<Transform apply=\"tool\" translation=\"%.6g %.6g %.6g\"/>\n", tip.x(), tip.y(),
                tip.z());
    return 0;
}
