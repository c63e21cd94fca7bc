/*
 * Tests RDSRecon, which keeps one 256 x 256 k-space event per channel and, when the last channel's
 * event arrives, has workers reconstruct one image. Lines are placed in out-in order, each channel
 * gets a 2-D transform, and magnitudes are divided by 8 and summed with saturation at 32767, with
 * each row's halves swapped. Finished images reach observers only through publishFinished, so the
 * tests send events, wait with waitIdle, then publish, as the fixture's settle does. Most checks
 * use single-sample k-space, whose image is flat. A random scan is compared with an independent
 * newmat reconstruction, and further tests cover backlog dropping, close, refused events and
 * channels without data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "AceLogCapture.h"
#include "Collector.h"
#include "Image.h"
#include "RDSChannelTransform.h"
#include "RDSRecon.h"
#include "ReferenceDft.h"
#include "ot/Event.h"
#include "ot/OSUtils.h"

using ot::Event;
using ot::Image;
using ot::RDSRecon;

namespace {

// Both sizes of a channel: 256 acquired lines of 256 samples, stored line after line so sample s
// of line l sits at l * N + s.
constexpr int N = 256;
using Samples = std::vector<int16_t>;  // one channel: 256 acquired lines of 256 samples

constexpr int kWaitMs = 20000;  // deadline for the workers; a hang fails

Samples zeros() { return Samples(N * N, 0); }

// All zero except one sample; a single k-space sample transforms to a constant magnitude, which is
// why these images come out flat.
Samples single(int line, int sample, int16_t value) {
    Samples s = zeros();
    s[line * N + sample] = value;
    return s;
}

// Builds the event the node expects: a channel index, xsize and ysize of 256, and the real and
// imaginary samples as 256 x 256 images of 2-byte samples.
Event rawEvent(int channel, const Samples& real, const Samples& imag) {
    Event e;
    e.setAttribute<int>("channel", channel);
    e.setAttribute<int>("xsize", N);
    e.setAttribute<int>("ysize", N);
    e.setAttribute<Image>("real_data", Image(N, N, 2, real.data()));
    e.setAttribute<Image>("imag_data", Image(N, N, 2, imag.data()));
    return e;
}

// Copies the output image's pixels after checking its shape. If the image lacks complete data the
// result stays all zero, so every pixel-value check then fails.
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
    // Registers the Image attribute type before any event in a test sets or reads one.
    void SetUp() override { ot::registerImageAttribute(); }

    // Feeds each channel's data as one event, in channel order, then lets the
    // workers finish and hands their images on, as a main-loop pass does.
    void feed(RDSRecon& recon, const std::vector<std::pair<Samples, Samples>>& channels) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            Event e = rawEvent(static_cast<int>(c), channels[c].first, channels[c].second);
            recon.onEventGenerated(e, source);
        }
        settle(recon);
    }
    // Sends a single event and settles, for tests that need a publish after one channel.
    void send(RDSRecon& recon, Event e) {
        recon.onEventGenerated(e, source);
        settle(recon);
    }
    void settle(RDSRecon& recon) {
        // A failed ASSERT here returns from settle only, skipping publishFinished, so the caller's
        // event-count checks report the hang.
        ASSERT_TRUE(recon.waitIdle(kWaitMs)) << "the workers did not finish";
        recon.publishFinished();
    }

    // The node given as every event's source, the observer recording each published event, and a
    // capture of the log lines the node writes.
    ot::Node source;
    Collector out;
    AceLogCapture log;
};

TEST_F(RDSReconTest, OnlyTheLastChannelCompletesAnImage) {
    RDSRecon one(1, "out_in");
    one.addObserver(&out);
    // With one channel every event is the last channel, so three feeds give three images.
    for (int i = 0; i < 3; ++i) feed(one, {{zeros(), zeros()}});
    EXPECT_EQ(out.events.size(), 3u) << "with one channel every event makes an image";

    Collector two;
    RDSRecon recon(2, "out_in");
    recon.addObserver(&two);
    send(recon, rawEvent(0, zeros(), zeros()));
    EXPECT_TRUE(two.events.empty()) << "channel 0 of 2 makes no image";
    send(recon, rawEvent(1, zeros(), zeros()));
    ASSERT_EQ(two.events.size(), 1u);
    EXPECT_TRUE(two.events[0].hasAttribute("image"));
    // A normal run writes no log line.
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
    // Worked values: 12 / 8 truncates to 1 per channel. -804 has magnitude 804, and 804 / 8 =
    // 100.5 truncates to 100. Nine channels of 32767 / 8 = 4095 would sum to 36855, above 32767,
    // so the pixel is clamped.
    for (const Case& c : cases) {
        // One and three worker threads per case; the image must not depend on how the work is
        // split.
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            out.events.clear();
            RDSRecon recon(static_cast<int>(c.channels.size()), "out_in", threads);
            recon.addObserver(&out);
            feed(recon, c.channels);
            ASSERT_EQ(out.events.size(), 1u);
            const std::vector<int16_t> p = pixels(out.events[0]);
            int wrong = 0;
            // Counts every pixel that is off the flat value, so a single bad row or column fails,
            // not only the first pixel.
            for (int i = 0; i < N * N; ++i) wrong += p[i] != c.pixel;
            EXPECT_EQ(wrong, 0) << "first pixel " << p[0] << ", expected " << c.pixel;
        }
    }
}

TEST(RDSChannelTransform, OutInOrderSortsLinesFromBothEdgesTowardTheCentre) {
    Samples real = zeros(), imag = zeros();
    // Real part line + 1 tells which acquired line landed in each row; imaginary part -s shows
    // that samples keep their order within a line.
    for (int line = 0; line < N; ++line)
        for (int s = 0; s < N; ++s) {
            real[line * N + s] = static_cast<int16_t>(line + 1);
            imag[line * N + s] = static_cast<int16_t>(-s);
        }
    ot::RDSChannelTransform t;
    const auto* re = reinterpret_cast<const unsigned char*>(real.data());
    const auto* im = reinterpret_cast<const unsigned char*>(imag.data());
    // true asks for out-in placement: even lines fill rows from the top, odd lines from the
    // bottom, meeting at row 128.
    t.load(re, im, true);
    for (int line = 0; line < N; ++line) {
        const int row =
            line % 2 == 0 ? line / 2 : N - 1 - line / 2;  // 0->0, 1->255, 2->1, ..., 255->128
        for (int s : {0, 1, 128, 255}) {
            ASSERT_EQ(t.real()[row * N + s], line + 1) << "line " << line << " sample " << s;
            ASSERT_EQ(t.imag()[row * N + s], -s) << "line " << line << " sample " << s;
        }
    }
    // false marks a line order that is not known; both arrays must come out entirely zero, holding
    // neither the earlier load nor the new raw data.
    t.load(re, im, false);
    EXPECT_EQ(
        std::count(t.real(), t.real() + N * N, 0.0) + std::count(t.imag(), t.imag() + N * N, 0.0),
        2 * N * N)
        << "without a known line order nothing of the raw data is used";
}

TEST_F(RDSReconTest, UnknownLineOrderIsReportedOnceAndLeavesRawDataUnused) {
    RDSRecon recon(1, "in_out");
    // The unknown order 'in_out' is logged once, when the node is constructed and before any
    // event.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("line order 'in_out' is not known"), std::string::npos)
        << log.lines()[0];
    recon.addObserver(&out);
    feed(recon, {{single(0, 0, 800), zeros()}});
    feed(recon, {{single(0, 0, 800), zeros()}});
    ASSERT_EQ(out.events.size(), 2u);
    for (const Event& e : out.events) {
        const std::vector<int16_t> p = pixels(e);
        // Images are still published, but built from none of the raw data, so every pixel is zero.
        EXPECT_EQ(std::count(p.begin(), p.end(), 0), N * N);
    }
    // Two images later the count is still one: the report is not repeated per image.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(RDSReconTest, LargeQuotientSaturates) {
    // Every sample 32767: all energy in the zero frequency, 32767 * 65536 / 8,
    // far above 16 bits; its pixel (row 0, column 0 moved to 128) stays bright.
    RDSRecon recon(1, "out_in");
    recon.addObserver(&out);
    // Constant k-space puts all of the transform at zero frequency, so only one pixel may be
    // non-zero.
    feed(recon, {{Samples(N * N, 32767), zeros()}});
    ASSERT_EQ(out.events.size(), 1u);
    const std::vector<int16_t> p = pixels(out.events[0]);
    EXPECT_EQ(p[128], 32767);
    int others = 0;
    for (int i = 0; i < N * N; ++i) others += i != 128 && p[i] != 0;
    EXPECT_EQ(others, 0);
}

// Random k-space of `channels` channels, and its image computed here with
// newmat's own 1-D FFT: out-in line order, magnitude / 8 summed, row halves
// swapped.
struct RandomScan {
    std::vector<std::pair<Samples, Samples>> channels;
    std::vector<int> expected;
    // A fixed seed gives the same k-space and reference image on every run.
    RandomScan(int count, unsigned seed) : channels(count, {zeros(), zeros()}), expected(N * N, 0) {
        std::mt19937 gen(seed);
        std::uniform_int_distribution<int> dist(-100, 100);
        for (auto& ch : channels)
            for (int i = 0; i < N * N; ++i) {
                ch.first[i] = static_cast<int16_t>(dist(gen));
                ch.second[i] = static_cast<int16_t>(dist(gen));
            }
        for (const auto& ch : channels) {
            NEWMAT::Matrix re(N, N), im(N, N), x, y;
            // Places each acquired line at its out-in row, the mapping the transform test checks,
            // before the 2-D FFT.
            for (int line = 0; line < N; ++line) {
                const int row = line % 2 == 0 ? line / 2 : N - 1 - line / 2;
                for (int s = 0; s < N; ++s) {
                    re.element(row, s) = ch.first[line * N + s];
                    im.element(row, s) = ch.second[line * N + s];
                }
            }
            newmatRowColumnFft2(re, im, x, y);
            // Each channel's magnitude / 8 is truncated on its own before summing, and column n
            // moves to (n + 128) mod 256: column 0 goes to 128, column 200 to 72.
            for (int r = 0; r < N; ++r)
                for (int n = 0; n < N; ++n)
                    expected[r * N + (n + N / 2) % N] +=
                        static_cast<int>(std::hypot(x.element(r, n), y.element(r, n)) / 8.0);
        }
        // Clamped after the sum, matching the node's saturation.
        for (int& e : expected) e = std::min(e, 32767);
    }
    // Each channel's truncation may fall either side of the reference's.
    void check(const std::vector<int16_t>& p) const {
        // A pixel counts as far when it is off by more than the channel count, one truncation step
        // per channel; only the first three are printed. Below N * N / 1000, that is 65 pixels,
        // may differ at all.
        int differing = 0, far = 0;
        for (int i = 0; i < N * N; ++i) {
            differing += p[i] != expected[i];
            const bool isFar = std::abs(p[i] - expected[i]) > static_cast<int>(channels.size());
            if (isFar && far < 3)
                ADD_FAILURE() << "pixel " << i << ": " << p[i] << " vs " << expected[i];
            far += isFar;
        }
        EXPECT_EQ(far, 0);
        EXPECT_LT(differing, N * N / 1000) << differing << " pixels differ by a rounding step";
    }
};

TEST_F(RDSReconTest, MatchesAnIndependentReconstruction) {
    // One scan serves all thread counts, so only the number of workers changes between runs.
    const RandomScan scan(3, 7);
    for (int threads : {1, 2, 5}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        out.events.clear();
        RDSRecon recon(3, "out_in", threads);
        recon.addObserver(&out);
        feed(recon, scan.channels);
        ASSERT_EQ(out.events.size(), 1u);
        scan.check(pixels(out.events[0]));
    }
}

TEST_F(RDSReconTest, ImagesFromTheWorkersArriveInOrderAndTheOldestWaitingAreDropped) {
    // Images sent back to back, faster than the workers reconstruct them. Each
    // image's k-space is one sample in every channel, 8 * (k + 1) for image k,
    // so its flat pixel value (channels * (k + 1)) tells which image it is.
    const int channels = 8, images = 40;
    RDSRecon recon(channels, "out_in", 2);
    recon.addObserver(&out);
    // The node is started before the burst of events, which come faster than two workers can
    // transform them.
    recon.start();
    std::vector<Image> raw, zero;
    for (int k = 0; k < images; ++k) {
        const Samples s = single(0, 0, static_cast<int16_t>(8 * (k + 1)));
        // The test keeps its own Image for each image's data, so use counts show which raw data
        // the node still shares.
        raw.emplace_back(N, N, 2, s.data());
        zero.emplace_back(N, N, 2, nullptr);
    }
    std::size_t mostHeld = 0;
    for (int k = 0; k < images; ++k) {
        for (int c = 0; c < channels; ++c) {
            Event e;
            e.setAttribute<int>("channel", c);
            e.setAttribute<int>("xsize", N);
            e.setAttribute<int>("ysize", N);
            e.setAttribute<Image>("real_data", raw[k]);
            e.setAttribute<Image>("imag_data", zero[k]);
            recon.onEventGenerated(e, source);
        }
        // Raw data the node still holds: the newest of each channel, the
        // images waiting and those being transformed, never the whole run.
        std::size_t held = 0;
        // An image counts as held while anything besides this vector refers to it.
        for (const Image& r : raw) held += r.useCount() > 1;
        mostHeld = std::max(mostHeld, held);
    }
    // kMaxWaiting images waiting, one in each of the 2 workers, and the newest data of the
    // channels.
    EXPECT_LE(mostHeld, RDSRecon::kMaxWaiting + 2 + 1)
        << "waiting + one per worker + the newest data";
    settle(recon);

    ASSERT_FALSE(out.events.empty());
    // Every image is either published or counted as dropped.
    EXPECT_EQ(static_cast<long long>(out.events.size()) + recon.dropped(), images);
    EXPECT_GT(recon.dropped(), 0) << "40 images of 8 channels sent within a few milliseconds";
    int previous = 0;
    for (const Event& e : out.events) {
        const std::vector<int16_t> p = pixels(e);
        // k is the 1-based image number: image index i was built so that its flat value is
        // channels * (i + 1).
        const int k = p[0] / channels;
        ASSERT_EQ(p[0], channels * k) << "not a whole image";
        EXPECT_EQ(std::count(p.begin(), p.end(), p[0]), N * N) << "image " << k << " not flat";
        // Strictly increasing: published images keep acquisition order, with gaps only where
        // images were dropped.
        EXPECT_GT(k, previous) << "images out of acquisition order";
        previous = k;
    }
    EXPECT_EQ(previous, images) << "the newest image is never dropped";
    std::size_t held = 0;
    for (const Image& r : raw) held += r.useCount() > 1;
    // Once idle only raw[39], the last data of every channel, is still referenced by the node.
    EXPECT_EQ(held, 1u) << "once idle only the newest data stays";

    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 1u);
    // The first log line must be the drop report.
    EXPECT_NE(lines[0].find("cannot keep up"), std::string::npos) << lines[0];
    EXPECT_LE(lines.size(), 2u)
        << "drops within a second or two are reported at most once a second";
}

TEST_F(RDSReconTest, CloseWithImagesInFlightEndsPromptlyAndPublishesNothing) {
    const int channels = 32;
    RDSRecon recon(channels, "out_in", 2);
    recon.addObserver(&out);
    recon.start();
    Image raw(N, N, 2, single(0, 0, 800).data());
    // 96 events sharing one raw image, three complete images' worth for 32 channels, given to 2
    // workers.
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < channels; ++c) {
            Event e = rawEvent(c, zeros(), zeros());
            e.setAttribute<Image>("real_data", raw);
            recon.onEventGenerated(e, source);
        }
    // Waited for with a deadline: a worker that never ends fails the test
    // instead of hanging it.
    auto closing = std::async(std::launch::async, [&] { recon.close(); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    closing.get();
    // Images finished before close are not handed on.
    EXPECT_EQ(recon.publishFinished(), 0);
    Event late = rawEvent(channels - 1, zeros(), zeros());
    // An event after close is still stored for its channel but yields no published image.
    recon.onEventGenerated(late, source);
    EXPECT_EQ(recon.publishFinished(), 0);
    EXPECT_TRUE(out.events.empty()) << "nothing is handed on after close";
    // 1 + 31: this test's own reference plus channels 0 to 30, while channel 31 now holds the late
    // event's zeros.
    EXPECT_EQ(raw.useCount(), 1 + (channels - 1))
        << "the images in flight were freed; the node keeps only the newest data of each "
           "channel (the late event replaced the last channel's)";
    // waitIdle(0) returns true at once: no worker is left busy after close.
    EXPECT_TRUE(recon.waitIdle(0));
}

TEST_F(RDSReconTest, OutputCarriesThePoseOfTheCompletingEventAndOnlyTheImage) {
    RDSRecon recon(2, "out_in");
    recon.addObserver(&out);
    Event e0 = rawEvent(0, zeros(), zeros());
    // Channel 0 gets a different position so the output shows whose pose it carries.
    e0.setPosition({9, 9, 9});
    recon.onEventGenerated(e0, source);
    Event e1 = rawEvent(1, zeros(), zeros());
    e1.setPosition({1.5f, -2, 3});
    e1.setOrientation({0, 0.6f, 0, 0.8f});
    e1.getConfidence() = 0.25f;
    recon.onEventGenerated(e1, source);
    e1.setPosition({7, 7, 7});  // the event is the source's; later changes do not matter
    ASSERT_TRUE(recon.waitIdle(kWaitMs));
    // Bracketing publishFinished with clock readings shows that the time is set there, not when
    // the event arrived.
    const double before = ot::OSUtils::currentTime();
    recon.publishFinished();
    const double after = ot::OSUtils::currentTime();
    ASSERT_EQ(out.events.size(), 1u);
    const Event& o = out.events[0];
    EXPECT_EQ(o.getPosition(), (std::vector<float>{1.5f, -2, 3}));
    EXPECT_EQ(o.getOrientation(), (std::vector<float>{0, 0.6f, 0, 0.8f}));
    EXPECT_GE(o.time(), before) << "stamped when handed on";
    EXPECT_LE(o.time(), after);
    // Exactly one attribute: none of the input's channel, size or raw-data attributes are carried
    // over.
    ASSERT_EQ(o.attributes().size(), 1u);
    EXPECT_TRUE(o.hasAttribute("image"));
}

TEST_F(RDSReconTest, EventWithoutChannelIsChannelZeroAndGetsTheAttribute) {
    RDSRecon recon(1, "out_in");
    recon.addObserver(&out);
    Event e = rawEvent(0, single(0, 0, 12), zeros());
    // Without the attribute the event is taken as channel 0, which with one channel completes an
    // image.
    e.delAttribute("channel");
    recon.onEventGenerated(e, source);
    settle(recon);
    ASSERT_EQ(out.events.size(), 1u);
    // 12 / 8 = 1 at every pixel; index 1000 is just one of them.
    EXPECT_EQ(pixels(out.events[0])[1000], 1);
    // The event passed in comes back with a channel attribute of 0 set on it.
    ASSERT_TRUE(e.hasAttribute("channel"));
    EXPECT_EQ(e.getAttribute<int>("channel"), 0);
}

// Channel 0 sends a single sample of 12, channel 1 one of 40, then channel 1
// again alone: channel 0's transform is transformed once more (12 * 65536 at
// the zero frequency, saturating one pixel), channel 1 adds 44 / 8 = 5.
constexpr int kSecondImageBright = 128;  // row 0, column 0 after the halves change places

void expectSecondImage(const std::vector<int16_t>& p) {
    // Index 128 must saturate, and the count of 5s must then cover every other pixel.
    EXPECT_EQ(p[kSecondImageBright], 32767);
    EXPECT_EQ(std::count(p.begin(), p.end(), 5), N * N - 1) << "first pixel " << p[0];
}

TEST_F(RDSReconTest, AChannelWithoutNewDataIsTransformedAgain) {
    RDSRecon recon(2, "out_in", 2);
    recon.addObserver(&out);
    feed(recon, {{single(0, 0, 12), zeros()}, {single(5, 5, 44), zeros()}});
    send(recon, rawEvent(1, single(5, 5, 44), zeros()));
    ASSERT_EQ(out.events.size(), 2u);
    // The first image is 12 / 8 = 1 from channel 0 plus 44 / 8 = 5 from channel 1.
    EXPECT_EQ(pixels(out.events[0])[0], 1 + 5);
    expectSecondImage(pixels(out.events[1]));
}

TEST_F(RDSReconTest, UnusableEventsAreRefusedWithOneLineAndTouchNothing) {
    // Each refused event comes between the two images of the test above; had
    // it changed any channel, the second image would differ.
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
    // For the logged sizes, real data of 16 x 16 two-byte samples holds 16 * 16 * 2 = 512 bytes,
    // and Image(256, 256, 2) built without samples holds 0.
    for (const Case& c : cases) {
        // As channel 0 the event would replace that channel's data; as channel 1, the last of two,
        // it would also complete an image.
        for (int channel : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + ", sent as channel " + std::to_string(channel));
            out.events.clear();
            RDSRecon recon(2, "out_in");
            recon.addObserver(&out);
            feed(recon, {{single(0, 0, 12), zeros()}, {single(5, 5, 44), zeros()}});
            // The log is cleared after the first image so only the refusal line is counted.
            log.clear();
            // Non-zero samples in both parts mean any use of this event would change the images.
            Event e = rawEvent(channel, single(0, 0, 1000), single(1, 1, 1000));
            c.spoil(e);
            send(recon, e);
            // Still one image: a refused last-channel event completes nothing.
            ASSERT_EQ(out.events.size(), 1u);
            const std::vector<std::string> lines = log.lines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
            // This second image matches the unspoiled scenario only if the refused event changed
            // no channel.
            send(recon, rawEvent(1, single(5, 5, 44), zeros()));
            ASSERT_EQ(out.events.size(), 2u);
            expectSecondImage(pixels(out.events[1]));
        }
    }
}

TEST_F(RDSReconTest, MissingRawDataThrowsTheFrameworkErrorAndTouchesNothing) {
    for (const char* name : {"real_data", "imag_data"}) {
        SCOPED_TRACE(name);
        out.events.clear();
        RDSRecon recon(2, "out_in");
        recon.addObserver(&out);
        feed(recon, {{single(0, 0, 12), zeros()}, {single(5, 5, 44), zeros()}});
        Event e = rawEvent(0, single(2, 2, 99), zeros());
        e.delAttribute(name);
        // The framework's missing-attribute exception must reach the caller unchanged, as
        // std::invalid_argument with its own message.
        try {
            recon.onEventGenerated(e, source);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("event does not have attribute called '") + name + "'");
        }
        // Settling after the throw shows that no image was queued by the failed event.
        settle(recon);
        EXPECT_EQ(out.events.size(), 1u);
        send(recon, rawEvent(1, single(5, 5, 44), zeros()));
        ASSERT_EQ(out.events.size(), 2u);
        expectSecondImage(pixels(out.events[1]));
    }
}

TEST_F(RDSReconTest, NoImageUntilEveryChannelHasHadData) {
    RDSRecon recon(3, "out_in");
    recon.addObserver(&out);
    // The same channel 2 event completes each attempt, so only the other channels' history
    // changes.
    Event last = rawEvent(2, single(0, 0, 12), zeros());
    send(recon, last);
    EXPECT_TRUE(out.events.empty());
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // With channels 0 and 1 both empty, one line names only channel 0.
    EXPECT_NE(lines[0].find("channel 0 has had no data"), std::string::npos) << lines[0];

    log.clear();
    send(recon, rawEvent(0, single(0, 0, 12), zeros()));
    // Channel 0 now has data, so the report moves on to channel 1.
    send(recon, last);
    EXPECT_TRUE(out.events.empty());
    lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("channel 1 has had no data"), std::string::npos) << lines[0];

    log.clear();
    send(recon, rawEvent(1, single(0, 0, 12), zeros()));
    send(recon, last);
    ASSERT_EQ(out.events.size(), 1u);
    // 12 / 8 truncated, from each of the three channels: the skipped images
    // transformed nothing.
    EXPECT_EQ(pixels(out.events[0])[4242], 3);
    // Once every channel has had data, completing an image logs nothing.
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
