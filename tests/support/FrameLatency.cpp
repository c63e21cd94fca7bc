/*
 * Measures how long each simulator frame takes from its tracking reply to its arrival at a test
 * client. transforms() turns received TRANSFORMs into frame samples and replyTimes() reads the
 * reply times. of() pairs the two by frame number within a time window.
 */
#include "FrameLatency.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "IgtlTestClient.h"

FrameLatency FrameLatency::of(const std::vector<FrameSample>& samples,
                              const std::map<long, double>& replies, double from, double to) {
    std::vector<double> v;
    for (const FrameSample& s : samples) {
        if (s.arrivalMs < from || s.arrivalMs >= to) continue;
        auto it = replies.find(s.frame);
        if (it != replies.end()) v.push_back(s.arrivalMs - it->second);
    }
    FrameLatency l;
    l.n = v.size();
    if (v.empty()) return l;
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper middle value: for 4 values it is v[2].
    l.median = v[v.size() / 2];
    // p99 is the ceil(0.99·n)-th smallest value, clamped to the last index. For n=10, ceil(9.9)=10
    // gives index 9, the largest; for n=1 it gives index 0.
    l.p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(v.size() * 0.99)) - 1)];
    return l;
}

std::map<long, double> FrameLatency::replyTimes(const std::string& file) {
    std::map<long, double> times;
    std::ifstream in(file);
    long frame;
    double ms;
    while (in >> frame >> ms) times.emplace(frame, ms);
    return times;
}

std::vector<FrameSample> FrameLatency::transforms(const IgtlTestClient& client) {
    std::vector<FrameSample> out;
    for (const auto& r : client.messages()) {
        if (r.type != "TRANSFORM") continue;
        double t[3];
        transformTranslation(r.body, t);
        out.push_back({std::lround(t[2]), r.arrivalMs});
    }
    return out;
}
