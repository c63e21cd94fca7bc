/*
 * Tests the RDS module's client side against the rds-sim simulator run as a subprocess, and once
 * through a whole server process configured by XML. A Rig starts the simulator, waits for the port
 * it listens on, initialises a module with host, port, channel count and an optional validate
 * value, builds numbered sources observed by a Collector, and only then starts the module. Tests
 * either wait on the module's count of received images or call publishEvents repeatedly until
 * enough events reach the collector. They then compare each event's real_data and imag_data sample
 * by sample with phantom k-space lines through Expected and mismatches.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "Collector.h"
#include "Image.h"
#include "Phantom.h"
#include "RDSModule.h"
#include "Subprocess.h"

using namespace ot;

namespace {

// Rig and the later tests put this path in front of every simulator argument list; BUILD_DIR comes
// from the build.
const std::string kSim = std::string(BUILD_DIR) + "/rds-sim";

int16_t sampleAt(const Image& image, int line, int s) {
    int16_t v;
    std::memcpy(&v, image.data() + 2 * (line * 256 + s), 2);
    return v;
}

int16_t swapped(int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    // The shift is done on the unsigned value so that a negative sample is not sign-extended;
    // 0x0102 becomes 0x0201. Tests use it to model samples that stay in network order on a
    // little-endian host.
    return static_cast<int16_t>(static_cast<uint16_t>((u >> 8) | (u << 8)));
}

// Initialises `module` for a server on `port`.
void initModule(RDSModule& module, int port, int channels = 1, const std::string& validate = "") {
    // Image attributes are registered before init, as ConfigurationDefaultsAndRefusals also does,
    // because events carry real_data and imag_data as Image.
    registerImageAttribute();
    StringTable config;
    config.put("host", "127.0.0.1");
    config.put("port", std::to_string(port));
    config.put("channels", std::to_string(channels));
    // An empty string leaves the key out, so that case exercises the default, which
    // ConfigurationDefaultsAndRefusals shows to validate.
    if (!validate.empty()) config.put("validate", validate);
    module.init(config, nullptr);
}

// Builds the source numbered `number`, observed by `observer`.
RDSSource* buildSource(RDSModule& module, int number, Node& observer) {
    StringTable attributes;
    attributes.put("number", std::to_string(number));
    auto* s = static_cast<RDSSource*>(module.buildNode("RDSSource", attributes));
    // The observer receives the source's events once publishEvents runs; the Collector keeps them
    // in arrival order.
    s->addObserver(&observer);
    return s;
}

// Closes the module before its sources go, even when an assertion fails.
struct ModuleCloser {
    RDSModule& module;
    ~ModuleCloser() { module.close(); }
};

// A module connected to a simulator started with `simArgs`.
struct Rig {
    Subprocess sim;
    // Held by pointer so that the destructor can destroy the module before deleting the nodes it
    // publishes to.
    std::unique_ptr<RDSModule> module = std::make_unique<RDSModule>();
    Collector collector;
    // Owns the same pointers as sources, as Node*, and deletes them in the destructor.
    std::vector<Node*> nodes;
    std::vector<RDSSource*> sources;

    Rig(std::vector<std::string> simArgs, int channels, int nSources = 1, std::string validate = "")
        : sim(args(simArgs)) {
        int port = sim.waitForPort();
        // A throw ends the test with the simulator's standard error attached; without a port the
        // module would have nowhere to connect.
        if (port <= 0) throw std::runtime_error("simulator did not start: " + sim.err());
        initModule(*module, port, channels, validate);
        for (int n = 1; n <= nSources; ++n) {
            RDSSource* s = buildSource(*module, n, collector);
            sources.push_back(s);
            nodes.push_back(s);
        }
        // Started only after every source is built: NodesSinksAndAModuleWithoutSources shows that
        // starting without a source runs no thread.
        module->start();
    }
    ~Rig() {
        // Order matters: close, then destroy the module, and only then delete the sources, so
        // nothing is published to a deleted node.
        module->close();
        module.reset();
        for (auto* n : nodes) delete n;
    }
    static std::vector<std::string> args(std::vector<std::string> a) {
        a.insert(a.begin(), kSim);
        return a;
    }
    bool waitImages(long long n, int timeoutMs = 20000) {
        // Counts images the module has received; unlike collect it never publishes, so the
        // collector stays empty.
        return waitUntil(timeoutMs, [&] { return module->imagesReceived() >= n; });
    }
    // Publishes until `count` events arrived; false after the deadline.
    bool collect(size_t count, int timeoutMs = 20000) {
        return waitUntil(timeoutMs, [&] {
            // Events only reach the collector when publishEvents runs on this thread, so each poll
            // publishes before counting.
            module->publishEvents();
            return collector.events.size() >= count;
        });
    }
};

// The k-space line the simulator sends for acquisition position `acquired`.
struct Expected {
    std::vector<phantom::KSpace> k;
    // One k-space per channel, built for the given channel total, matching what the simulator
    // sends for that channel.
    explicit Expected(int channels) {
        for (int c = 0; c < channels; ++c) k.push_back(phantom::kspace(c, channels));
    }
    int16_t real(int channel, int acquired, int s) const {
        // outInRow maps acquisition position to a k-space row; sample s of that row is at row *
        // 256 + s.
        return k[channel].real[phantom::outInRow(acquired) * 256 + s];
    }
    int16_t imag(int channel, int acquired, int s) const {
        return k[channel].imag[phantom::outInRow(acquired) * 256 + s];
    }
};

// Number of samples of `event`'s channel data that differ from what
// `realOf`/`imagOf` (line, sample) say.
template <typename F, typename G>
int mismatches(const Event& event, F realOf, G imagOf) {
    const Image& re = event.getAttribute<Image>("real_data");
    const Image& im = event.getAttribute<Image>("imag_data");
    int bad = 0;
    for (int l = 0; l < 256; ++l)
        for (int s = 0; s < 256; ++s)
            bad += sampleAt(re, l, s) != realOf(l, s) || sampleAt(im, l, s) != imagOf(l, s);
    return bad;
}

}  // namespace

TEST(RDSModule, TwoChannelsPublishOneEventPerChannelWithTheirLines) {
    Rig rig({"--channels", "2", "--rate", "20", "--images", "1"}, 2);
    // Two events are expected from one image: one per channel, both from the single source.
    ASSERT_TRUE(rig.collect(2)) << rig.sim.out();
    const Expected expected(2);
    for (int c = 0; c < 2; ++c) {
        const Event& e = rig.collector.events[c];
        EXPECT_EQ(e.getAttribute<int>("channel"), c);
        EXPECT_EQ(e.getAttribute<int>("xsize"), 256);
        EXPECT_EQ(e.getAttribute<int>("ysize"), 256);
        const Image& re = e.getAttribute<Image>("real_data");
        EXPECT_EQ(re.xsize, 256);
        EXPECT_EQ(re.bytesPerSample, 2);
        EXPECT_EQ(mismatches(
                      e, [&](int l, int s) { return expected.real(c, l, s); },
                      [&](int l, int s) { return expected.imag(c, l, s); }),
                  0)
            << "channel " << c;
    }
    EXPECT_NE(rig.collector.events[0].getAttribute<Image>("real_data").data(),
              rig.collector.events[1].getAttribute<Image>("real_data").data())
        << "each channel has samples of its own";
    // 2 channels times 256 lines each.
    EXPECT_EQ(rig.module->linesStored(), 512);
    rig.module->publishEvents();
    // A second publishEvents without a new image must add no event.
    EXPECT_EQ(rig.collector.events.size(), 2u) << "one image, one publication";
    EXPECT_EQ(rig.sim.out().find("unexpected"), std::string::npos)
        << "the client sent more than the start command";
}

TEST(RDSModule, OddLineCountShiftsTheNextImageAndTwoImageEndsPublishOnce) {
    // Three line packets per image with two channels: channel 0 line 0,
    // channel 1 line 0, channel 0 line 1; the second image starts in channel 1.
    Rig rig({"--channels", "2", "--packets", "3", "--rate", "0", "--images", "2"}, 2, 2);
    // Both images are received before the one publication, so the four events are the latest image
    // only: two sources times two channels.
    ASSERT_TRUE(rig.waitImages(2)) << rig.sim.out();
    rig.module->publishEvents();
    ASSERT_EQ(rig.collector.events.size(), 4u) << "two sources, two channels, one publication";
    for (int c = 0; c < 2; ++c)
        for (const char* part : {"real_data", "imag_data"})
            EXPECT_EQ(rig.collector.events[c].getAttribute<Image>(part).data(),
                      rig.collector.events[2 + c].getAttribute<Image>(part).data())
                << "the sources share the image's samples instead of copying them: channel " << c
                << ", " << part;
    rig.module->publishEvents();
    EXPECT_EQ(rig.collector.events.size(), 4u);

    const Expected e(2);
    // Simulator packet p carries channel p % 2, acquisition p / 2.
    const Event& ch0 = rig.collector.events[0];
    const Event& ch1 = rig.collector.events[1];
    EXPECT_EQ(ch0.getAttribute<int>("channel"), 0);
    EXPECT_EQ(ch1.getAttribute<int>("channel"), 1);
    // Each stored line must be the packet named, not the other candidates.
    struct Slot {
        const char* what;
        const Event& event;
        int line;
        int simChannel, simAcquired;
    } slots[] = {
        {"channel 0 line 0: first image, packet 0", ch0, 0, 0, 0},
        {"channel 1 line 0: second image, packet 0", ch1, 0, 0, 0},
        {"channel 0 line 1: second image, packet 1", ch0, 1, 1, 0},
        {"channel 1 line 1: second image, packet 2", ch1, 1, 0, 1},
    };
    for (const Slot& slot : slots) {
        int bad = 0, differsFromOthers = 0;
        for (int s = 0; s < 256; ++s) {
            const int16_t re = sampleAt(slot.event.getAttribute<Image>("real_data"), slot.line, s);
            const int16_t im = sampleAt(slot.event.getAttribute<Image>("imag_data"), slot.line, s);
            bad += re != e.real(slot.simChannel, slot.simAcquired, s) ||
                   im != e.imag(slot.simChannel, slot.simAcquired, s);
            // Counts samples where the other simulator channel differs at the same acquisition;
            // more than 50 makes a match prove the named packet rather than a coincidence.
            differsFromOthers += e.real(1 - slot.simChannel, slot.simAcquired, s) !=
                                 e.real(slot.simChannel, slot.simAcquired, s);
        }
        EXPECT_EQ(bad, 0) << slot.what;
        EXPECT_GT(differsFromOthers, 50) << slot.what << ": the channels' lines must be told apart";
    }
    // Events 2 and 3 come from the second source, again channel 0 then channel 1.
    EXPECT_EQ(rig.collector.events[2].getAttribute<int>("channel"), 0) << "second source";
}

TEST(RDSModule, SampleByteOrderWithAndWithoutValidation) {
    struct Case {
        const char* what;
        std::string validate;
        bool swap;
    } cases[] = {
        {"validated: converted from network order", "", false},
        {"FALSE in capitals still validates", "FALSE", false},
        {"without validation: host order as received", "false", true},
    };
    const Expected e(1);
    for (const Case& c : cases) {
        // Standard output is captured across the rig's whole life, so both init's message and
        // anything printed at close are included.
        testing::internal::CaptureStdout();
        {
            Rig rig({"--rate", "20", "--images", "1"}, 1, 1, c.validate);
            ASSERT_TRUE(rig.collect(1)) << c.what;
            // htons is the identity only on a big-endian host.
            const bool bigEndianHost = htons(1) == 1;
            // Without validation samples stay in network order; only on a little-endian host does
            // that differ from the expected values, by a byte swap.
            const bool swap = c.swap && !bigEndianHost;
            EXPECT_EQ(
                mismatches(
                    rig.collector.events[0],
                    [&](int l, int s) { return swap ? swapped(e.real(0, l, s)) : e.real(0, l, s); },
                    [&](int l, int s) {
                        return swap ? swapped(e.imag(0, l, s)) : e.imag(0, l, s);
                    }),
                0)
                << c.what;
            // Only the exact lowercase "false" turns validation off.
            EXPECT_EQ(rig.module->getValidate(), !c.swap) << c.what;
        }
        // Read after the block, once the rig and its module are gone.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("reading data without checksum validation") != std::string::npos, c.swap)
            << c.what;
    }
}

TEST(RDSModule, ChecksumFailuresAndForeignMessagesDoNotStopTheImages) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string printed;
    } cases[] = {
        {"both sums wrong",
         {"--bad-checksum", "both"},
         "Raw Computed != rdsRawReadyPkt checksum.\n message checksum error \n"},
        {"message sum wrong",
         {"--bad-checksum", "msg", "--msg-bytes", "8"},
         "Msg Computed != rdsRawReadyPkt checksum.\n message checksum error \n"},
        {"headers of other types between packets", {"--other-messages", "--msg-bytes", "6"}, ""},
    };
    const Expected e(1);
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Every case adds the same rate, a single image and the same extra flags to its own
        // arguments.
        for (const char* a : {"--rate", "20", "--images", "1", "--extra-flags", "0x19"})
            args.push_back(a);
        testing::internal::CaptureStdout();
        std::size_t events = 0;
        // Stays -1 when no event arrived, so a missing image also fails the mismatch check.
        int bad = -1;
        {
            Rig rig(args, 1);
            if (rig.collect(1)) {
                events = rig.collector.events.size();
                // A packet that fails validation is used as received (network order).
                const bool swap = !c.printed.empty() && htons(1) != 1;
                bad = mismatches(
                    rig.collector.events[0],
                    [&](int l, int s) { return swap ? swapped(e.real(0, l, s)) : e.real(0, l, s); },
                    [&](int l, int s) {
                        return swap ? swapped(e.imag(0, l, s)) : e.imag(0, l, s);
                    });
            }
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(events, 1u) << c.what;
        EXPECT_EQ(bad, 0) << c.what;
        if (!c.printed.empty()) {
            EXPECT_NE(out.find(c.printed), std::string::npos) << c.what << "\n"
                                                              << out.substr(0, 400);
        } else {
            // Foreign message types alone must not print anything about checksums.
            EXPECT_EQ(out.find("checksum"), std::string::npos) << c.what;
        }
        // The last packet of the image also has SPLIT, EOS and NEWPATH set.
        EXPECT_NE(out.find("RDS_DATA_SPLIT\nRDS_DATA_SEND_EOS\nRDS_DATA_SEND_NEWPATH\n"),
                  std::string::npos)
            << c.what;
    }
}

TEST(RDSModule, BrokenStreamsAreDroppedAndTheModuleReconnects) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"connection closed mid-message", {"--close-mid-message", "1"}},
        {"packet sizes wrapping in 32 bits", {"--oversize", "1", "--oversize-kind", "wrap"}},
        {"packet sizes above the block limit", {"--oversize", "1", "--oversize-kind", "huge"}},
    };
    const Expected e(2);
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        for (const char* a : {"--channels", "2", "--rate", "10", "--images", "2"})
            args.push_back(a);
        Rig rig(args, 2);
        // The first image proves the stream worked before the fault; its two events are collected
        // before waiting for the second.
        ASSERT_TRUE(rig.waitImages(1)) << c.what;
        ASSERT_TRUE(rig.collect(2)) << c.what;
        ASSERT_TRUE(rig.waitImages(2)) << c.what << ": no image after the fault\n" << rig.sim.out();
        // Exactly one reconnection: the broken stream is dropped and a new connection delivers the
        // second image.
        EXPECT_EQ(rig.module->connections(), 2) << c.what;
        ASSERT_TRUE(rig.collect(4)) << c.what;
        // Events 2 and 3 belong to the image received after reconnecting.
        for (int i = 2; i < 4; ++i) {
            const int ch = rig.collector.events[i].getAttribute<int>("channel");
            EXPECT_EQ(mismatches(
                          rig.collector.events[i], [&](int l, int s) { return e.real(ch, l, s); },
                          [&](int l, int s) { return e.imag(ch, l, s); }),
                      0)
                << c.what << ": image after reconnecting, channel " << ch;
        }
        EXPECT_EQ(rig.sim.out().find("unexpected"), std::string::npos) << c.what;
    }
}

TEST(RDSModule, ExtraLinesAreDroppedAndShortLinesZeroFilled) {
    {
        // 300 line positions for 2 channels: 44 positions too many.
        Rig rig({"--channels", "2", "--packets", "600", "--rate", "10", "--images", "1"}, 2);
        ASSERT_TRUE(rig.collect(2));
        // 600 packets against 2 channels times 256 lines = 512 slots leaves 88 dropped, 44 per
        // channel.
        EXPECT_EQ(rig.module->linesDropped(), 88);
        const Expected e(2);
        for (int c = 0; c < 2; ++c)
            EXPECT_EQ(mismatches(
                          rig.collector.events[c], [&](int l, int s) { return e.real(c, l, s); },
                          [&](int l, int s) { return e.imag(c, l, s); }),
                      0)
                << "channel " << c;
    }
    {
        // Raw parts of 10 bytes: two complete samples and one imaginary part.
        Rig rig({"--raw-bytes", "10", "--rate", "10", "--images", "1"}, 1);
        ASSERT_TRUE(rig.collect(1));
        const Expected e(1);
        // Each sample is 4 bytes, imaginary part first, so 10 bytes hold samples 0 and 1 whole
        // plus the imaginary part of sample 2.
        auto real = [&](int l, int s) { return s < 2 ? e.real(0, l, s) : int16_t(0); };
        auto imag = [&](int l, int s) { return s < 3 ? e.imag(0, l, s) : int16_t(0); };
        EXPECT_EQ(mismatches(rig.collector.events[0], real, imag), 0);
    }
}

TEST(RDSModule, CloseJoinsTheThreadPromptlyWhileTheServerIsIdle) {
    Rig rig({"--rate", "20", "--images", "1"}, 1);
    ASSERT_TRUE(rig.waitImages(1));
    ASSERT_TRUE(rig.module->threadRunning());
    // Run on another thread so that a close stuck in the read fails after 10 s instead of hanging
    // the test.
    auto closed = std::async(std::launch::async, [&] { rig.module->close(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "close waits for the 100 s read";
    EXPECT_FALSE(rig.module->threadRunning());
    // The simulator prints this once the module has closed its side.
    EXPECT_TRUE(rig.sim.waitForOut("connection closed", 5000));
}

TEST(RDSModule, ConfigurationDefaultsAndRefusals) {
    registerImageAttribute();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> attributes;
        bool initialised;
        int port, channels;
        bool validate;
    } cases[] = {
        {"all defaults", {}, true, 12345, 1, true},
        {"hexadecimal port", {{"port", "0x3039"}}, true, 12345, 1, true},
        {"port that is no number", {{"port", "abc"}}, true, 12345, 1, true},
        {"octal channels and trailing text", {{"channels", " 010 coils"}}, true, 12345, 8, true},
        {"validate FALSE keeps validation", {{"validate", "FALSE"}}, true, 12345, 1, true},
        {"validate false", {{"validate", "false"}}, true, 12345, 1, false},
        {"zero channels refused", {{"channels", "0"}}, false, 0, 1, true},
        {"negative channels refused", {{"channels", "-2"}}, false, 0, 1, true},
        {"absurd channel count refused", {{"channels", "100000"}}, false, 0, 1, true},
    };
    for (const Case& c : cases) {
        RDSModule module;
        StringTable config;
        config.put("host", "127.0.0.1");
        for (auto& [k, v] : c.attributes) config.put(k, v);
        // Captured so that the "ready to connect" message can be checked for each case.
        testing::internal::CaptureStdout();
        module.init(config, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(module.isInitialized() != 0, c.initialised) << c.what;
        EXPECT_EQ(module.getChannels(), c.channels) << c.what;
        EXPECT_EQ(module.getValidate(), c.validate) << c.what;
        if (c.initialised) {
            EXPECT_EQ(module.getAddress().get_port_number(), c.port) << c.what;
            EXPECT_NE(out.find("ready to connect"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(out.find("ready to connect"), std::string::npos)
                << c.what << ": refused, yet connecting";
        }
    }
}

TEST(RDSModule, NodesSinksAndAModuleWithoutSources) {
    Subprocess sim({kSim, "--rate", "20", "--images", "1"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0);
    RDSModule module;
    initModule(module, port);
    EXPECT_TRUE(sim.waitForOut("start command received", 5000))
        << "init connects and sends the start command";

    auto build = [&](const char* element, const char* number) {
        StringTable attributes;
        if (number) attributes.put("number", number);
        return std::unique_ptr<Node>(module.buildNode(element, attributes));
    };
    auto sink = build("RDSSink", "1");
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->isEventSource(), 1);
    // Numbers are compared as values, so 0x1 collides with sink 1.
    EXPECT_FALSE(build("RDSSink", "0x1")) << "duplicate sink number";
    EXPECT_FALSE(build("RDSSink", "x")) << "sink number that is no number";
    EXPECT_FALSE(build("RDSSource", nullptr)) << "source without a number";
    EXPECT_FALSE(build("rdssource", "2")) << "element names are case-sensitive";

    // Without any source no thread runs.
    module.start();
    EXPECT_FALSE(module.threadRunning());

    auto source = build("RDSSource", "1");
    // Sources and sinks are numbered separately.
    ASSERT_TRUE(source) << "a source may reuse a sink's number";
    EXPECT_EQ(source->isEventSource(), 1);
    EXPECT_FALSE(build("RDSSource", "1")) << "duplicate source number";

    // A sink swallows events.
    Event event;
    event.setAttribute("channel", 3);
    // The event must come out unchanged.
    sink->onEventGenerated(event, *source);
    EXPECT_EQ(event.getAttribute<int>("channel"), 3);
    // Closed explicitly: sink and source are declared after the module, so they are destroyed
    // before it.
    module.close();
}

TEST(RDSModule, ServerLogsOneEventPerChannelPerImage) {
    Subprocess sim({kSim, "--channels", "2", "--rate", "10", "--images", "3"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0);
    TempDir dir;
    dir.write("c.xml",
              "<TrackingServer><configuration>"
              "<RDSConfig host=\"127.0.0.1\" port=\"" +
                  std::to_string(port) +
                  "\" channels=\"2\"/>"
                  "</configuration>"
                  "<EventLogSink file=\"" +
                  dir.file("events.jsonl") +
                  "\" comment=\"scanner\">"
                  "<RDSSource number=\"1\"/></EventLogSink>"
                  "<RDSSink number=\"1\"/>"
                  "</TrackingServer>");
    Subprocess server({SERVER_BIN, dir.file("c.xml")});
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(readFile(dir.file("events.jsonl")));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };
    // Three images of two channels give six lines.
    ASSERT_TRUE(waitUntil(20000, [&] { return lines().size() >= 6; })) << server.err() << sim.out();
    ASSERT_TRUE(sim.waitForOut("sent image 3", 5000));
    // Gives the server time to log a seventh line if it wrongly would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more may come
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(10000), 0) << server.err();
    const std::vector<std::string> logged = lines();
    // Read after the server has exited, so no line is half written.
    ASSERT_EQ(logged.size(), 6u);
    for (std::size_t i = 0; i < logged.size(); ++i) {
        // Channels alternate 0, 1 in each image's pair of lines.
        EXPECT_NE(logged[i].find("\"channel\": " + std::to_string(i % 2)), std::string::npos)
            << logged[i];
        // Each line must describe real_data as a 256 x 256 image of 2-byte samples.
        EXPECT_NE(logged[i].find(
                      "\"real_data\": {\"type\": \"ZarUdidImage\", \"xsize\": 256, \"ysize\": 256, "
                      "\"bytesPerSample\": 2}"),
                  std::string::npos)
            << logged[i];
    }
    EXPECT_TRUE(sim.waitForOut("connection closed", 5000))
        << "the server did not close the connection";
}

TEST(RDSModule, AServerThatComesUpLaterIsReachedWithinSeconds) {
    // A free port, with nobody listening yet.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the system pick a free port, which getsockname then reports.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    ::close(fd);

    RDSModule module;
    initModule(module, port);
    // Nobody listens yet, so init has made no connection.
    EXPECT_EQ(module.connections(), 0);
    Collector collector;
    std::unique_ptr<Node> source(buildSource(module, 1, collector));
    // Declared after the source, so it is destroyed first and the module is closed before the
    // source is deleted.
    ModuleCloser closer{module};
    module.start();

    // The simulator is told to listen on the port the module was given.
    Subprocess sim({kSim, "--port", std::to_string(port), "--rate", "20", "--images", "1"});
    ASSERT_EQ(sim.waitForPort(), port);
    // The module must keep retrying and reach the simulator within ten seconds.
    EXPECT_TRUE(waitUntil(10000, [&] {
        module.publishEvents();
        return !collector.events.empty();
    })) << "no image after the server came up";
    // One connection: the first successful one, with no reconnection after it.
    EXPECT_EQ(module.connections(), 1);
}
