#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

class IgtlTestClient;

// A pose's arrival, keyed by the NDI simulator's frame number that it carries
// in z (`ndi-sim --frame-in-z`, positions scaled so that z is the frame).
struct FrameSample {
    long frame;
    double arrivalMs;  // wall clock
};

// The latency from a frame's tracking reply leaving the NDI simulator to its
// arrival somewhere: count, median and 99th percentile in ms.
struct FrameLatency {
    std::size_t n = 0;
    double median = 0, p99 = 0;

    // Over the samples that arrived within [from, to); samples of frames
    // without a reply time are left out.
    static FrameLatency of(const std::vector<FrameSample>& samples,
                           const std::map<long, double>& replies, double from, double to);
    // The simulator's `--reply-times` file: each frame's first reply (a frame
    // repeated to a faster poll is published once, from its first reply).
    static std::map<long, double> replyTimes(const std::string& file);
    // The TRANSFORMs of every tool a test client received (sent with
    // scale="100000", so that the translation's z is the frame number).
    static std::vector<FrameSample> transforms(const IgtlTestClient& client);
};
