#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Collector.h"
#include "AceLogCapture.h"
#include "Image.h"
#include "RDSRecon.h"
#include "ReferenceDft.h"
#include "ot/Event.h"
#include "ot/OSUtils.h"

using ot::Event;
using ot::Image;
using ot::RDSRecon;

namespace {

constexpr int N = 256;
using Samples = std::vector<int16_t>;  // one channel: 256 acquired lines of 256 samples

// Keeps a copy of every event it is handed.
Samples zeros() { return Samples(N * N, 0); }

Samples single(int line, int sample, int16_t value) {
    Samples s = zeros();
    s[line * N + sample] = value;
    return s;
}

Event rawEvent(int channel, const Samples& real, const Samples& imag) {
    Event e;
    e.setAttribute<int>("channel", channel);
    e.setAttribute<int>("xsize", N);
    e.setAttribute<int>("ysize", N);
    e.setAttribute<Image>("real_data", Image(N, N, 2, real.data()));
    e.setAttribute<Image>("imag_data", Image(N, N, 2, imag.data()));
    return e;
}

std::vector<int16_t> pixels(const Event& e) {
    const Image& image = e.getAttribute<Image>("image");
    EXPECT_EQ(image.xsize, N);
    EXPECT_EQ(image.ysize, N);
    EXPECT_EQ(image.bytesPerSample, 2);
    std::vector<int16_t> p(N * N);
    if (image.hasCompleteData()) std::memcpy(p.data(), image.data(), p.size() * 2);
    return p;
}

class RDSReconTest : public ::testing::Test {
protected:
    void SetUp() override { ot::registerImageAttribute(); }

    // Feeds each channel's data as one event, in channel order.
    void feed(RDSRecon& recon, const std::vector<std::pair<Samples, Samples>>& channels) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            Event e = rawEvent(static_cast<int>(c), channels[c].first, channels[c].second);
            recon.onEventGenerated(e, source);
        }
    }

    ot::Node source;
    Collector out;
    AceLogCapture log;
};

TEST_F(RDSReconTest, OnlyTheLastChannelCompletesAnImage) {
    RDSRecon one(1, "out_in");
    one.addObserver(&out);
    for (int i = 0; i < 3; ++i) feed(one, {{zeros(), zeros()}});
    EXPECT_EQ(out.events.size(), 3u) << "with one channel every event makes an image";

    Collector two;
    RDSRecon recon(2, "out_in");
    recon.addObserver(&two);
    Event e0 = rawEvent(0, zeros(), zeros());
    recon.onEventGenerated(e0, source);
    EXPECT_TRUE(two.events.empty()) << "channel 0 of 2 makes no image";
    Event e1 = rawEvent(1, zeros(), zeros());
    recon.onEventGenerated(e1, source);
    ASSERT_EQ(two.events.size(), 1u);
    EXPECT_TRUE(two.events[0].hasAttribute("image"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(RDSReconTest, FlatImagesFromSingleSamples) {
    // A single sample in k-space transforms to a flat magnitude: every pixel is
    // the sample's size / 8, summed over the channels.
    struct Case {
        const char* what;
        std::vector<std::pair<Samples, Samples>> channels;
        int16_t pixel;
    } cases[] = {
        {"line 0 sample 0 = 12, one channel", {{single(0, 0, 12), zeros()}}, 1},
        {"two channels with that sample",
         {{single(0, 0, 12), zeros()}, {single(0, 0, 12), zeros()}},
         2},
        {"line 1 (row 255) sample 0 = 12", {{single(1, 0, 12), zeros()}}, 1},
        {"last line (row 128), a middle sample", {{single(255, 77, 12), zeros()}}, 1},
        {"imaginary part only, 17 / 8", {{zeros(), single(6, 200, 17)}}, 2},
        {"negative sample, magnitude 804", {{single(3, 9, -804), zeros()}}, 100},
        {"a zero channel adds nothing", {{single(0, 0, 12), zeros()}, {zeros(), zeros()}}, 1},
        {"9 channels of 32767 / 8 saturate instead of wrapping",
         std::vector<std::pair<Samples, Samples>>(9, {single(0, 0, 32767), zeros()}), 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        out.events.clear();
        RDSRecon recon(static_cast<int>(c.channels.size()), "out_in");
        recon.addObserver(&out);
        feed(recon, c.channels);
        ASSERT_EQ(out.events.size(), 1u);
        const std::vector<int16_t> p = pixels(out.events[0]);
        int wrong = 0;
        for (int i = 0; i < N * N; ++i) wrong += p[i] != c.pixel;
        EXPECT_EQ(wrong, 0) << "first pixel " << p[0] << ", expected " << c.pixel;
    }
}

TEST_F(RDSReconTest, OutInOrderSortsLinesFromBothEdgesTowardTheCentre) {
    RDSRecon recon(2, "out_in");
    Samples real = zeros(), imag = zeros();
    for (int line = 0; line < N; ++line)
        for (int s = 0; s < N; ++s) {
            real[line * N + s] = static_cast<int16_t>(line + 1);
            imag[line * N + s] = static_cast<int16_t>(-s);
        }
    Event e = rawEvent(0, real, imag);
    recon.onEventGenerated(e, source);  // channel 0 of 2: sorted, not yet transformed
    const NEWMAT::Matrix& re = recon.realMatrix(0);
    const NEWMAT::Matrix& im = recon.imagMatrix(0);
    ASSERT_EQ(re.Nrows(), N);
    ASSERT_EQ(re.Ncols(), N);
    for (int line = 0; line < N; ++line) {
        const int row =
            line % 2 == 0 ? line / 2 : N - 1 - line / 2;  // 0->0, 1->255, 2->1, ..., 255->128
        for (int s : {0, 1, 128, 255}) {
            ASSERT_EQ(re.element(row, s), line + 1) << "line " << line << " sample " << s;
            ASSERT_EQ(im.element(row, s), -s) << "line " << line << " sample " << s;
        }
    }
}

TEST_F(RDSReconTest, UnknownLineOrderIsReportedOnceAndLeavesRawDataUnused) {
    RDSRecon recon(1, "in_out");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("line order 'in_out' is not known"), std::string::npos)
        << log.lines()[0];
    recon.addObserver(&out);
    feed(recon, {{single(0, 0, 800), zeros()}});
    feed(recon, {{single(0, 0, 800), zeros()}});
    ASSERT_EQ(out.events.size(), 2u);
    for (const Event& e : out.events) {
        const std::vector<int16_t> p = pixels(e);
        EXPECT_EQ(std::count(p.begin(), p.end(), 0), N * N);
    }
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(RDSReconTest, LargeQuotientSaturates) {
    // Every sample 32767: all energy in the zero frequency, 32767 * 65536 / 8,
    // far above 16 bits; its pixel (row 0, column 0 moved to 128) stays bright.
    RDSRecon recon(1, "out_in");
    recon.addObserver(&out);
    feed(recon, {{Samples(N * N, 32767), zeros()}});
    ASSERT_EQ(out.events.size(), 1u);
    const std::vector<int16_t> p = pixels(out.events[0]);
    EXPECT_EQ(p[128], 32767);
    int others = 0;
    for (int i = 0; i < N * N; ++i) others += i != 128 && p[i] != 0;
    EXPECT_EQ(others, 0);
}

TEST_F(RDSReconTest, MatchesAnIndependentReconstruction) {
    // Random k-space of two channels, reconstructed here with newmat's own 1-D
    // FFT: out-in line order, magnitude / 8 summed, row halves swapped.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> dist(-100, 100);
    std::vector<std::pair<Samples, Samples>> channels(2, {zeros(), zeros()});
    for (auto& ch : channels)
        for (int i = 0; i < N * N; ++i) {
            ch.first[i] = static_cast<int16_t>(dist(gen));
            ch.second[i] = static_cast<int16_t>(dist(gen));
        }
    RDSRecon recon(2, "out_in");
    recon.addObserver(&out);
    feed(recon, channels);
    ASSERT_EQ(out.events.size(), 1u);
    const std::vector<int16_t> p = pixels(out.events[0]);

    std::vector<int> expected(N * N, 0);
    for (const auto& ch : channels) {
        NEWMAT::Matrix re(N, N), im(N, N), x, y;
        for (int line = 0; line < N; ++line) {
            const int row = line % 2 == 0 ? line / 2 : N - 1 - line / 2;
            for (int s = 0; s < N; ++s) {
                re.element(row, s) = ch.first[line * N + s];
                im.element(row, s) = ch.second[line * N + s];
            }
        }
        newmatRowColumnFft2(re, im, x, y);
        for (int r = 0; r < N; ++r)
            for (int n = 0; n < N; ++n)
                expected[r * N + (n + N / 2) % N] +=
                    static_cast<int>(std::hypot(x.element(r, n), y.element(r, n)) / 8.0);
    }
    int differing = 0, far = 0;
    for (int i = 0; i < N * N; ++i) {
        expected[i] = std::min(expected[i], 32767);
        differing += p[i] != expected[i];
        if (std::abs(p[i] - expected[i]) > 2 && far < 3)
            ADD_FAILURE() << "pixel " << i << ": " << p[i] << " vs " << expected[i];
        far +=
            std::abs(p[i] - expected[i]) > 2;  // truncation may fall either side once per channel
    }
    EXPECT_EQ(far, 0);
    EXPECT_LT(differing, N * N / 1000) << differing << " pixels differ by a rounding step";
}

TEST_F(RDSReconTest, OutputCarriesThePoseOfTheCompletingEventAndOnlyTheImage) {
    RDSRecon recon(2, "out_in");
    recon.addObserver(&out);
    Event e0 = rawEvent(0, zeros(), zeros());
    e0.setPosition({9, 9, 9});
    recon.onEventGenerated(e0, source);
    Event e1 = rawEvent(1, zeros(), zeros());
    e1.setPosition({1.5f, -2, 3});
    e1.setOrientation({0, 0.6f, 0, 0.8f});
    e1.getConfidence() = 0.25f;
    const double before = ot::OSUtils::currentTime();
    recon.onEventGenerated(e1, source);
    const double after = ot::OSUtils::currentTime();
    ASSERT_EQ(out.events.size(), 1u);
    const Event& o = out.events[0];
    EXPECT_EQ(o.getPosition(), (std::vector<float>{1.5f, -2, 3}));
    EXPECT_EQ(o.getOrientation(), (std::vector<float>{0, 0.6f, 0, 0.8f}));
    EXPECT_GE(o.time(), before);
    EXPECT_LE(o.time(), after);
    ASSERT_EQ(o.attributes().size(), 1u);
    EXPECT_TRUE(o.hasAttribute("image"));
}

TEST_F(RDSReconTest, EventWithoutChannelIsChannelZeroAndGetsTheAttribute) {
    RDSRecon recon(1, "out_in");
    recon.addObserver(&out);
    Event e = rawEvent(0, single(0, 0, 12), zeros());
    e.delAttribute("channel");
    recon.onEventGenerated(e, source);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(pixels(out.events[0])[1000], 1);
    ASSERT_TRUE(e.hasAttribute("channel"));
    EXPECT_EQ(e.getAttribute<int>("channel"), 0);
}

TEST_F(RDSReconTest, UnusableEventsAreRefusedWithOneLineAndTouchNothing) {
    struct Case {
        const char* what;
        void (*spoil)(Event&);
        const char* logged;
    } cases[] = {
        {"channel -1", [](Event& e) { e.setAttribute<int>("channel", -1); }, "channel -1"},
        {"channel 2 of 2", [](Event& e) { e.setAttribute<int>("channel", 2); }, "channel 2"},
        {"128 lines", [](Event& e) { e.setAttribute<int>("xsize", 128); }, "128 x 256"},
        {"512 samples a line", [](Event& e) { e.setAttribute<int>("ysize", 512); }, "256 x 512"},
        {"no sizes",
         [](Event& e) {
             e.delAttribute("xsize");
             e.delAttribute("ysize");
         },
         "0 x 0"},
        {"real data of 16 x 16 samples",
         [](Event& e) { e.setAttribute<Image>("real_data", Image(16, 16, 2, nullptr)); },
         "\"real_data\" holds 512"},
        {"imaginary data without samples",
         [](Event& e) { e.setAttribute<Image>("imag_data", Image(256, 256, 2)); },
         "\"imag_data\" holds 0"},
    };
    RDSRecon recon(2, "out_in");
    recon.addObserver(&out);
    feed(recon, {{single(0, 0, 12), zeros()}, {single(5, 5, 40), zeros()}});
    ASSERT_EQ(out.events.size(), 1u);
    const NEWMAT::Matrix re0 = recon.realMatrix(0), im0 = recon.imagMatrix(0);
    const NEWMAT::Matrix re1 = recon.realMatrix(1), im1 = recon.imagMatrix(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        out.events.clear();
        Event e = rawEvent(1, single(0, 0, 1000), single(1, 1, 1000));
        c.spoil(e);
        recon.onEventGenerated(e, source);
        EXPECT_TRUE(out.events.empty());
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        for (int ch = 0; ch < 2; ++ch) {
            const NEWMAT::Matrix& before = ch == 0 ? re0 : re1;
            const NEWMAT::Matrix& beforeIm = ch == 0 ? im0 : im1;
            ASSERT_EQ(recon.realMatrix(ch).Nrows(), N);
            EXPECT_EQ(
                std::memcmp(recon.realMatrix(ch).Store(), before.Store(), N * N * sizeof(double)),
                0)
                << "real matrix of channel " << ch << " changed";
            EXPECT_EQ(
                std::memcmp(recon.imagMatrix(ch).Store(), beforeIm.Store(), N * N * sizeof(double)),
                0)
                << "imaginary matrix of channel " << ch << " changed";
        }
    }
}

TEST_F(RDSReconTest, MissingRawDataThrowsTheFrameworkErrorAndTouchesNothing) {
    RDSRecon recon(1, "out_in");
    recon.addObserver(&out);
    feed(recon, {{single(0, 0, 12), zeros()}});
    const NEWMAT::Matrix re = recon.realMatrix(0);
    for (const char* name : {"real_data", "imag_data"}) {
        SCOPED_TRACE(name);
        out.events.clear();
        Event e = rawEvent(0, single(2, 2, 99), zeros());
        e.delAttribute(name);
        try {
            recon.onEventGenerated(e, source);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("event does not have attribute called '") + name + "'");
        }
        EXPECT_TRUE(out.events.empty());
        EXPECT_EQ(std::memcmp(recon.realMatrix(0).Store(), re.Store(), N * N * sizeof(double)), 0);
    }
}

TEST_F(RDSReconTest, NoImageUntilEveryChannelHasHadData) {
    RDSRecon recon(3, "out_in");
    recon.addObserver(&out);
    Event last = rawEvent(2, single(0, 0, 12), zeros());
    recon.onEventGenerated(last, source);
    EXPECT_TRUE(out.events.empty());
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("channel 0 has had no data"), std::string::npos) << lines[0];

    log.clear();
    Event first = rawEvent(0, single(0, 0, 12), zeros());
    recon.onEventGenerated(first, source);
    recon.onEventGenerated(last, source);
    EXPECT_TRUE(out.events.empty());
    lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("channel 1 has had no data"), std::string::npos) << lines[0];

    log.clear();
    Event middle = rawEvent(1, single(0, 0, 12), zeros());
    recon.onEventGenerated(middle, source);
    recon.onEventGenerated(last, source);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(pixels(out.events[0])[4242], 3);  // 12 / 8 truncated, from each of the three channels
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
