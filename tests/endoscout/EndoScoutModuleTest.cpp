/*
 * Tests the EndoScout client, from record parsing up to a whole server. Most cases run an
 * EndoScoutModule against the endoscout-sim subprocess over TCP on the loopback address; one runs
 * the server binary, and one drives the module through a Context graph. Rig wires the usual path:
 * the simulator starts and reports its port, the module is initialised with that host and port,
 * sources are built and observed by a Collector, and only then is the module started. The tests
 * call publishEvents themselves, so events reach the Collector only inside those calls, and they
 * read the simulator's log to see what was really sent.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <future>
#include <iostream>
#include <sstream>

#include "Collector.h"
#include "EndoScoutModule.h"
#include "EndoScoutRecord.h"
#include "Subprocess.h"
#include "ot/Context.h"
#include "ot/RunControl.h"

using namespace ot;

namespace {

const std::string kSim = std::string(BUILD_DIR) + "/endoscout-sim";

// The simulator's log: one line per record sent ("seq send_ms x y z valid").
int recordsSent(const std::string& log) {
    // Counts lines, so an empty log gives 0; only the number of records sent matters here, not
    // their content.
    std::istringstream in(readFile(log));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

// A module connected to a simulator started with `simArgs`, with sources of the given numbers.
struct Rig {
    // Declared before sim, so the directory exists when the constructor names sim.log inside it.
    TempDir dir;
    Subprocess sim;
    EndoScoutModule module;
    Collector collector;
    std::vector<EndoScoutSource*> sources;

    // Throws when the simulator reports no port, before the module is touched. Sources are built
    // after init and before start, and each built node is taken as an EndoScoutSource.
    Rig(std::vector<std::string> simArgs, std::vector<int> numbers)
        : sim(args(simArgs, dir.file("sim.log"))) {
        int port = sim.waitForPort();
        if (port <= 0) throw std::runtime_error("simulator did not start: " + sim.err());
        StringTable config;
        config.put("host", "127.0.0.1");
        config.put("port", std::to_string(port));
        module.init(config, nullptr);
        for (int n : numbers) {
            StringTable attributes;
            attributes.put("number", std::to_string(n));
            auto* s = static_cast<EndoScoutSource*>(module.buildNode("EndoScoutSource", attributes));
            s->addObserver(&collector);
            sources.push_back(s);
        }
        // Started last, once every source exists; with no sources the module starts no thread, as
        // WithoutSourcesNoThreadAndNoRequest checks.
        module.start();
    }
    // Closes the module before deleting the sources, so its thread has stopped before the nodes it
    // stores poses into go away. The Rig owns the sources because buildNode hands them to the
    // caller.
    ~Rig() {
        module.close();
        for (auto* s : sources) delete s;
    }
    // For {"--sensor", "7"} the simulator runs as kSim --sensor 7 --log <dir>/sim.log.
    static std::vector<std::string> args(std::vector<std::string> a, const std::string& log) {
        a.insert(a.begin(), kSim);
        a.push_back("--log");
        a.push_back(log);
        return a;
    }
    // Publishes until `count` events arrived; false after the deadline.
    bool collect(size_t count, int timeoutMs = 10000) {
        return waitUntil(timeoutMs, [&] {
            module.publishEvents();
            return collector.events.size() >= count;
        });
    }
    // The module's thread writes the source's event, so the read is taken under the module lock. A
    // z of 0 means no record has been stored yet, since the simulator numbers records from 1.
    float storedZ(int i) {
        module.lock();
        float z = sources[i]->event.getPosition()[2];
        module.unlock();
        return z;
    }
};

}  // namespace

// A block parses only when it starts with DATA, carries the sensor, three position values, four
// orientation values and an integer, and ends in 0000. A header, a block one value short and an
// empty block are refused.
TEST(EndoScoutRecord, ParsesDataRecordsOnly) {
    struct Case {
        const char* what;
        std::string block;
        bool ok;
    } cases[] = {
        {"full record", "DATA7 1.5 -2 3e1 0.1 0.2 0.3 0.9 42 0000", true},
        {"eight values", "DATA7 1.5 -2 3 0.1 0.2 0.3 0.9", false},
        {"header block", "#EndoScout     ", false},
        {"empty", "", false},
        {"text after a zero byte is not read", std::string("DATA1 1 2 3 4 5 6\0 7 8 0000", 27), false},
    };
    // Each case parses into a fresh record and names itself on failure. The zero-byte case keeps
    // all 27 bytes, past the zero, yet parse sees only DATA1 and six values.
    for (const Case& c : cases) {
        EndoScoutRecord r;
        EXPECT_EQ(EndoScoutRecord::parse(c.block.data(), c.block.size(), r), c.ok) << c.what;
    }
    EndoScoutRecord r;
    std::string block = "DATA7 1.5 -2 3e1 0.1 0.2 0.3 0.9 42 0000";
    ASSERT_TRUE(EndoScoutRecord::parse(block.data(), block.size(), r));
    // The first number is the sensor, the next three the position (3e1 gives z = 30) and the last
    // four the orientation, whose fourth element is 0.9.
    EXPECT_EQ(r.sensor, 7);
    EXPECT_FLOAT_EQ(r.position[2], 30.0f);
    EXPECT_FLOAT_EQ(r.orientation[3], 0.9f);
    EXPECT_TRUE(EndoScoutRecord::isHeader("#", 1));
}

// The simulator tags its records sensor 7, yet source number 1 receives them, so the record's
// sensor field does not choose the source.
TEST(EndoScoutModule, PosesStreamAfterTheHeaderBlock) {
    Rig rig({"--sensor", "7"}, {1});
    ASSERT_TRUE(rig.collect(3)) << rig.sim.err();
    rig.module.close();
    EXPECT_FALSE(rig.module.threadRunning());
    float lastZ = 0;
    for (const Event& e : rig.collector.events) {
        // z counts the records; x and y run on a circle of radius 50.
        EXPECT_GT(e.getPosition()[2], lastZ);
        EXPECT_EQ(e.getPosition()[2], std::floor(e.getPosition()[2]));
        EXPECT_NEAR(std::hypot(e.getPosition()[0], e.getPosition()[1]), 50.0, 0.01);
        EXPECT_GT(e.time(), 0);
        lastZ = e.getPosition()[2];
    }
}

// With the simulator sending sensor 1 records, a source numbered 2 never gets a pose: nothing is
// published and its stored z stays 0.
TEST(EndoScoutModule, OnlySourceOneReceivesRecords) {
    Rig rig({"--sensor", "1"}, {2});
    // Waits on the simulator's log rather than on events, since no event is expected; five records
    // sent give the module time to have stored one.
    ASSERT_TRUE(waitUntil(10000, [&] { return recordsSent(rig.dir.file("sim.log")) >= 5; }));
    rig.module.publishEvents();
    EXPECT_TRUE(rig.collector.events.empty());
    EXPECT_EQ(rig.storedZ(0), 0.0f);
}

// Every second record is malformed, so records 2, 4 and so on are dropped. z = 1 is published, z =
// 2 is not, z = 3 is, and every event's z is odd.
TEST(EndoScoutModule, MalformedRecordsAreIgnored) {
    Rig rig({"--malformed-every", "2"}, {1});
    ASSERT_TRUE(rig.collect(5));
    for (const Event& e : rig.collector.events)
        EXPECT_EQ(static_cast<int>(e.getPosition()[2]) % 2, 1) << "z " << e.getPosition()[2];
}

// The simulator answers three records, then stays silent on the open connection. Once z = 3 is
// stored, two publishes yield a single event with z = 3: poses 1 and 2 were replaced before any
// publish, and a pose already published is not sent again.
TEST(EndoScoutModule, OnlyTheNewestPoseIsPublished) {
    Rig rig({"--silent-after", "3"}, {1});
    ASSERT_TRUE(waitUntil(10000, [&] { return rig.storedZ(0) == 3.0f; }));
    rig.module.publishEvents();
    rig.module.publishEvents();
    ASSERT_EQ(rig.collector.events.size(), 1u);
    EXPECT_EQ(rig.collector.events[0].getPosition()[2], 3.0f);
}

// The simulator closes after two records and its numbering goes on across connections, so a stored
// z of 4 can only come from a record read after reconnecting.
TEST(EndoScoutModule, ReconnectsWhenTheTrackerClosesTheConnection) {
    Rig rig({"--close-after", "2"}, {1});
    ASSERT_TRUE(waitUntil(15000, [&] { return rig.storedZ(0) >= 4.0f; }))
        << "no record after the reconnection; simulator said:\n" << rig.sim.err();
}

// With no sources, start runs no thread and no request reaches the simulator; its log is still
// empty 200 ms later.
TEST(EndoScoutModule, WithoutSourcesNoThreadAndNoRequest) {
    Rig rig({}, {});
    EXPECT_FALSE(rig.module.threadRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recordsSent(rig.dir.file("sim.log")), 0);
}

// buildNode works on a module that was never initialised. "0x1" reads as number 1, so asking again
// for it is a duplicate and gives nullptr. So do a number that does not scan and a name in the
// wrong case, which leaves one registered source.
TEST(EndoScoutModule, BuildNodeRefusesDuplicateAndMissingNumbers) {
    EndoScoutModule module;
    StringTable one, bad, other;
    one.put("number", "0x1");
    bad.put("number", "one");
    std::unique_ptr<Node> first(module.buildNode("EndoScoutSource", one));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(module.buildNode("EndoScoutSource", one), nullptr);
    EXPECT_EQ(module.buildNode("EndoScoutSource", bad), nullptr);
    EXPECT_EQ(module.buildNode("EndoscoutSource", one), nullptr) << "names are case-sensitive";
    EXPECT_EQ(module.getSources().size(), 1u);
}

// Nothing listens on port 1, so the thread keeps failing to connect; 1.5 s puts it in that state
// before close must end it.
TEST(EndoScoutModule, CloseReturnsPromptlyWhenTheTrackerIsUnreachable) {
    EndoScoutModule module;
    StringTable config;
    config.put("host", "127.0.0.1");
    config.put("port", "1");  // nothing listens there
    module.init(config, nullptr);
    StringTable attributes;
    attributes.put("number", "1");
    std::unique_ptr<Node> source(module.buildNode("EndoScoutSource", attributes));
    module.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto t0 = std::chrono::steady_clock::now();
    module.close();
    EXPECT_FALSE(module.threadRunning());
    // Generous bound: the thread checks the stop flag at least once a second.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Runs the server binary on an XML configuration. The EventLogSink's comment becomes the "node"
// field of each JSON line, so a "scope" line shows a pose went from the source to the log.
TEST(EndoScoutServer, StreamsToAnEventLogAndStopsCleanlyOnSigint) {
    TempDir dir;
    Subprocess sim({kSim, "--rate", "200"});
    int port = sim.waitForPort();
    ASSERT_GT(port, 0);
    dir.write("c.xml", "<TrackingServer><configuration><EndoScoutConfig host=\"127.0.0.1\" port=\"" +
                           std::to_string(port) +
                           "\"/></configuration>\n<EventLogSink file=\"" + dir.file("events.jsonl") +
                           "\" comment=\"scope\"><EndoScoutSource number=\"1\"/></EventLogSink>"
                           "</TrackingServer>");
    Subprocess server({SERVER_BIN, dir.file("c.xml")});
    ASSERT_TRUE(waitUntil(10000, [&] {
        return readFile(dir.file("events.jsonl")).find("\"node\": \"scope\"") != std::string::npos;
    })) << server.err();
    // SIGINT must end the server with status 0 and close its tracker connection, which the
    // simulator reports on standard error as client gone.
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(10000), 0) << server.err();
    EXPECT_TRUE(sim.waitForErr("client gone", 5000)) << "the connection was not closed";
}

// A node that throws on every event, observing the EndoScout source before
// the others: the source's other observers still get every record it
// publishes, the tracker keeps streaming and the run goes on.
TEST(EndoScoutModule, ANodeThatThrowsDoesNotStopTheSourceOrItsOtherObservers) {
    Subprocess sim({kSim, "--rate", "100"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0);
    struct Thrower : Node {
        std::atomic<int> calls{0};  // read by the test while the main loop runs
        void onEventGenerated(Event&, Node&) override {
            ++calls;
            throw std::runtime_error("cannot handle this pose");
        }
    };
    // Keeps the nodes it builds so the test can reach the Thrower and the Keeper's Collector after
    // parsing; other names are left to the module's factory.
    struct Factory : NodeFactory {
        Thrower* thrower = nullptr;
        Collector* collector = nullptr;
        Node* buildNode(const std::string& name, StringTable&) override {
            if (name == "Thrower") return thrower = new Thrower;
            if (name == "Keeper") return collector = new Collector;
            return nullptr;
        }
    } factory;
    EndoScoutModule module;
    Context context;
    // The module is both the factory for EndoScoutSource and the module configured by the
    // EndoScoutConfig element.
    context.addFactory(module);
    context.addModule("EndoScoutConfig", module);
    context.addFactory(factory);
    context.parseConfigurationString(
        "<TrackingServer><configuration><EndoScoutConfig host=\"127.0.0.1\" port=\"" +
            std::to_string(port) +
            "\"/></configuration>\n<Thrower><EndoScoutSource id=\"scope\" number=\"1\"/>"
            "</Thrower>\n<Keeper><Ref id=\"scope\"/></Keeper></TrackingServer>",
        "scope.xml");
    std::ostringstream err;
    // Standard error is redirected before the run so the failure report is captured, and it is
    // restored before any assertion can return early.
    std::streambuf* previous = std::cerr.rdbuf(err.rdbuf());
    auto done = std::async(std::launch::async, [&] { context.run(); });
    const bool streamed = waitUntil(10000, [&] { return factory.thrower->calls >= 50; });
    // Stop is requested whether or not enough events came, so the run can end either way.
    RunControl::requestStop();
    const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::cerr.rdbuf(previous);
    ASSERT_TRUE(ended);
    // Rethrows anything the run threw; a throwing node must not end it.
    done.get();
    ASSERT_TRUE(streamed) << err.str();
    // The Keeper got exactly one event per Thrower call, so each throw stopped at the Thrower and
    // did not cost the next observer its event.
    EXPECT_EQ(factory.collector->events.size(),
              static_cast<std::size_t>(factory.thrower->calls.load()));
    for (std::size_t i = 1; i < factory.collector->events.size(); ++i)
        ASSERT_GT(factory.collector->events[i].getPosition()[2],
                  factory.collector->events[i - 1].getPosition()[2])
            << "record " << i << " is not newer than the one before";
    EXPECT_NE(
        err.str().find("ot:Thrower (scope.xml:2) failed on an event: cannot handle this pose"),
        std::string::npos)
        << err.str();
}
