// Replaying event logs: the record parser, then the server binary recording the
// EndoScout and NDI simulators with EventLogSink and replaying the log into
// another EventLogSink.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "Collector.h"
#include "NdiSim.h"
#include "ReplayLineReader.h"
#include "ReplayModule.h"
#include "ReplayRecord.h"
#include "Subprocess.h"
#include "ot/Event.h"
#include "ot/EventLogSink.h"

using ot::ReplayRecord;

namespace {

// SERVER_BIN and BUILD_DIR are macros the build must define for this test.
const std::string kServer = SERVER_BIN;
const std::string kEndoScoutSim = std::string(BUILD_DIR) + "/endoscout-sim";

// Lines that do not parse are skipped without notice; an empty node keeps the records of every
// node.
std::vector<ReplayRecord> readRecords(const std::string& file, const std::string& node = "") {
    std::vector<ReplayRecord> records;
    std::istringstream lines(readFile(file));
    std::string error;
    for (std::string line; std::getline(lines, line);) {
        ReplayRecord r;
        if (ot::parseReplayRecord(line, r, error) && (node.empty() || r.node == node))
            records.push_back(r);
    }
    return records;
}

// Returns the first attribute with that name, or null.
const ReplayRecord::Attribute* findAttribute(const ReplayRecord& r, const std::string& name) {
    for (const auto& a : r.attributes)
        if (a.name == name) return &a;
    return nullptr;
}

// Compares position, orientation and confidence with exact equality, so a replay must reproduce
// the logged floats exactly; time and attributes are ignored.
bool samePose(const ReplayRecord& a, const ReplayRecord& b) {
    return std::equal(a.position, a.position + 3, b.position) &&
           std::equal(a.orientation, a.orientation + 4, b.orientation) &&
           a.confidence == b.confidence;
}

}  // namespace

// Round trip: a line written by EventLogSink::toJson must parse back into the same node, time,
// pose and typed attributes, including quotes, a backslash, a newline and UTF-8 inside strings.
TEST(ReplayRecord, ReadsWhatEventLogSinkWrites) {
    ot::Event e;
    e.setPosition({1.5f, -2.25f, 1e-7f});
    e.setOrientation({0.1f, 0.2f, 0.3f, 0.9f});
    e.getConfidence() = 0.5f;
    e.time() = 1797103262123.456;
    e.setAttribute<int>("channel", -3);
    e.setAttribute<float>("gain", 2.0f);
    e.setAttribute<double>("recordedTime", 1797103262100.125);
    e.setAttribute<std::string>("tool", "a\"b\\c\n\xc3\xa9");
    const std::string line = ot::EventLogSink::toJson(e, "probe \"1\"");
    ReplayRecord r;
    std::string error;
    ASSERT_TRUE(ot::parseReplayRecord(line, r, error)) << error << "\n" << line;
    EXPECT_EQ(r.node, "probe \"1\"");
    EXPECT_DOUBLE_EQ(r.time, 1797103262123.456);
    EXPECT_TRUE(std::equal(r.position, r.position + 3, e.getPosition().begin()));
    EXPECT_TRUE(std::equal(r.orientation, r.orientation + 4, e.getOrientation().begin()));
    EXPECT_EQ(r.confidence, 0.5f);
    // Attributes come back in the order they were set; float and double values both arrive in the
    // number field.
    ASSERT_EQ(r.attributes.size(), 4u);
    EXPECT_EQ(r.attributes[0].type, ReplayRecord::Type::Int);
    EXPECT_EQ(r.attributes[0].intValue, -3);
    EXPECT_EQ(r.attributes[1].type, ReplayRecord::Type::Float);
    EXPECT_EQ(r.attributes[1].number, 2.0);
    EXPECT_EQ(r.attributes[2].type, ReplayRecord::Type::Double);
    EXPECT_EQ(r.attributes[2].number, 1797103262100.125);
    EXPECT_EQ(r.attributes[3].type, ReplayRecord::Type::Text);
    EXPECT_EQ(r.attributes[3].text, "a\"b\\c\n\xc3\xa9");
}

TEST(ReplayRecord, ImagesAreLeftOutAndNullIsNotANumber) {
    // The image attribute is an object, and the unknown top-level key holds nested values; the
    // parser skips both. A null inside position parses as NaN.
    const std::string line =
        R"({"node": "mr", "time": 5.5, "position": [null, 0, 0], "orientation": [0, 0, 0, 1], )"
        R"("confidence": 1, "attributes": {"channel": 1, "image": {"type": "ZarUdidImage", "xsize": 256}, )"
        R"("name": "\u00e9\ud83d\ude00"}, "extra": [1, {"a": true}]})";
    ReplayRecord r;
    std::string error;
    ASSERT_TRUE(ot::parseReplayRecord(line, r, error)) << error;
    EXPECT_TRUE(std::isnan(r.position[0]));
    ASSERT_EQ(r.attributes.size(), 2u);
    EXPECT_EQ(r.attributes[0].name, "channel");
    EXPECT_EQ(r.attributes[1].text, "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(ReplayRecord, ANameGivenTwiceKeepsItsLastValue) {
    // An event holds one attribute per name: an int and then a text under one
    // name must not reach the event as two values of different types.
    const std::string line =
        R"({"node": "a", "time": 1, "position": [0, 0, 0], "orientation": [0, 0, 0, 1], "confidence": 1, )"
        R"("attributes": {"x": 1, "y": 2, "x": "text"}})";
    ReplayRecord r;
    std::string error;
    ASSERT_TRUE(ot::parseReplayRecord(line, r, error)) << error;
    // The repeated "x" leaves its first place: "y" comes first and "x" last, with the text value.
    ASSERT_EQ(r.attributes.size(), 2u);
    EXPECT_EQ(r.attributes[0].name, "y");
    EXPECT_EQ(r.attributes[1].name, "x");
    EXPECT_EQ(r.attributes[1].type, ReplayRecord::Type::Text);
}

TEST(ReplayRecord, RefusesLinesThatAreNoRecord) {
    const std::string pose =
        R"("position": [1, 2, 3], "orientation": [0, 0, 0, 1], "confidence": 1)";
    struct Case {
        const char* what;
        std::string line;
        const char* error;
    };
    const Case cases[] = {
        {"empty", "", "not a JSON object"},
        {"plain text", "hello", "not a JSON object"},
        {"cut off", R"({"node": "a", "time": 1, "position": [1, 2)", "needs 3 numbers"},
        {"no node", R"({"time": 1, )" + pose + "}", "no \"node\""},
        {"no time", R"({"node": "a", )" + pose + "}", "no \"time\""},
        {"time null", R"({"node": "a", "time": null, )" + pose + "}", "\"time\" is not a number"},
        {"node a number", R"({"node": 5, "time": 1, )" + pose + "}", "expected a string"},
        {"two numbers in position",
         R"({"node": "a", "time": 1, "position": [1, 2], "orientation": [0, 0, 0, 1], "confidence": 1})",
         "needs 3 numbers"},
        {"text after", R"({"node": "a", "time": 1, )" + pose + "} x", "text after the record"},
        {"bad escape", R"({"node": "a\q", "time": 1, )" + pose + "}", "bad escape"},
        {"lone surrogate", R"({"node": "\ud800", "time": 1, )" + pose + "}", "surrogate"},
        {"attributes not an object",
         R"({"node": "a", "time": 1, )" + pose + R"(, "attributes": 3})",
         "\"attributes\" is not an object"},
        {"nested too deeply",
         R"({"node": "a", "time": 1, )" + pose + R"(, "x": )" + std::string(100, '[') +
             std::string(100, ']') + "}",
         "nested too deeply"},
    };
    // Each line must be refused, and the error must contain the case's substring.
    for (const Case& c : cases) {
        ReplayRecord r;
        std::string error;
        EXPECT_FALSE(ot::parseReplayRecord(c.line, r, error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

namespace {

// One recording of both simulators, shared by the server tests: the EndoScout
// scope as "scope", the NDI tool as "needle", in one log.
class ReplayServer : public ::testing::Test {
protected:
    // Runs once for the suite. It starts both simulators and writes a config in which two
    // EventLogSinks share one log file under different comments. It waits for at least 40 scope
    // and 30 needle records, stops the server with SIGINT and keeps the parsed records. If an
    // ASSERT fails here, recorded_ stays null, which is why every test checks it first.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        Subprocess endoscout({kEndoScoutSim, "--rate", "60"});
        const int port = endoscout.waitForPort();
        ASSERT_GT(port, 0) << endoscout.err();
        NdiSim ndi({"--tool", "0A:TOOL-A", "--rate", "40"});
        const std::string log = dir_->file("recorded.jsonl");
        dir_->write("record.xml",
                    "<TrackingServer><configuration><EndoScoutConfig host=\"127.0.0.1\" port=\"" +
                        std::to_string(port) + "\"/><NDIConfig device=\"" + ndi.device() +
                        "\"/></configuration>\n<EventLogSink file=\"" + log +
                        "\" comment=\"scope\"><EndoScoutSource number=\"1\"/></EventLogSink>\n"
                        "<EventLogSink file=\"" +
                        log +
                        "\" comment=\"needle\"><AuroraSource toolID=\"TOOL-A\"/></EventLogSink>\n"
                        "</TrackingServer>\n");
        Subprocess server({kServer, dir_->file("record.xml")});
        ASSERT_TRUE(waitUntil(20000,
                              [&] {
                                  return readRecords(log, "scope").size() >= 40 &&
                                         readRecords(log, "needle").size() >= 30;
                              }))
            << server.out() << server.err();
        server.signal(SIGINT);
        // SIGINT is the normal stop, so the server must exit with status 0.
        ASSERT_EQ(server.wait(20000), 0) << server.err();
        // Kept on the heap and deleted in TearDownTestSuite, so it lives across all tests of the
        // suite.
        recorded_ = new std::vector<ReplayRecord>(readRecords(log));
    }
    static void TearDownTestSuite() {
        delete recorded_;
        delete dir_;
    }

    static std::string recording() { return dir_->file("recorded.jsonl"); }
    // Returns one node's records in file order.
    static std::vector<ReplayRecord> recorded(const std::string& node) {
        std::vector<ReplayRecord> some;
        for (const auto& r : *recorded_)
            if (r.node == node) some.push_back(r);
        return some;
    }

    // The server replaying `file` into "replayed.jsonl" of `dir`, one sink per node.
    static std::unique_ptr<Subprocess> replay(const TempDir& dir, const std::string& file,
                                              const std::string& options,
                                              const std::vector<std::string>& nodes) {
        // Builds a config whose ReplayConfig names the log and extra options. One EventLogSink per
        // node all write to the same replayed.jsonl, each fed by a ReplaySource for that node. The
        // returned server is already started.
        std::string xml = "<TrackingServer>\n<configuration><ReplayConfig file=\"" + file + "\" " +
                          options + "/></configuration>\n";
        for (const auto& n : nodes)
            xml += "<EventLogSink file=\"" + dir.file("replayed.jsonl") + "\" comment=\"" + n +
                   "\"><ReplaySource node=\"" + n + "\"/></EventLogSink>\n";
        dir.write("replay.xml", xml + "</TrackingServer>\n");
        return std::make_unique<Subprocess>(
            std::vector<std::string>{kServer, dir.file("replay.xml")});
    }

    static TempDir* dir_;
    static std::vector<ReplayRecord>* recorded_;
};

TempDir* ReplayServer::dir_ = nullptr;
std::vector<ReplayRecord>* ReplayServer::recorded_ = nullptr;

}  // namespace

TEST_F(ReplayServer, SamePosesInOrderWithTheRecordedGapsDividedBySpeed) {
    ASSERT_NE(recorded_, nullptr);
    for (double speed : {1.0, 2.0}) {
        SCOPED_TRACE("speed " + std::to_string(speed));
        TempDir dir;
        auto server = replay(dir, recording(), "speed=\"" + std::to_string(speed) + "\"",
                             {"scope", "needle"});
        // "replay of" on stdout marks the end of playback.
        ASSERT_TRUE(server->waitForOut("replay of", 30000)) << server->out() << server->err();
        // The playback has ended; the server keeps running until told to stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(server->running());
        server->signal(SIGINT);
        ASSERT_EQ(server->wait(20000), 0) << server->err();

        std::vector<ReplayRecord> replayed = readRecords(dir.file("replayed.jsonl"));
        ASSERT_EQ(replayed.size(), recorded_->size());
        for (const std::string node : {"scope", "needle"}) {
            const auto in = recorded(node);
            const auto out = readRecords(dir.file("replayed.jsonl"), node);
            ASSERT_EQ(out.size(), in.size()) << node;
            for (std::size_t i = 0; i < in.size(); ++i) {
                ASSERT_TRUE(samePose(in[i], out[i])) << node << " event " << i;
                // recordedTime carries each event's original time, which must match within 0.0005
                // ms.
                const auto* t = findAttribute(out[i], "recordedTime");
                ASSERT_NE(t, nullptr);
                EXPECT_NEAR(t->number, in[i].time, 0.0005) << node << " event " << i;
            }
        }
        // Every replayed event against its recorded time, over both nodes, from
        // the first recorded one on.
        auto recordedTime = [](const ReplayRecord& r) {
            return findAttribute(r, "recordedTime")->number;
        };
        // Sorted by recorded time across both nodes, so the first element is the earliest recorded
        // event.
        std::sort(replayed.begin(), replayed.end(),
                  [&](const auto& a, const auto& b) { return recordedTime(a) < recordedTime(b); });
        std::vector<double> errors;
        for (const auto& r : replayed) {
            // The expected replay gap is the recorded gap divided by speed. For example, two
            // events recorded 100 ms apart at speed 2 must arrive 50 ms apart. The error is the
            // difference in ms.
            const double expected = (recordedTime(r) - recordedTime(replayed.front())) / speed;
            errors.push_back(std::abs((r.time - replayed.front().time) - expected));
        }
        // A busy machine may wake a thread late now and then; the bulk of the
        // events shows the timing (at a wrong speed they would be off by
        // hundreds of milliseconds).
        std::sort(errors.begin(), errors.end());
        EXPECT_LT(errors[errors.size() / 2], 3.0) << "median error in ms";
        EXPECT_LT(errors[errors.size() * 3 / 4], 10.0) << "third quartile of the errors in ms";
    }
}

TEST_F(ReplayServer, LoopStartsAgainAtTheEnd) {
    ASSERT_NE(recorded_, nullptr);
    TempDir dir;
    const auto in = recorded("scope");
    // At speed 8 with loop on, the test waits for two full passes plus 3 more events.
    auto server = replay(dir, recording(), "speed=\"8\" loop=\"true\"", {"scope"});
    ASSERT_TRUE(waitUntil(
        30000, [&] { return readRecords(dir.file("replayed.jsonl")).size() >= 2 * in.size() + 3; }))
        << server->out() << server->err();
    server->signal(SIGINT);
    ASSERT_EQ(server->wait(20000), 0) << server->err();
    const auto out = readRecords(dir.file("replayed.jsonl"));
    EXPECT_EQ(server->out().find("replay of"), std::string::npos) << "a loop does not end";
    // Event i must repeat recorded event i % n, so the poses run through the recording again in
    // the same order.
    for (std::size_t i = 0; i < 2 * in.size() + 3; ++i)
        ASSERT_TRUE(samePose(in[i % in.size()], out[i])) << "event " << i;
    // The second pass does not start before the first one has ended.
    EXPECT_GT(out[in.size()].time, out[in.size() - 1].time);
}

TEST_F(ReplayServer, BadLinesAreReportedAndSkipped) {
    ASSERT_NE(recorded_, nullptr);
    TempDir dir;
    const auto in = recorded("scope");
    std::ifstream lines(recording());
    std::ostringstream damaged;
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
        damaged << line << "\n";
        if (n == 2) damaged << "not a record\n";                         // line 3
        if (n == 4) damaged << line.substr(0, line.size() / 2) << "\n";  // line 6
        if (n == 5) damaged << std::string(ot::ReplayLineReader::kMaxLine + 10, 'x') << "\n";
    }
    dir.write("damaged.jsonl", damaged.str());
    auto server = replay(dir, dir.file("damaged.jsonl"), "speed=\"4\"", {"scope", "needle"});
    ASSERT_TRUE(server->waitForOut("replay of", 30000)) << server->out() << server->err();
    server->signal(SIGINT);
    ASSERT_EQ(server->wait(20000), 0) << server->err();
    const std::string err = server->err();
    for (int n : {3, 6, 8})
        EXPECT_NE(err.find("damaged.jsonl:" + std::to_string(n) + ": not a valid record, skipped"),
                  std::string::npos)
            << "line " << n << ":\n"
            << err;
    // Every original record is still replayed; only the three bad lines are left out.
    EXPECT_EQ(readRecords(dir.file("replayed.jsonl")).size(), recorded_->size());
}

TEST(ReplayConfiguration, MistakesAreConfigurationErrorsWithTheirLine) {
    TempDir dir;
    dir.write(
        "log.jsonl",
        R"({"node": "scope", "time": 1, "position": [0, 0, 0], "orientation": [0, 0, 0, 1], "confidence": 1})"
        "\n");
    // The server must exit with status 1 and print "error: " followed by the config path, line
    // number and message.
    struct Case {
        const char* what;
        std::string xml;
        std::string error;  // after "error: <dir>/"
    };
    const std::string config =
        "<TrackingServer>\n<configuration><ReplayConfig file=\"" + dir.file("log.jsonl") + "\"";
    const Case cases[] = {
        {"unknown node",
         config + "/></configuration>\n<ConsoleSink>\n<ReplaySource "
                  "node=\"needle\"/>\n</ConsoleSink>\n</TrackingServer>\n",
         "c.xml:4: element 'ReplaySource' was not built"},
        {"no ReplayConfig", "<TrackingServer>\n<ReplaySource node=\"scope\"/>\n</TrackingServer>\n",
         "c.xml:2: element 'ReplaySource' was not built"},
        {"speed 0", config + " speed=\"0\"/></configuration>\n</TrackingServer>\n",
         "c.xml:2: ReplayConfig speed=\"0\" refused"},
        {"speed not a number", config + " speed=\"fast\"/></configuration>\n</TrackingServer>\n",
         "c.xml:2: ReplayConfig speed=\"fast\" refused"},
        {"two ReplayConfig",
         config + "/>\n<ReplayConfig file=\"" + dir.file("log.jsonl") +
             "\"/></configuration>\n</TrackingServer>\n",
         "c.xml:3: only one ReplayConfig"},
        {"missing file",
         "<TrackingServer>\n<configuration>\n<ReplayConfig file=\"" + dir.file("none.jsonl") +
             "\"/></configuration>\n</TrackingServer>\n",
         "c.xml:3: ReplayConfig cannot read"},
    };
    for (const Case& c : cases) {
        dir.write("c.xml", c.xml);
        Subprocess p({kServer, dir.file("c.xml")});
        EXPECT_EQ(p.wait(10000), 1) << c.what;
        EXPECT_NE(p.err().find("error: " + dir.file(c.error)), std::string::npos) << c.what << ":\n"
                                                                                  << p.err();
    }
}

// At a speed that makes every record due at once, the reader stays a bounded
// number of events ahead of the main loop instead of queueing the whole file,
// and every record still comes, in order.
TEST(ReplayBound, TheReaderWaitsForTheMainLoop) {
    // 3000 records 1 ms apart; at speed 1e9 all of them are due at once.
    constexpr int kRecords = 3000;
    TempDir dir;
    std::string log;
    for (int i = 0; i < kRecords; ++i) {
        ot::Event e;
        e.setPosition({0.0f, 0.0f, static_cast<float>(i)});
        e.time() = 1797103262000.0 + i;
        log += ot::EventLogSink::toJson(e, "a") + "\n";
    }
    dir.write("log.jsonl", log);
    ot::ReplayModule module;
    ot::StringTable config;
    config.put("file", dir.file("log.jsonl"));
    config.put("speed", "1e9");
    // The module is driven directly in this process, without the server.
    module.init(config, nullptr);
    ot::StringTable attributes;
    attributes.put("node", "a");
    std::unique_ptr<ot::Node> source(module.buildNode("ReplaySource", attributes));
    ASSERT_NE(source, nullptr);
    Collector collector;
    source->addObserver(&collector);
    module.start();
    ASSERT_TRUE(
        waitUntil(10000, [&] { return module.recordsPlayed() >= ot::ReplayModule::kMaxPending; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After another 200 ms it is still exactly kMaxPending, so the reader waited instead of
    // reading on.
    EXPECT_EQ(module.recordsPlayed(), ot::ReplayModule::kMaxPending) << "the reader did not wait";
    ASSERT_TRUE(waitUntil(20000,
                          [&] {
                              // Each poll publishes pending events to the collector on this
                              // thread. The reader must never be more than kMaxPending records
                              // ahead of what was delivered.
                              module.publishEvents();
                              EXPECT_LE(module.recordsPlayed() -
                                            static_cast<long long>(collector.events.size()),
                                        ot::ReplayModule::kMaxPending);
                              return collector.events.size() >= kRecords && module.finished();
                          }))
        << collector.events.size() << " events";
    module.close();
    ASSERT_EQ(collector.events.size(), static_cast<std::size_t>(kRecords));
    // The z coordinate was set to the record's index, so it proves all records arrived in order.
    for (int i = 0; i < kRecords; ++i)
        ASSERT_EQ(collector.events[i].getPosition()[2], static_cast<float>(i)) << "event " << i;
}
