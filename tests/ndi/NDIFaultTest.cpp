// NDI unit faults end to end: the server binary against ndi-sim, events read
// from an EventLogSink, commands from the simulator's log.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <sstream>
#include <thread>

#include "NdiSim.h"
#include "ProcStat.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The simulator puts the frame number into each pose's raw z field (a new frame
// for every tracking reply); an Aurora position is that divided by 100000.
long frameOf(const LoggedEvent& e) { return std::lround(e.position[2] * 100000); }

size_t countOf(const std::vector<std::string>& commands, const std::string& c) {
    return static_cast<size_t>(std::count(commands.begin(), commands.end(), c));
}

// The fault begins with this tracking request: replies 1..19 are sound. The
// simulator measures a new frame for every tracking reply, so the n-th
// carries frame n.
const int kFirstFaultyTx = 20;

}  // namespace

// Each fault: no crash, no busy spinning, a clear message, the newest pose
// received before the fault published, no pose from a reply that came too late
// or was not whole, replies never taken for a later command's ("Unexpected
// reply" at the stop), and SIGINT still ends the server promptly, leaving
// tracking mode where the unit still answers.
TEST(NDIFaults, ServerSurvivesUnitFaults) {
    const std::string from = "#" + std::to_string(kFirstFaultyTx) + "-=";
    const std::string at = "#" + std::to_string(kFirstFaultyTx) + "=";
    const std::string garbage = "reply:\x02#8?zq\xfe\xb1 noise";
    const std::string garbageMessage =
        "NDICommands: Unexpected reply received from the Aurora/Polaris: command = 'BX', params = "
        "'0001', reply = '\x02#8?zq\xfe\xb1 noise'.Failure during tracking.";
    const std::string errorMessage =
        "NDICommands: Received error code '0C' from the Aurora/Polaris.Failure during tracking.";
    struct Case {
        const char* what;
        std::vector<std::string> faults;        // ndi-sim --fault values
        const char* timeout;                    // NDIConfig timeout; empty: the default 5000 ms
        bool endsRun;                           // the fault itself ends the run (status 1)
        std::vector<std::string> messages;      // in the server's output, stdout or stderr
        int exitStatus;                         // after SIGINT, or when the fault ends the run
        std::vector<std::string> lastCommands;  // the last commands the unit received
        int goOn;              // -1: no pose after the fault; else poses go on with this confidence
        bool overTcp = false;  // run over TCP too (the rest depend on the serial line only)
        bool late = false;     // the faulty reply came after the bound: its pose never shows
        bool setUpAgain = false;  // the unit is set up afresh: one pose with confidence 0
        bool text = false;        // the unit refuses BX from the start: tracking data by TX
    } cases[] = {
        {"goes silent",
         {"BX" + from + "silent", "TSTOP=silent", "PHSR#2-=silent"},
         "",
         false,
         {"error: Command timed out.Stop tracking failed."},
         1,
         {"BX 0001", "VER 4", "TSTOP "},
         -1},
        {"stops answering tracking requests only",
         {"BX" + from + "silent"},
         "",
         false,
         {},
         0,
         {"BX 0001", "VER 4", "TSTOP ", "PHSR 01"},
         -1},
        {"goes silent for four reply bounds",
         {"BX" + from + "silent", "TSTOP=silent", "PHSR#2-=silent"},
         "300",
         true,
         {"Command timed out.Failure during tracking. time out 4",
          "error: Command timed out.Failure during tracking."},
         1,
         {"BX 0001", "VER 4", "TSTOP "},
         -1},
        {"answers a reply just past the bound",
         {"BX" + at + "delay:400"},
         "300",
         false,
         {},
         0,
         {"TSTOP ", "PHSR 01"},
         1,
         true,
         true},
        {"stalls in the middle of a reply past the bound",
         {"BX" + at + "stall:400"},
         "300",
         false,
         {},
         0,
         {"TSTOP ", "PHSR 01"},
         1,
         true,
         true},
        {"stalls in the middle of a text reply past the bound",
         {"TX" + at + "stall:400"},
         "300",
         false,
         {},
         0,
         {"TSTOP ", "PHSR 01"},
         1,
         true,
         true,
         false,
         true},
        {"answers a tracking request with an error after BX has worked",
         {"BX" + at + "error:0C"},
         "",
         false,
         {"Aurora/Polaris error: 0C", errorMessage + " unknown reason",
          "NDIModule Setting up the Aurora/Polaris on"},
         0,
         {"TSTOP ", "PHSR 01"},
         1,
         true,
         false,
         true},
        {"answers a tracking request with an error, without reconnection",
         {"BX" + at + "error:0C"},
         "",
         true,
         {"Aurora/Polaris error: 0C", errorMessage + " unknown reason", "error: " + errorMessage},
         1,
         {"TSTOP ", "PHSR 01"},
         -1,
         true},
        {"answers garbage",
         {"BX" + at + garbage},
         "",
         false,
         {garbageMessage + " unknown reason", "NDIModule Setting up the Aurora/Polaris on"},
         0,
         {"TSTOP ", "PHSR 01"},
         1,
         true,
         false,
         true},
        {"answers garbage, without reconnection",
         {"BX" + from + garbage},
         "",
         true,
         {"error: " + garbageMessage},
         1,
         {"TSTOP ", "PHSR 01"},
         -1},
        {"answers with CRC errors for a long stretch",
         {"BX" + from + "crc"},
         "",
         false,
         {"NDIModule CRC error while communicating with the Aurora/Polaris. Tracking data is "
          "skipped"},
         0,
         {"TSTOP ", "PHSR 01"},
         -1},
        {"reports interference (F1) for a long stretch",
         {"BX" + from + "error:F1"},
         "",
         false,
         {"Aurora/Polaris error: F1"},
         0,
         {"TSTOP ", "PHSR 01"},
         -1},
        {"reports interference in the system status for a long stretch",
         {"BX" + from + "sysstatus:0002"},
         "",
         false,
         {"Too much magnetic/IR interference: 0002"},
         0,
         {"TSTOP ", "PHSR 01"},
         0},
        // The stop lets the exchange in flight finish, so that the replies to
        // the commands leaving tracking mode are not taken for one another.
        {"answers slowly (300 ms a reply)",
         {"BX" + from + "delay:300"},
         "",
         false,
         {},
         0,
         {"TSTOP ", "PHSR 01"},
         1},
        {"disappears (pty closed)",
         {"BX#" + std::to_string(kFirstFaultyTx) + "=close"},
         "",
         true,
         {"error reading from file", "error: Command timed out.Failure during tracking."},
         1,
         {"BX 0001"},
         -1},
    };
    std::vector<std::pair<NdiLink, const Case*>> runs;
    for (NdiLink link : {NdiLink::Serial, NdiLink::Tcp})
        for (const Case& c : cases)
            if (link == NdiLink::Serial || c.overTcp) runs.emplace_back(link, &c);
    for (const auto& [link, row] : runs) {
        const Case& c = *row;
        SCOPED_TRACE(std::string(c.what) + " (" + linkName(link) + ")");
        TempDir dir;
        const std::string times = dir.file("replies.txt");
        std::vector<std::string> simArgs = {"--tool", "0A:TOOL-A",     "--frame-in-z", "--rate",
                                            "0",      "--reply-times", times};
        for (const std::string& f : c.faults) {
            simArgs.push_back("--fault");
            simArgs.push_back(f);
        }
        if (c.text) simArgs.insert(simArgs.end(), {"--fault", "BX=error:01"});
        NdiSim sim(simArgs, link);
        const std::string log = dir.file("events.jsonl");
        std::string timeout = *c.timeout ? std::string(" timeout=\"") + c.timeout + "\"" : "";
        // A fault that ends the run does so without reconnection; reconnection
        // has tests of its own.
        if (c.endsRun) timeout += " reconnect=\"false\"";
        dir.write("c.xml",
                  "<TrackingServer><configuration><NDIConfig " + sim.unitAttributes() + timeout +
                      "/></configuration><EventLogSink file=\"" + log +
                      "\"><AuroraSource toolID=\"TOOL-A\"/></EventLogSink></TrackingServer>");
        Subprocess server({SERVER_BIN, dir.file("c.xml")});
        auto output = [&] { return server.out() + "\n--- stderr:\n" + server.err(); };

        // The fault has begun once the unit has received its first faulty
        // request (not counting a refused BX).
        ASSERT_TRUE(waitUntil(15000, [&] {
            auto commands = sim.commands();
            return countOf(commands, "BX 0001") + countOf(commands, "TX 0001") >=
                   static_cast<size_t>(kFirstFaultyTx + (c.text ? 1 : 0));
        })) << output();
        const auto faultAt = Clock::now();

        int status;
        double stopSeconds;
        if (c.endsRun) {
            status = server.wait(20000);
            stopSeconds = seconds(Clock::now() - faultAt);
        } else {
            // Let the fault play out, then measure the CPU the server uses meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            const double share = cpuShareOver(server.pid(), 2000);
            EXPECT_LT(share, 0.5) << "the server spins: " << share * 100 << "% of a core";
            std::cout << "[ timing ] " << c.what << ": " << share * 100 << "% of a core"
                      << std::endl;
            ASSERT_TRUE(server.running()) << output();

            auto stopAt = Clock::now();
            server.signal(SIGINT);
            status = server.wait(20000);
            stopSeconds = seconds(Clock::now() - stopAt);
        }
        std::cout << "[ timing ] " << c.what << ": ended " << stopSeconds << " s after "
                  << (c.endsRun ? "the fault began" : "SIGINT") << std::endl;
        EXPECT_EQ(c.exitStatus, status) << output();
        // The one-second pause before exit plus a prompt close (a silent unit
        // costs one short reply bound); loose, so that a sanitizer build passes,
        // yet far below three full reply time-outs. A fault that ends the run
        // also waits out its own reply bounds first.
        EXPECT_LT(stopSeconds, 4.0) << output();
        for (const std::string& m : c.messages)
            EXPECT_NE(std::string::npos, output().find(m)) << "missing: " << m << "\n" << output();
        // Replies stay paired with their commands: none is taken for another's,
        // nor is the rest of one read as the next (it would fail its CRC).
        for (const char* symptom : {"Unexpected reply", "CRC error"}) {
            if (std::none_of(c.messages.begin(), c.messages.end(), [&](const std::string& m) {
                    return m.find(symptom) != std::string::npos;
                })) {
                EXPECT_EQ(std::string::npos, output().find(symptom)) << output();
            }
        }

        // Nothing received is lost: the newest pose before the fault was published.
        auto events = readEventLog(log);
        ASSERT_FALSE(events.empty()) << output();
        const long lastSound = kFirstFaultyTx - 1;
        long newest = 0;
        bool lastSoundPublished = false;
        for (const LoggedEvent& e : events) {
            newest = std::max(newest, frameOf(e));
            lastSoundPublished = lastSoundPublished || frameOf(e) == lastSound;
        }
        EXPECT_TRUE(lastSoundPublished) << "frame " << lastSound << " was lost";
        if (c.goOn >= 0) {
            EXPECT_GT(newest, lastSound);
            EXPECT_EQ(c.goOn, events.back().confidence);
        } else {
            EXPECT_EQ(lastSound, newest) << "a pose appeared from a faulty reply";
            // While the unit gives no poses, none is left standing as current.
            if (!c.endsRun) {
                EXPECT_EQ(0, events.back().confidence) << "the last pose still reads as sure";
            }
        }
        // A reply that came too late, or not whole within the bound, shows no pose.
        if (c.late) {
            const long faulty = kFirstFaultyTx;
            for (const LoggedEvent& e : events)
                EXPECT_NE(faulty, frameOf(e)) << "the pose of a late reply was published";
        }
        // Every pose is a whole reply's, in the order the unit sent them.
        std::set<long> sent;
        {
            std::istringstream in(readFile(times));
            long frame;
            double ms;
            while (in >> frame >> ms) sent.insert(frame);
        }
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_TRUE(sent.count(frameOf(events[i]))) << "event " << i;
            if (i > 0) {
                EXPECT_GE(frameOf(events[i]), frameOf(events[i - 1])) << "event " << i;
            }
        }
        auto commands = sim.commands();
        // Sure, then once unsure when the unit is set up again, then sure again.
        if (c.setUpAgain) {
            const auto unsure =
                std::count_if(events.begin(), events.end(),
                              [](const LoggedEvent& e) { return e.confidence == 0; });
            EXPECT_EQ(1, unsure);
            EXPECT_EQ(2u, countOf(commands, "INIT "));
            EXPECT_EQ(2u, countOf(commands, "TSTART "));
            EXPECT_NE(std::string::npos, output().find("is back; tracking again.")) << output();
        }
        // A unit that has answered BX is never switched to TX by a fault.
        EXPECT_EQ(c.text, countOf(commands, "TX 0001") > 0);

        // The device was closed: tracking mode left where the unit still answers.
        ASSERT_GE(commands.size(), c.lastCommands.size());
        EXPECT_EQ(c.lastCommands,
                  std::vector<std::string>(commands.end() - c.lastCommands.size(), commands.end()));
    }
}
