#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ProcStat.h"
#include "Subprocess.h"

namespace {

const std::string kSim = std::string(BUILD_DIR) + "/endoscout-sim";


// The z values (record numbers) of the events the server logged.
std::set<int> loggedRecords(const std::string& file) {
    std::set<int> z;
    std::istringstream in(readFile(file));
    std::string line;
    while (std::getline(in, line)) {
        auto p = line.find("\"position\": [");
        if (p == std::string::npos) continue;
        std::istringstream pos(line.substr(p + 13));
        double x, y, zz;
        char comma;
        pos >> x >> comma >> y >> comma >> zz;
        z.insert(static_cast<int>(zz));
    }
    return z;
}

// The confidence of each event the server logged, in order.
std::vector<double> loggedConfidences(const std::string& file) {
    std::vector<double> c;
    std::istringstream in(readFile(file));
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "\"confidence\": ";
        auto p = line.find(key);
        if (p != std::string::npos) c.push_back(std::stod(line.substr(p + key.size())));
    }
    return c;
}

// The record numbers the simulator sent as valid records ("seq ms x y z valid").
std::vector<int> sentRecords(const std::string& file) {
    std::vector<int> z;
    std::ifstream in(file);
    long seq;
    double ms, x, y, zz;
    int valid;
    while (in >> seq >> ms >> x >> y >> zz >> valid)
        if (valid) z.push_back(static_cast<int>(zz));
    return z;
}

}  // namespace

// Each device fault: the server neither crashes nor spins, says what happened,
// keeps what it received, never leaves a pose standing as current while the
// tracker is silent or gone, picks up again where the tracker does, and still
// stops cleanly on SIGINT.
TEST(EndoScoutFaults, ServerSurvivesDeviceFaults) {
    struct Case {
        const char* what;
        std::vector<std::string> simArgs;
        bool killSim;
        const char* message;  // expected on the server's standard error, or empty
        bool poseLost;        // the pose is published as unsure (confidence 0) meanwhile
        int recoversAfter;    // a later record must be published; 0: none can follow
    } cases[] = {
        {"goes silent", {"--silent-after", "5"}, false, "", true, 0},
        {"closes in the middle of a record", {"--cut-after", "5"}, false, "closed the connection", true, 5},
        {"closes between records", {"--close-after", "5"}, false, "closed the connection", true, 5},
        {"sends its header on the first connection only",
         {"--close-after", "5", "--header-once"}, false, "closed the connection", true, 5},
        {"loses a request", {"--ignore-every", "10"}, false, "", true, 10},
        {"stalls in the middle of a record", {"--stall-every", "10"}, false, "", true, 10},
        {"sends garbage", {"--garbage-every", "2"}, false, "", false, 5},
        {"disappears", {}, true, "connection failed", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> args = {kSim, "--rate", "100", "--log", dir.file("sim.log")};
        args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
        auto sim = std::make_unique<Subprocess>(args);
        int port = sim->waitForPort();
        ASSERT_GT(port, 0);
        dir.write("c.xml", "<TrackingServer><configuration><EndoScoutConfig host=\"127.0.0.1\" port=\"" +
                               std::to_string(port) + "\"/></configuration><EventLogSink file=\"" +
                               dir.file("ev.jsonl") +
                               "\"><EndoScoutSource number=\"1\"/></EventLogSink></TrackingServer>");
        Subprocess server({SERVER_BIN, dir.file("c.xml")});
        ASSERT_TRUE(waitUntil(10000, [&] { return loggedRecords(dir.file("ev.jsonl")).size() >= 3; }))
            << server.err();
        if (c.killSim) {
            ASSERT_TRUE(waitUntil(10000, [&] { return sentRecords(dir.file("sim.log")).size() >= 5; }));
            sim->signal(SIGKILL);
            sim->wait(5000);
        }
        // Let the fault play out, then measure the CPU the server uses meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const double share = cpuShareOver(server.pid(), 2000);
        EXPECT_LT(share, 0.5) << "the server spins: " << share * 100 << "% of a core";
        ASSERT_TRUE(server.running()) << server.err();
        if (c.recoversAfter > 0) {
            // Bounded wait for a slow (sanitizer) build to get past the fault.
            waitUntil(10000, [&] {
                const std::set<int> z = loggedRecords(dir.file("ev.jsonl"));
                return !z.empty() && *z.rbegin() > c.recoversAfter;
            });
        }
        if (*c.message) {
            EXPECT_NE(server.err().find(c.message), std::string::npos) << server.err();
        }

        std::vector<int> sent = sentRecords(dir.file("sim.log"));
        std::set<int> logged = loggedRecords(dir.file("ev.jsonl"));
        ASSERT_FALSE(sent.empty());
        // Every pose published is one the tracker sent: a block read out of
        // step is never taken for a record.
        const std::set<int> sentSet(sent.begin(), sent.end());
        for (int z : logged) EXPECT_TRUE(sentSet.count(z)) << "record " << z << " was never sent";
        const std::vector<double> confidence = loggedConfidences(dir.file("ev.jsonl"));
        ASSERT_FALSE(confidence.empty());
        const auto firstLost = std::find(confidence.begin(), confidence.end(), 0.0);
        EXPECT_EQ(firstLost != confidence.end(), c.poseLost);
        if (c.recoversAfter == 0) {
            // The newest record received before the fault was published, and
            // no pose is left standing as current: the last word is "unsure".
            EXPECT_TRUE(logged.count(sent.back())) << "the last record " << sent.back() << " was lost";
            EXPECT_EQ(confidence.back(), 0.0);
        } else {
            EXPECT_GT(*logged.rbegin(), c.recoversAfter) << "no record after the fault was published";
            if (firstLost != confidence.end()) {
                EXPECT_NE(std::find(firstLost, confidence.end(), 1.0), confidence.end())
                    << "the pose never became sure again";
            }
        }

        auto stopAt = std::chrono::steady_clock::now();
        server.signal(SIGINT);
        EXPECT_EQ(server.wait(10000), 0) << server.err();
        // The one-second pause before exit and a prompt stop of the device
        // thread; the bound is loose so that a slow (sanitizer) build passes.
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(4000));
    }
}
