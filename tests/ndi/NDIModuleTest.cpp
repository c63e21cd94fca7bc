// The NDI module end to end: the server binary against the NDI simulator, with
// the events read from an EventLogSink and the commands from the simulator's log.
// The cases that do not depend on the link run over a serial line and over TCP
// (NDIModuleTest/serial, NDIModuleTest/tcp); NDISerialTest holds the rest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "NdiSim.h"

namespace {

const std::string kServer = SERVER_BIN;

// The server on a configuration: `config` holds the NDIConfig element and
// `nodes` the node elements, "$UNIT" standing for the attributes that reach the
// unit, "$DEV" for the device and "$LOG" for the event log.
class Server {
public:
    Server(const NdiSim& sim, const std::string& config, const std::string& nodes) {
        std::string xml = "<TrackingServer>\n<configuration>" + config + "</configuration>\n" +
                          nodes + "\n</TrackingServer>\n";
        replaceAll(xml, "$UNIT", sim.unitAttributes());
        replaceAll(xml, "$DEV", sim.device());
        replaceAll(xml, "$LOG", dir.file("events.jsonl"));
        dir.write("c.xml", xml);
        process =
            std::make_unique<Subprocess>(std::vector<std::string>{kServer, dir.file("c.xml")});
    }
    std::vector<LoggedEvent> events(const std::string& node = "") const {
        auto all = readEventLog(dir.file("events.jsonl"));
        if (node.empty()) return all;
        std::vector<LoggedEvent> some;
        for (auto& e : all)
            if (e.node == node) some.push_back(e);
        return some;
    }
    bool waitForEvents(const std::string& node, size_t count, int timeoutMs = 15000) const {
        return waitUntil(timeoutMs, [&] { return events(node).size() >= count; });
    }
    // SIGINT, then the exit status.
    int stop() {
        process->signal(SIGINT);
        return process->wait(20000);
    }
    std::string output() const { return process->out() + "\n--- stderr:\n" + process->err(); }

    TempDir dir;
    std::unique_ptr<Subprocess> process;

private:
    static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    }
};

std::string ndiConfig(const std::string& extra = "") {
    return "<NDIConfig $UNIT timeout=\"300\"" + extra + "/>";
}

std::string sink(const std::string& comment, const std::string& source) {
    return "<EventLogSink file=\"$LOG\" comment=\"" + comment + "\">" + source + "</EventLogSink>";
}

// The commands from the first occurrence of `from` on.
std::vector<std::string> after(const std::vector<std::string>& commands, const std::string& from,
                               size_t count) {
    auto it = std::find(commands.begin(), commands.end(), from);
    std::vector<std::string> tail(it, commands.end());
    if (tail.size() > count) tail.resize(count);
    return tail;
}

size_t countOf(const std::vector<std::string>& commands, const std::string& c) {
    return static_cast<size_t>(std::count(commands.begin(), commands.end(), c));
}

}  // namespace

// Run once over a serial line and once over TCP.
class NDIModuleTest : public testing::TestWithParam<NdiLink> {
protected:
    NdiLink link() const { return GetParam(); }
    bool tcp() const { return GetParam() == NdiLink::Tcp; }
};

INSTANTIATE_TEST_SUITE_P(Links, NDIModuleTest, testing::Values(NdiLink::Serial, NdiLink::Tcp),
                         [](const testing::TestParamInfo<NdiLink>& param) {
                             return linkName(param.param);
                         });

TEST_P(NDIModuleTest, StartUpPosesAndShutDown) {
    NdiSim sim({"--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B", "--tool", "0C:OTHER", "--pose",
                "0A:10000,0,0,0,-12345,100,-200"},
               link());
    Server server(sim, ndiConfig(),
                  sink("A", "<AuroraSource toolID=\"TOOL-A\"/>") +
                      sink("B", "<AuroraSource toolID=\"TOOL-B\" mode=\"static\"/>"));
    ASSERT_TRUE(server.waitForEvents("A", 3)) << server.output();
    ASSERT_TRUE(server.waitForEvents("B", 3)) << server.output();
    EXPECT_EQ(0, server.stop()) << server.output();

    auto commands = sim.commands();
    // A serial line is reset with a break and switched to 115200 baud; a
    // connection is reset with RESET and has no line speed.
    std::vector<std::string> startUp = {"SSTAT 0007", "VER 0",        "VER 4",    "PHSR 02",
                                        "PINIT 0A",   "PHINF 0A0001", "PENA 0AD", "PSOUT 0ANNN",
                                        "PINIT 0B",   "PHINF 0B0001", "PENA 0BS", "PSOUT 0BNNN",
                                        "PINIT 0C",   "PHINF 0C0001", "TSTART ",  "BX 0001"};
    if (tcp())
        startUp.insert(startUp.begin(), {"RESET ", "INIT "});
    else
        startUp.insert(startUp.begin(), {"INIT ", "COMM 50000"});
    ASSERT_GE(commands.size(), startUp.size());
    EXPECT_EQ(startUp,
              std::vector<std::string>(commands.begin(), commands.begin() + startUp.size()));
    // SIGINT leaves tracking mode and frees what the tracker lists.
    EXPECT_EQ((std::vector<std::string>{"TSTOP ", "PHSR 01"}),
              std::vector<std::string>(commands.end() - 2, commands.end()));
    EXPECT_EQ(0u, countOf(commands, "PENA 0CD") + countOf(commands, "PENA 0CS"));

    std::string out = server.process->out();
    EXPECT_NE(std::string::npos, out.find("\rNode nameID: OTHER was NOT found\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\rThe ToolID is: TOOL-A for 0A\n")) << out;
    EXPECT_NE(std::string::npos, out.find("\rNDIModule Framerate ")) << out;

    // Aurora scaling: positions / 100000, quaternions / 10000, scalar part last.
    for (const LoggedEvent& e : server.events("A")) {
        EXPECT_NEAR(-0.12345, e.position[0], 1e-6);
        EXPECT_NEAR(0.001, e.position[1], 1e-6);
        EXPECT_NEAR(-0.002, e.position[2], 1e-6);
        EXPECT_EQ(0, e.orientation[0]);
        EXPECT_EQ(0, e.orientation[2]);
        EXPECT_EQ(1, e.orientation[3]);
        EXPECT_EQ(1, e.confidence);
    }
    // B moves: its poses differ from event to event.
    auto b = server.events("B");
    EXPECT_NE(b.front().position[0], b.back().position[0]);
}

TEST_P(NDIModuleTest, InterruptLeavesTrackingModeAndFreesPorts) {
    // B is pulled out, but the status word does not say so: its port waits to be freed.
    NdiSim sim({"--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B", "--fault", "BX#3=unplug:0B",
                "--fault", "BX#3-=sysstatus:0000"},
               link());
    Server server(sim, ndiConfig(),
                  sink("A", "<AuroraSource toolID=\"TOOL-A\"/>") +
                      sink("B", "<AuroraSource toolID=\"TOOL-B\"/>"));
    ASSERT_TRUE(server.waitForEvents("A", 6)) << server.output();
    EXPECT_EQ(0, server.stop()) << server.output();
    auto commands = sim.commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"TSTOP ", "PHSR 01", "PHF 0B"}),
              std::vector<std::string>(commands.end() - 3, commands.end()));
    EXPECT_EQ(0, server.events("B").back().confidence);
}

TEST(NDISerialTest, PolarisScalingAppliesToAllNodes) {
    // A "type" that is not exactly "wireless" loads no image, yet switches the scaling.
    NdiSim sim({"--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B", "--pose",
                "0A:5000,-5000,5000,-5000,-12345,100,200"});
    Server server(sim, ndiConfig(),
                  sink("A", "<AuroraSource toolID=\"TOOL-A\"/>") +
                      sink("B", "<PolarisSource toolID=\"TOOL-B\" type=\"Wireless\"/>"));
    ASSERT_TRUE(server.waitForEvents("A", 2)) << server.output();
    EXPECT_EQ(0, server.stop()) << server.output();
    const LoggedEvent e = server.events("A").back();
    EXPECT_NEAR(-123.45, e.position[0], 1e-4);
    EXPECT_NEAR(1.0, e.position[1], 1e-6);
    EXPECT_NEAR(2.0, e.position[2], 1e-6);
    EXPECT_NEAR(-0.5, e.orientation[0], 1e-6);  // qx
    EXPECT_NEAR(0.5, e.orientation[1], 1e-6);   // qy
    EXPECT_NEAR(-0.5, e.orientation[2], 1e-6);  // qz
    EXPECT_NEAR(0.5, e.orientation[3], 1e-6);   // q0 last
    auto commands = sim.commands();
    // The node built last is a Polaris node: no output states are set.
    EXPECT_EQ(0u, countOf(commands, "PSOUT 0ANNN"));
    EXPECT_EQ(0u, countOf(commands, "PHRQ *********1****"));
}

TEST(NDISerialTest, ConfidenceRules) {
    struct Case {
        const char* what;
        std::string fault;  // applied from the 20th tracking request on
        bool keepsPose;     // the pose stays the last good one
    };
    const Case cases[] = {
        {"port status bit 6", "portstatus:0A:00000071", false},
        {"port status bit 7", "portstatus:0A:000000B1", false},
        {"port status bit 9", "portstatus:0A:00000231", false},
        {"interference in the system status", "sysstatus:0002", false},
        {"missing tool", "missing:0A", true},
        {"disabled tool", "disabled:0A", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NdiSim sim({"--tool", "0A:TOOL-A", "--fault", "BX#20-=" + c.fault});
        Server server(sim, ndiConfig(), sink("A", "<AuroraSource toolID=\"TOOL-A\"/>"));
        ASSERT_TRUE(server.waitForEvents("A", 30)) << server.output();
        EXPECT_EQ(0, server.stop()) << server.output();
        auto events = server.events("A");
        // Poses of requests 1 to 19 are sure; every later one is not. (Replies that
        // arrive between two main-loop passes may be published as one event.)
        size_t firstUnsure = 0;
        while (firstUnsure < events.size() && events[firstUnsure].confidence == 1) ++firstUnsure;
        ASSERT_GT(firstUnsure, 0u);
        ASSERT_LE(firstUnsure, 19u);
        ASSERT_LT(firstUnsure + 3, events.size());
        const LoggedEvent& lastSure = events[firstUnsure - 1];
        for (size_t i = firstUnsure; i < events.size(); ++i) {
            EXPECT_EQ(0, events[i].confidence) << "event " << i;
            bool samePose = events[i].position[0] == lastSure.position[0] &&
                            events[i].orientation[3] == lastSure.orientation[3] &&
                            events[i].time == lastSure.time;
            // The first unsure reply may carry the unit's last sure frame again.
            if (!c.keepsPose && i == firstUnsure) continue;
            EXPECT_EQ(c.keepsPose, samePose) << "event " << i;
        }
    }
}

TEST_P(NDIModuleTest, ToolsPluggedInAndPulledOutDuringTracking) {
    NdiSim sim(
        {"--tool", "0A:TOOL-A", "--fault", "BX#5=plug:0D:TOOL-D", "--fault", "BX#40=unplug:0A"},
        link());
    Server server(sim, ndiConfig(),
                  sink("A", "<AuroraSource toolID=\"TOOL-A\"/>") +
                      sink("D", "<AuroraSource toolID=\"TOOL-D\"/>"));
    ASSERT_TRUE(server.waitForEvents("D", 5)) << server.output();
    ASSERT_TRUE(sim.waitForCommands(80));
    EXPECT_EQ(0, server.stop()) << server.output();
    auto commands = sim.commands();
    // Within the pass that saw the status: stop, free, set up the new port, start.
    EXPECT_EQ((std::vector<std::string>{"TSTOP ", "PHSR 01", "PHSR 02", "PINIT 0D", "PHINF 0D0001",
                                        "PENA 0DD", "PSOUT 0DNNN", "TSTART ", "BX 0001"}),
              after(commands, "TSTOP ", 9));
    std::vector<std::string> second(std::find(commands.begin(), commands.end(), "TSTOP ") + 1,
                                    commands.end());
    EXPECT_EQ(
        (std::vector<std::string>{"TSTOP ", "PHSR 01", "PHF 0A", "PHSR 02", "TSTART ", "BX 0001"}),
        after(second, "TSTOP ", 6));
    // The plugged-in tool's poses arrive from the next pass on.
    EXPECT_GE(server.events("D").size(), 5u);
}

TEST(NDISerialTest, InterruptedPortSetUpIsTriedAgain) {
    // The port list after the plug-in goes unanswered: the set-up is repeated on
    // the next pass, once VER 4 has brought the replies back in step.
    NdiSim sim(
        {"--tool", "0A:TOOL-A", "--fault", "BX#5=plug:0D:TOOL-D", "--fault", "PHSR#3=silent"});
    Server server(sim, ndiConfig(),
                  sink("A", "<AuroraSource toolID=\"TOOL-A\"/>") +
                      sink("D", "<AuroraSource toolID=\"TOOL-D\"/>"));
    ASSERT_TRUE(server.waitForEvents("D", 5)) << server.output();
    EXPECT_EQ(0, server.stop()) << server.output();
    EXPECT_EQ(
        (std::vector<std::string>{"TSTOP ", "PHSR 01", "PHSR 02", "VER 4", "PHSR 02", "PINIT 0D",
                                  "PHINF 0D0001", "PENA 0DD", "PSOUT 0DNNN", "TSTART "}),
        after(sim.commands(), "TSTOP ", 10));
}

TEST(NDISerialTest, SameToolOnTwoPortsEndsTheRun) {
    NdiSim sim({"--tool", "0A:SAME", "--tool", "0B:SAME"});
    Server server(sim, ndiConfig(), sink("S", "<AuroraSource toolID=\"SAME\"/>"));
    EXPECT_EQ(1, server.process->wait(20000)) << server.output();
    EXPECT_NE(std::string::npos,
              server.process->err().find("error: NDIModuleMultiple nodes with the same identifier, "
                                         "'SAME', were found connected to the tracker.\n"))
        << server.output();
    auto commands = sim.commands();
    EXPECT_EQ(1u, countOf(commands, "PENA 0BD"));  // the second port is enabled first
    EXPECT_EQ(0u, countOf(commands, "TSTART "));
}

TEST(NDISerialTest, SecondNodeForAToolReplacesTheFirst) {
    NdiSim sim({"--tool", "0A:TOOL-A"});
    Server server(sim, ndiConfig(),
                  sink("first", "<AuroraSource toolID=\"TOOL-A\"/>") +
                      sink("second", "<AuroraSource toolID=\"TOOL-A\"/>"));
    ASSERT_TRUE(server.waitForEvents("second", 5)) << server.output();
    EXPECT_EQ(0, server.stop()) << server.output();
    EXPECT_TRUE(server.events("first").empty());
}

TEST_P(NDIModuleTest, TimeOuts) {
    {
        SCOPED_TRACE("three time-outs, then a good pass: tracking goes on");
        NdiSim sim({"--tool", "0A:TOOL-A", "--fault", "BX#5-7=silent", "--fault", "BX#9-11=silent"},
                   link());
        Server server(sim, ndiConfig(), sink("A", "<AuroraSource toolID=\"TOOL-A\"/>"));
        ASSERT_TRUE(server.waitForEvents("A", 10)) << server.output();
        EXPECT_EQ(0, server.stop()) << server.output();
        // The first time-out of each stretch marks the pose unsure once; the
        // next reply makes it sure again.
        std::vector<float> confidences;
        for (const LoggedEvent& e : server.events("A")) confidences.push_back(e.confidence);
        ASSERT_FALSE(confidences.empty());
        EXPECT_EQ(1, confidences.front());
        EXPECT_EQ(1, confidences.back());
        EXPECT_EQ(2, std::count(confidences.begin(), confidences.end(), 0.0f))
            << ::testing::PrintToString(confidences);
    }
    {
        SCOPED_TRACE("four in a row end the run, out of tracking mode, without reconnection");
        NdiSim sim({"--tool", "0A:TOOL-A", "--fault", "BX#5-8=silent"}, link());
        Server server(sim, ndiConfig(" reconnect=\"false\""),
                      sink("A", "<AuroraSource toolID=\"TOOL-A\"/>"));
        EXPECT_EQ(1, server.process->wait(20000)) << server.output();
        EXPECT_NE(std::string::npos, server.process->out().find(
                                         "Command timed out.Failure during tracking. time out 4\n"))
            << server.output();
        EXPECT_NE(std::string::npos,
                  server.process->err().find("error: Command timed out.Failure during tracking.\n"))
            << server.output();
        auto commands = sim.commands();
        EXPECT_EQ(8u, countOf(commands, "BX 0001"));
        EXPECT_EQ("TSTOP ", after(commands, "TSTOP ", 1).at(0));
        // Poses of the first four replies at most, then one saying the pose
        // is unsure from the first time-out on; nothing after the failure.
        auto events = server.events("A");
        ASSERT_GE(events.size(), 2u);
        EXPECT_LE(events.size(), 5u);
        EXPECT_EQ(0, events.back().confidence);
        for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(1, events[i].confidence);
    }
}

TEST(NDISerialTest, CrcAndInterferenceFailuresAreRiddenOut) {
    NdiSim sim({"--tool", "0A:TOOL-A", "--fault", "BX#3-12=crc", "--fault", "BX#13-22=error:F1"});
    Server server(sim, ndiConfig(), sink("A", "<AuroraSource toolID=\"TOOL-A\"/>"));
    ASSERT_TRUE(sim.waitForCommands(40));
    ASSERT_TRUE(server.waitForEvents("A", 5)) << server.output();
    EXPECT_EQ(0, server.stop()) << server.output();
    EXPECT_GE(countOf(sim.commands(), "BX 0001"), 25u);
}

TEST(NDISerialTest, WirelessPolarisToolImage) {
    NdiSim sim({"--tool", "0A:TOOL-W:wireless"});
    TempDir romDir;
    const std::string rom = romDir.file("tool.rom");
    romDir.write("tool.rom", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10));
    Server server(
        sim, ndiConfig(),
        sink("W", "<PolarisSource toolID=\"TOOL-W\" type=\"wireless\" sROMFile=\"" + rom + "\"/>"));
    ASSERT_TRUE(server.waitForEvents("W", 3)) << server.output();
    EXPECT_EQ(0, server.stop()) << server.output();
    auto commands = sim.commands();
    auto pvwr = after(commands, "PHRQ *********1****", 18);
    ASSERT_EQ(18u, pvwr.size());
    EXPECT_EQ("PVWR 0A0000" + std::string("0102030405060708090a") + std::string(108, '0'), pvwr[1]);
    for (int i = 2; i <= 16; ++i) EXPECT_EQ(5u + 2 + 4 + 128, pvwr[i].size());
    EXPECT_EQ("PVWR 0A03c0" + std::string(128, '0'), pvwr[16]);
    EXPECT_EQ("PHSR 02", pvwr[17]);
    EXPECT_EQ(1u, countOf(commands, "PENA 0AD"));
    EXPECT_NE(std::string::npos, server.process->out().find("Using SROM file: " + rom + "\n"));
}

TEST(NDIConfigTest, ConfigurationFailures) {
    NdiSim sim({"--tool", "0A:TOOL-A"});
    struct Case {
        const char* what;
        std::string config, nodes, error;
    };
    // A port where no unit listens: taken and given back.
    int closedPort = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
        closedPort = ntohs(addr.sin_port);
        ::close(fd);
    }
    const std::string oneOf =
        "NDIConfig: give exactly one of device (a serial line, e.g. /dev/ttyUSB0) and host (a "
        "network unit, with port)";
    const Case cases[] = {
        {"neither device nor host", "<NDIConfig/>", "", "c.xml:2: " + oneOf},
        {"both device and host", "\n<NDIConfig device=\"$DEV\" host=\"127.0.0.1\"/>", "",
         "c.xml:3: " + oneOf},
        {"a device that cannot be opened", "<NDIConfig device=\"/no/such/tty\"/>", "",
         "error: NDICommands: Unable to initialize the Aurora/Polaris.Failed to intialized "
         "communication interface."},
        {"a network unit that cannot be reached",
         "<NDIConfig host=\"127.0.0.1\" port=\"" + std::to_string(closedPort) + "\"/>", "",
         "error: NDIModule: Unable to reach the Aurora/Polaris at 127.0.0.1:" +
             std::to_string(closedPort) +
             " (Connection refused).Failed to intialized communication interface."},
        {"a port that is no port", "<NDIConfig host=\"127.0.0.1\" port=\"80000\"/>", "",
         "c.xml:2: NDIConfig: port '80000' is not a port number (1 to 65535)"},
        {"a line speed for a network unit", "<NDIConfig host=\"127.0.0.1\" baudrate=\"9600\"/>", "",
         "c.xml:2: NDIConfig: baudrate applies to a serial line only"},
        {"missing SROM file", ndiConfig(),
         "<PolarisSource toolID=\"W\" type=\"wireless\" sROMFile=\"/no/such.rom\"/>",
         "error: SROM file not found"},
        {"wireless tool without a tracker", "",
         "<PolarisSource toolID=\"W\" type=\"wireless\" sROMFile=\"/no/such.rom\"/>",
         "error: NDIModule: wireless PolarisSource 'W' needs the tracker"},
        {"bad timeout", "<NDIConfig device=\"$DEV\" timeout=\"soon\"/>", "",
         "error: NDIModule: NDIConfig attribute timeout='soon'"},
        {"a line speed no unit has", "<NDIConfig device=\"$DEV\" baudrate=\"14400\"/>", "",
         "error: NDIModule: NDIConfig attribute baudrate='14400' is not one of 9600, 19200, "
         "38400, 57600, 115200, 921600, 1228739."},
        {"reconnect neither true nor false", "<NDIConfig device=\"$DEV\" reconnect=\"yes\"/>", "",
         "error: NDIModule: NDIConfig attribute reconnect='yes' is neither true nor false."},
    };
    for (const Case& c : cases) {
        Server server(sim, c.config, c.nodes);
        EXPECT_EQ(1, server.process->wait(20000)) << c.what << server.output();
        EXPECT_NE(std::string::npos, server.process->err().find(c.error))
            << c.what << server.output();
    }
}

TEST_P(NDIModuleTest, VanishingDeviceEndsTheRun) {
    NdiSim sim({"--tool", "0A:TOOL-A", "--fault", "BX#10=close"}, link());
    // A long reply bound: the end must come from the failing link, not from waiting it out.
    Server server(sim, "<NDIConfig $UNIT timeout=\"60000\" reconnect=\"false\"/>",
                  sink("A", "<AuroraSource toolID=\"TOOL-A\"/>"));
    EXPECT_EQ(1, server.process->wait(30000)) << server.output();
    EXPECT_NE(std::string::npos,
              server.process->err().find("error: Command timed out.Failure during tracking.\n"))
        << server.output();
    EXPECT_NE(std::string::npos,
              server.process->out().find(
                  tcp() ? "error reading from the connection\n  unit '127.0.0.1:" +
                              std::to_string(sim.port()) + "': the unit closed the connection"
                        : "error reading from file"))
        << server.output();
}

// The line is switched to the configured speed after INIT; ndi-sim understands
// only what arrives at the unit's own speed, so poses prove that both sides switched.
TEST(NDISerialTest, LineSpeeds) {
    struct Case {
        const char* baudrate;  // NDIConfig baudrate, "" for the default
        const char* comm;      // the COMM sent after INIT, "" for none
        const char* unitAt;    // ndi-sim's line once the unit has switched, "" for none
        const char* fault;     // ndi-sim --fault, "" for none
        const char* says;      // in the server's output, "" for nothing
    } cases[] = {
        {"", "COMM 50000", "unit now at 115200 baud", "", ""},
        {"921600", "COMM 60000", "unit now at 921600 baud", "", ""},
        {"57600", "COMM 40000", "unit now at 57600 baud", "", ""},
        // NDI's USB converter: the host asks for 19200 and gets 1.2 Mbaud.
        {"1228739", "COMM 70000", "unit now at 1228739 baud", "", ""},
        {"9600", "", "", "", ""},
        {"", "COMM 50000", "", "COMM=error:06",
         "\rNDIModule The unit refused 115200 baud; the line stays at 9600 baud.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("baudrate '") + c.baudrate + "', fault '" + c.fault + "'");
        std::vector<std::string> args = {"--tool", "0A:TOOL-A"};
        if (*c.fault) args.insert(args.end(), {"--fault", c.fault});
        NdiSim sim(args);
        std::string extra = *c.baudrate ? std::string(" baudrate=\"") + c.baudrate + "\"" : "";
        Server server(sim, ndiConfig(extra), sink("A", "<AuroraSource toolID=\"TOOL-A\"/>"));
        ASSERT_TRUE(server.waitForEvents("A", 5)) << server.output() << sim.process().err();
        EXPECT_EQ(0, server.stop()) << server.output();
        auto commands = sim.commands();
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ("INIT ", commands[0]);
        EXPECT_EQ(*c.comm ? c.comm : "SSTAT 0007", commands[1]);
        const std::string simSaid = sim.process().err();
        EXPECT_EQ(std::string::npos, simSaid.find("not understood")) << simSaid;
        if (*c.unitAt) {
            EXPECT_NE(std::string::npos, simSaid.find(c.unitAt)) << simSaid;
        } else {
            EXPECT_EQ(std::string::npos, simSaid.find("unit now at")) << simSaid;
        }
        if (*c.says) {
            EXPECT_NE(std::string::npos, server.process->out().find(c.says));
        }
        EXPECT_EQ("TSTOP ", after(commands, "TSTOP ", 1).at(0));
    }
}

// The unit is lost and comes back: the run goes on, the poses of the lost
// unit are published once with confidence 0, tracking resumes by itself.
TEST_P(NDIModuleTest, LostUnitIsReachedAgain) {
    const char* linkFailed = tcp() ? "the connection failed" : "the line failed";
    struct Case {
        const char* what;
        const char* fault;    // on the 20th tracking request
        const char* reason;   // in the server's "Lost" line
        const char* simSays;  // in ndi-sim's output once the unit is gone (serial, tcp)
        const char* simSaysTcp;
        bool wireless;  // a wireless Polaris tool, whose image the unit loses
        bool tcpOnly;
        const char* moreFault = "";  // another ndi-sim --fault, "" for none
    } cases[] = {
        {"the unit closes the connection (a cable pulled and plugged in at once)", "hangup",
         linkFailed, "cable pulled for 0 s", "connection closed by the unit", false, false},
        {"the unit resets the connection", "hangup:reset", linkFailed, "",
         "connection reset by the unit", false, true},
        {"the unit closes the connection, then twice more while it is set up again (busy)",
         "hangup", linkFailed, "", "connection closed by the unit", false, true, "INIT#2-3=hangup"},
        {"cable pulled, plugged in again after 1.5 s (a new pseudo-terminal behind the path, "
         "the port answering again)",
         "detach:1.5", linkFailed, "cable plugged in again", "cable plugged in again", false,
         false},
        {"the unit stops answering for 2 s", "mute:2", "no reply", "", "", false, false},
        {"power cycle: the unit is back at 9600 baud and needs INIT (over TCP the connection "
         "goes with the power)",
         "powercycle", tcp() ? linkFailed : "no reply", "power cycle", "power cycle", false, false},
        {"power cycle with a wireless tool: its image is loaded again", "powercycle",
         tcp() ? linkFailed : "no reply", "power cycle", "power cycle", true, false},
    };
    for (const Case& c : cases) {
        if (c.tcpOnly && !tcp()) continue;
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("tool.rom", "image");
        std::vector<std::string> args = {"--tool", c.wireless ? "0A:TOOL-A:wireless" : "0A:TOOL-A",
                                         "--fault", std::string("BX#20=") + c.fault};
        // A replugged serial cable brings a new device; the symbolic link follows it.
        if (!tcp()) args.insert(args.end(), {"--link", dir.file("ndi")});
        if (*c.moreFault) args.insert(args.end(), {"--fault", c.moreFault});
        NdiSim sim(args, link());
        const std::string node =
            c.wireless ? "<PolarisSource toolID=\"TOOL-A\" type=\"wireless\" sROMFile=\"" +
                             dir.file("tool.rom") + "\"/>"
                       : "<AuroraSource toolID=\"TOOL-A\"/>";
        Server server(sim, ndiConfig(), sink("A", node));
        ASSERT_TRUE(server.process->waitForOut("Lost the Aurora/Polaris", 20000))
            << server.output();
        ASSERT_TRUE(server.process->waitForOut("is back; tracking again.", 20000))
            << server.output() << sim.process().err();
        EXPECT_NE(std::string::npos, sim.process().err().find(tcp() ? c.simSaysTcp : c.simSays))
            << sim.process().err();
        EXPECT_NE(std::string::npos, server.process->out().find(std::string("(") + c.reason + ")"))
            << server.output();
        // Poses after the return.
        const size_t before = server.events("A").size();
        ASSERT_TRUE(server.waitForEvents("A", before + 5)) << server.output();
        EXPECT_EQ(0, server.stop()) << server.output();

        // Sure poses, one unsure one when the unit was lost, then sure ones again.
        auto events = server.events("A");
        size_t lost = 0;
        while (lost < events.size() && events[lost].confidence == 1) ++lost;
        ASSERT_GT(lost, 0u);
        ASSERT_LT(lost + 1, events.size());
        EXPECT_EQ(0, events[lost].confidence);
        EXPECT_EQ(1, events[lost + 1].confidence);
        EXPECT_EQ(1, events.back().confidence);
        // One line per change of state, not one per attempt.
        const std::string out = server.process->out();
        EXPECT_EQ(out.find("Lost the Aurora/Polaris"), out.rfind("Lost the Aurora/Polaris"));
        // The failure's reason once, when the unit was lost; attempts are quiet.
        EXPECT_EQ(out.find("error reading"), out.rfind("error reading")) << out;

        // The unit was set up afresh: reset, INIT, COMM (serial), ports, tracking;
        // and left tracking mode at the end. A silent unit hears INIT more often.
        auto commands = sim.commands();
        EXPECT_LE(2u, countOf(commands, "INIT "));
        EXPECT_EQ(tcp() ? 0u : countOf(commands, "INIT "), countOf(commands, "COMM 50000"));
        EXPECT_EQ(tcp() ? countOf(commands, "INIT ") : 0u, countOf(commands, "RESET "));
        // Start, two attempts cut short, the one that succeeded.
        if (*c.moreFault) {
            EXPECT_EQ(4u, countOf(commands, "INIT "));
        }
        EXPECT_EQ(2u, countOf(commands, "PENA 0AD"));
        EXPECT_EQ(2u, countOf(commands, "TSTART "));
        EXPECT_EQ(c.wireless ? 2u : 0u, countOf(commands, "PHRQ *********1****"));
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ((std::vector<std::string>{"TSTOP ", "PHSR 01"}),
                  std::vector<std::string>(commands.end() - 2, commands.end()));
    }
}

// SIGINT while the module waits for the unit to come back ends the run promptly.
TEST_P(NDIModuleTest, InterruptWhileTheUnitIsAway) {
    TempDir dir;
    std::vector<std::string> args = {"--tool", "0A:TOOL-A", "--fault", "BX#10=detach:60"};
    if (!tcp()) args.insert(args.end(), {"--link", dir.file("ndi")});
    NdiSim sim(args, link());
    Server server(sim, "<NDIConfig $UNIT/>", sink("A", "<AuroraSource toolID=\"TOOL-A\"/>"));
    ASSERT_TRUE(server.process->waitForOut("Lost the Aurora/Polaris", 20000)) << server.output();
    // Attempts to reach it again are under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(0, server.stop()) << server.output();
    // The one-second pause before exit, plus little: no attempt holds it up.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count(),
              4.0);
    EXPECT_EQ(0, server.events("A").back().confidence);
}

// Firmware that cannot give BX for its tools: tracking goes on with TX.
TEST_P(NDIModuleTest, UnitRefusingBinaryRepliesIsAskedWithText) {
    NdiSim sim({"--tool", "0A:TOOL-A", "--fault", "BX=error:01", "--pose",
                "0A:10000,0,0,0,-12345,100,-200"},
               link());
    Server server(sim, ndiConfig(), sink("A", "<AuroraSource toolID=\"TOOL-A\"/>"));
    ASSERT_TRUE(server.waitForEvents("A", 3)) << server.output();
    EXPECT_EQ(0, server.stop()) << server.output();
    auto commands = sim.commands();
    EXPECT_EQ(1u, countOf(commands, "BX 0001"));
    EXPECT_EQ("TX 0001", after(commands, "BX 0001", 2).at(1));
    EXPECT_NE(std::string::npos,
              server.process->out().find("the unit refused BX (error 01); tracking data as text"));
    EXPECT_NEAR(-0.12345, server.events("A").back().position[0], 1e-6);
}
