#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Collector.h"
#include "Image.h"
#include "RDSModule.h"
#include "ReplayRecord.h"
#include "Subprocess.h"

using namespace ot;

namespace {

const std::string kRdsSim = std::string(BUILD_DIR) + "/rds-sim";
const std::string kEndoScoutSim = std::string(BUILD_DIR) + "/endoscout-sim";

struct ModuleCloser {
    RDSModule& module;
    ~ModuleCloser() { module.close(); }
};

void initModule(RDSModule& module, int port) {
    registerImageAttribute();
    StringTable config;
    config.put("host", "127.0.0.1");
    config.put("port", std::to_string(port));
    module.init(config, nullptr);
}

Node* build(RDSModule& module, const char* element) {
    StringTable attributes;
    attributes.put("number", "1");
    return module.buildNode(element, attributes);
}

std::vector<ReplayRecord> readLog(const std::string& path, const std::string& node) {
    std::vector<ReplayRecord> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        ReplayRecord r;
        std::string error;
        if (parseReplayRecord(line, r, error) && r.node == node) out.push_back(r);
    }
    return out;
}

const ReplayRecord::Attribute* attribute(const ReplayRecord& r, const std::string& name) {
    for (const ReplayRecord::Attribute& a : r.attributes)
        if (a.name == name) return &a;
    return nullptr;
}

// An RDSModule against rds-sim run with `simArgs`: its source observed by a
// collector, its sink observing a tracker node the test drives.
struct LatchRig {
    Subprocess sim;
    RDSModule module;
    Collector collector;
    std::unique_ptr<Node> source, sink;
    Node tracker;

    explicit LatchRig(std::vector<std::string> simArgs) : sim(withSim(std::move(simArgs))) {
        const int port = sim.waitForPort();
        if (port <= 0) return;
        initModule(module, port);
        source.reset(build(module, "RDSSource"));
        sink.reset(build(module, "RDSSink"));
        if (!ready()) return;
        source->addObserver(&collector);
        tracker.addObserver(sink.get());
    }
    ~LatchRig() { module.close(); }
    bool ready() const { return source && sink; }
    void track(float x, float confidence = 1) {
        Event e;
        e.setPosition({x, 0, 0});
        e.setOrientation({0, 0, 1, 0});
        e.getConfidence() = confidence;
        tracker.updateObservers(e);
    }
    bool waitForImages(std::size_t n) {
        return waitUntil(10000, [&] {
            module.publishEvents();
            return collector.events.size() >= n;
        });
    }

private:
    static std::vector<std::string> withSim(std::vector<std::string> args) {
        args.insert(args.begin(), kRdsSim);
        return args;
    }
};

}  // namespace

TEST(RDSReference, EachImageTakesTheFirstValidPoseAfterTheImageBefore) {
    LatchRig rig({"--rate", "2", "--images", "3"});
    ASSERT_TRUE(rig.ready());
    auto track = [&](float x, float confidence) { rig.track(x, confidence); };
    auto waitForImages = [&](std::size_t n) { return rig.waitForImages(n); };
    RDSModule& module = rig.module;
    const Collector& collector = rig.collector;

    track(5, 0);  // out of view: no pose
    track(1, 1);
    track(2, 1);  // one pose per image
    module.start();
    ASSERT_TRUE(waitForImages(1));
    track(3, 1);  // the image end opened the latch again
    track(4, 1);
    ASSERT_TRUE(waitForImages(2));
    // No valid pose while the third image is acquired.
    track(6, 0);
    ASSERT_TRUE(waitForImages(3));

    struct Expected {
        float x, qz, qw, poseValid;
    } expected[] = {{1, 1, 0, 1}, {3, 1, 0, 1}, {0, 0, 1, 0}};
    for (int i = 0; i < 3; ++i) {
        const Event& e = collector.events[static_cast<std::size_t>(i)];
        EXPECT_EQ(e.getPosition()[0], expected[i].x) << "image " << i + 1;
        EXPECT_EQ(e.getOrientation()[2], expected[i].qz) << "image " << i + 1;
        EXPECT_EQ(e.getOrientation()[3], expected[i].qw) << "image " << i + 1;
        ASSERT_TRUE(e.hasAttribute("poseValid")) << "image " << i + 1;
        EXPECT_EQ(e.getAttribute<float>("poseValid"), expected[i].poseValid) << "image " << i + 1;
    }
}

// The scanner pauses (between series, say): a pose latched more than a second
// before gives way to the next one, so that the image is placed where the tool
// was lately, not where it was when the pause began.
TEST(RDSReference, AnOldLatchedPoseGivesWayToANewerOne) {
    // The first image at once, the second 4 s later.
    LatchRig rig({"--rate", "0.25", "--images", "2"});
    ASSERT_TRUE(rig.ready());
    auto track = [&](float x) { rig.track(x); };
    auto waitForImages = [&](std::size_t n) { return rig.waitForImages(n); };
    const Collector& collector = rig.collector;
    rig.module.start();
    ASSERT_TRUE(waitForImages(1));
    track(7);
    track(8);  // the first one holds while it is new
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    track(9);
    track(10);
    ASSERT_TRUE(waitForImages(2));
    EXPECT_EQ(collector.events[1].getPosition()[0], 9);
    EXPECT_EQ(collector.events[1].getAttribute<float>("poseValid"), 1);
}

TEST(RDSReference, WithoutASinkImagesHaveNoPoseValidity) {
    Subprocess sim({kRdsSim, "--rate", "5", "--images", "1"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0);
    RDSModule module;
    initModule(module, port);
    Collector collector;
    std::unique_ptr<Node> source(build(module, "RDSSource"));
    source->addObserver(&collector);
    ModuleCloser closer{module};
    module.start();
    ASSERT_TRUE(waitUntil(10000, [&] {
        module.publishEvents();
        return !collector.events.empty();
    }));
    EXPECT_FALSE(collector.events[0].hasAttribute("poseValid"));
}

// The server with both simulators: the EndoScout answers 40 times a second for
// about a second, then falls silent; the scanner sends two images a second.
TEST(RDSReference, ImagesArePlacedByAPoseSentWhileTheyWereAcquired) {
    TempDir dir;
    Subprocess endoscout(
        {kEndoScoutSim, "--rate", "40", "--silent-after", "40", "--log", dir.file("scout.log")});
    const int scoutPort = endoscout.waitForPort();
    ASSERT_GT(scoutPort, 0);
    Subprocess rds({kRdsSim, "--rate", "2", "--images", "7"});
    const int rdsPort = rds.waitForPort();
    ASSERT_GT(rdsPort, 0);
    dir.write("c.xml",
              "<TrackingServer><configuration>"
              "<EndoScoutConfig host=\"127.0.0.1\" port=\"" +
                  std::to_string(scoutPort) +
                  "\"/>"
                  "<RDSConfig host=\"127.0.0.1\" port=\"" +
                  std::to_string(rdsPort) +
                  "\" channels=\"1\"/>"
                  "</configuration>"
                  "<RDSSink number=\"1\"><EndoScoutSource number=\"1\"/></RDSSink>"
                  "<EventLogSink file=\"" +
                  dir.file("raw.jsonl") +
                  "\" comment=\"raw\"><RDSSource id=\"raw\" number=\"1\"/></EventLogSink>"
                  "<EventLogSink file=\"" +
                  dir.file("images.jsonl") +
                  "\" comment=\"image\">"
                  "<RDSRecon channels=\"1\" lineorder=\"out_in\"><Ref id=\"raw\"/></RDSRecon>"
                  "</EventLogSink>"
                  "</TrackingServer>");
    Subprocess server({SERVER_BIN, dir.file("c.xml")});
    ASSERT_TRUE(rds.waitForOut("sent image 7", 20000)) << server.err();
    // On a loaded machine two image ends may fall between two main-loop passes
    // (published once) and the reconstruction may drop an image; the checks
    // below hold for whatever was published.
    waitUntil(20000, [&] {
        return readLog(dir.file("raw.jsonl"), "raw").size() >= 7 &&
               readLog(dir.file("images.jsonl"), "image").size() >= 7;
    });
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(10000), 0) << server.err();

    // The simulator's log: "seq send_ms x y z valid"; z of record k is k.
    std::map<long, double> sentMs;
    double lastSentMs = 0;
    {
        std::istringstream in(readFile(dir.file("scout.log")));
        for (std::string line; std::getline(in, line);) {
            long seq;
            double ms, x, y, z;
            int valid;
            if (std::sscanf(line.c_str(), "%ld %lf %lf %lf %lf %d", &seq, &ms, &x, &y, &z,
                            &valid) == 6) {
                sentMs[seq] = ms;
                lastSentMs = std::max(lastSentMs, ms);
            }
        }
    }
    ASSERT_GE(sentMs.size(), 40u);

    const std::vector<ReplayRecord> raw = readLog(dir.file("raw.jsonl"), "raw");
    const std::vector<ReplayRecord> images = readLog(dir.file("images.jsonl"), "image");
    ASSERT_GE(raw.size(), 5u) << server.err();
    ASSERT_GE(images.size(), 3u) << server.err();
    // Every reconstructed image carries the pose and validity of a raw image.
    for (const ReplayRecord& image : images) {
        const ReplayRecord::Attribute* imageValid = attribute(image, "poseValid");
        ASSERT_TRUE(imageValid) << "a reconstructed image without poseValid";
        bool found = false;
        for (const ReplayRecord& r : raw) {
            const ReplayRecord::Attribute* valid = attribute(r, "poseValid");
            found =
                found || (valid && valid->number == imageValid->number &&
                          r.position[0] == image.position[0] && r.position[2] == image.position[2]);
        }
        EXPECT_TRUE(found) << "image at z " << image.position[2] << ", poseValid "
                           << imageValid->number << ": no raw image has that pose";
    }
    int placed = 0, unplaced = 0;
    long previousSeq = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const ReplayRecord& r = raw[i];
        const ReplayRecord::Attribute* valid = attribute(r, "poseValid");
        ASSERT_TRUE(valid) << "image " << i + 1;
        if (valid->number == 1) {
            ++placed;
            const long seq = static_cast<long>(r.position[2]);
            ASSERT_TRUE(sentMs.count(seq)) << "image " << i + 1 << ": z " << r.position[2]
                                           << " is no record the simulator sent";
            EXPECT_GT(seq, previousSeq) << "image " << i + 1 << ": a pose of an earlier image";
            previousSeq = seq;
            // Sent before the image was published, and not before the previous
            // image ended (allowing main-loop passes and poll cycles; a pose
            // of the image before would be about 500 ms older).
            EXPECT_LE(sentMs[seq], r.time) << "image " << i + 1;
            if (i > 0) {
                EXPECT_GT(sentMs[seq], raw[i - 1].time - 300) << "image " << i + 1;
            }
        } else {
            ++unplaced;
            EXPECT_EQ(r.position[0], 0.0f);
            EXPECT_EQ(r.position[2], 0.0f);
            EXPECT_EQ(r.orientation[3], 1.0f);
            // Only once the simulator had fallen silent.
            if (i > 0) {
                EXPECT_GT(raw[i - 1].time, lastSentMs - 150) << "image " << i + 1;
            }
        }
    }
    EXPECT_GE(placed, 1);
    EXPECT_GE(unplaced, 2);
}
