#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "ProcStat.h"
#include "Subprocess.h"

namespace {

const std::string kSim = std::string(BUILD_DIR) + "/rds-sim";


long count(const std::string& text, const std::string& needle) {
    long n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

// Each fault of the raw data server: the server neither crashes nor spins, says
// what happened, publishes what it received, goes on after a reconnection, and
// still stops promptly on SIGINT.
TEST(RDSFaults, ServerSurvivesScannerFaults) {
    struct Case {
        const char* what;
        std::vector<std::string> simArgs;
        bool killSim;
        bool continues;       // images keep coming after the fault
        const char* message;  // on the server's standard error, or empty
    } cases[] = {
        {"falls silent between scans", {"--images", "3"}, false, false, ""},
        {"closes in the middle of a message", {"--close-mid-message", "2"}, false, true, ""},
        {"announces a huge data block", {"--oversize", "2"}, false, true, ""},
        {"announces sizes whose sum wraps", {"--oversize", "2", "--oversize-kind", "wrap"}, false, true, ""},
        {"sends wrong checksums and foreign messages", {"--bad-checksum", "both", "--other-messages"}, false, true, ""},
        {"disappears", {}, true, false, "connection failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> args = {kSim, "--channels", "2", "--rate", "10"};
        args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
        auto sim = std::make_unique<Subprocess>(args);
        int port = sim->waitForPort();
        ASSERT_GT(port, 0);
        dir.write("c.xml", "<TrackingServer><configuration><RDSConfig host=\"127.0.0.1\" port=\"" +
                               std::to_string(port) + "\" channels=\"2\"/></configuration><EventLogSink file=\"" +
                               dir.file("ev.jsonl") +
                               "\"><RDSSource number=\"1\"/></EventLogSink></TrackingServer>");
        Subprocess server({SERVER_BIN, dir.file("c.xml")});
        auto events = [&] { return count(readFile(dir.file("ev.jsonl")), "\n"); };
        ASSERT_TRUE(waitUntil(15000, [&] { return events() >= 4; })) << server.err();
        if (c.killSim) {
            sim->signal(SIGKILL);
            sim->wait(5000);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const long before = events();
        const double share = cpuShareOver(server.pid(), 2000);
        EXPECT_LT(share, 0.5) << "the server spins: " << share * 100 << "% of a core";
        ASSERT_TRUE(server.running()) << server.err();
        if (*c.message) {
            EXPECT_NE(server.err().find(c.message), std::string::npos) << server.err();
        }
        const long sent = c.killSim ? -1 : count(sim->out(), "sent image");
        const long logged = events();
        if (c.continues) {
            EXPECT_GT(logged, before) << "no image after the fault was published";
        } else if (!c.killSim) {
            // Images come 100 ms apart, far slower than the main loop publishes.
            EXPECT_EQ(logged, 2 * sent) << "received images were not published";
        }

        auto stopAt = std::chrono::steady_clock::now();
        server.signal(SIGINT);
        EXPECT_EQ(server.wait(10000), 0) << server.err();
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::milliseconds(4000));
        // Read once the server has stopped: while it runs, the log may hold one
        // channel of an image whose other channel is being written.
        EXPECT_EQ(events() % 2, 0) << "one event per channel and image";
    }
}
