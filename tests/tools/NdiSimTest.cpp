// ndi-sim keeps a unit's time: the host plays its part with a real serial port
// on the simulator's pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "NDICommands.h"
#include "NdiSim.h"
#include "SerialPort.h"

using ot::NDICommands;
using ot::SerialPort;

namespace {

using Clock = std::chrono::steady_clock;

// The host side of the line, at 9600 baud like every NDI client at first.
class Host {
public:
    explicit Host(const NdiSim& sim) {
        ot::SerialPortSettings s;
        std::strncpy(s.deviceName, sim.device().c_str(), sizeof s.deviceName - 1);
        s.baudRate = 9600;
        s.hardwareHandshake = 0;
        s.lineMode = 1;
        s.swapLineEnds = 1;
        if (port.open(s) != 0) throw std::runtime_error("cannot open " + sim.device());
        port.setLineTimeout(2000);
    }
    // One reply line as the unit sent it (line feeds, final carriage return),
    // "" when none came within the line time-out.
    std::string read() {
        char buffer[5000];
        int n = port.read(buffer, 4999);
        if (n < 1) return "";
        std::string line(buffer, n);
        for (char& c : line) c = c == '\n' ? '\r' : c == '\r' ? '\n' : c;
        return line;
    }
    std::string exchange(const std::string& command) {
        std::string line = command + "\r";
        port.write(line.data(), static_cast<int32_t>(line.size()));
        return read();
    }
    SerialPort port;
};

std::string withCrc(const std::string& body) {
    return body + NDICommands::computeCrc(body.data(), static_cast<int>(body.size())) + "\r";
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The frame number of the only tool in a TX reply.
int frameOf(const std::string& reply) {
    std::vector<ot::NDIToolData> records;
    NDICommands::parseTrackingData(NDICommands::checkReply(reply, true), records);
    return records.at(0).frameNumber;
}

}  // namespace

TEST(NdiSimTest, RepliesTakeTheirTimeOnTheLine) {
    NdiSim sim({"--tool", "0A:TOOL-A"});
    Host host(sim);
    // Every open is a fresh start: the unit resets and says so at 9600 baud.
    EXPECT_EQ(withCrc("RESET"), host.read());
    const auto start = Clock::now();
    const std::string reply = host.exchange("VER 0");
    const double took = secondsSince(start);
    ASSERT_EQ(withCrc("NDI-SIM System Control Unit\nFirmware 010.004\n"), reply);
    // 10 bits a character both ways: never sooner than the wire allows.
    const double wire = (6 + reply.size()) * 10.0 / 9600;
    EXPECT_GE(took, wire * 0.95) << "a " << reply.size() << "-character reply at 9600 baud";
}

TEST(NdiSimTest, CommSwitchesAfterItsReplyAndBreakOrResetReturnsTo9600) {
    NdiSim sim;
    Host host(sim);
    ASSERT_EQ(withCrc("RESET"), host.read());
    // The reply still comes at the old speed; then only the new one is understood.
    EXPECT_EQ(withCrc("OKAY"), host.exchange("COMM 50000"));
    host.port.setLineTimeout(300);
    EXPECT_EQ("", host.exchange("INIT "));
    ASSERT_TRUE(sim.process().waitForErr("not understood", 5000)) << sim.process().err();
    ASSERT_EQ(0, host.port.setBaudRate(115200));
    host.port.setLineTimeout(2000);
    EXPECT_EQ(withCrc("OKAY"), host.exchange("INIT "));
    EXPECT_NE(std::string::npos, sim.process().err().find("unit now at 115200 baud"));

    // A break brings the unit back to 9600, where it announces its reset.
    ASSERT_EQ(0, host.port.setBaudRate(9600));
    ASSERT_EQ(0, host.port.sendBreak());
    EXPECT_EQ(withCrc("RESET"), host.read());
    EXPECT_EQ(withCrc("OKAY"), host.exchange("INIT "));

    // So does RESET, answered at the speed it came in.
    EXPECT_EQ(withCrc("OKAY"), host.exchange("COMM 60000"));
    ASSERT_EQ(0, host.port.setBaudRate(921600));
    EXPECT_EQ(withCrc("RESET"), host.exchange("RESET "));
    ASSERT_EQ(0, host.port.setBaudRate(9600));
    EXPECT_EQ(withCrc("OKAY"), host.exchange("INIT "));
    // Settings the unit does not offer are refused and change nothing.
    EXPECT_EQ(withCrc("ERROR06"), host.exchange("COMM 91000"));
    EXPECT_EQ(withCrc("OKAY"), host.exchange("INIT "));
    EXPECT_EQ((std::vector<std::string>{"COMM 50000", "INIT ", "INIT ", "COMM 60000", "RESET ",
                                        "INIT ", "COMM 91000", "INIT "}),
              sim.commands());
}

TEST(NdiSimTest, FramesComeAtTheUnitsRate) {
    NdiSim sim({"--tool", "0A:TOOL-A", "--rate", "2", "--fault", "TSTOP=powercycle"});
    Host host(sim);
    ASSERT_EQ(withCrc("RESET"), host.read());
    for (const char* c : {"INIT ", "PINIT 0A", "PENA 0AD", "TSTART "})
        ASSERT_EQ(withCrc("OKAY"), host.exchange(c)) << c;
    // Three polls within about 0.3 s cross at most one frame boundary of 0.5 s.
    int frames[3];
    for (int& f : frames) f = frameOf(host.exchange("TX 0001"));
    EXPECT_TRUE(frames[0] == frames[1] || frames[1] == frames[2])
        << frames[0] << " " << frames[1] << " " << frames[2];
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_GT(frameOf(host.exchange("TX 0001")), frames[2]);

    // A power cycle goes unanswered; then tracking needs INIT again.
    host.port.setLineTimeout(300);
    EXPECT_EQ("", host.exchange("TSTOP "));
    host.port.setLineTimeout(2000);
    EXPECT_EQ(withCrc("ERROR0C"), host.exchange("TSTART "));
    EXPECT_EQ(withCrc("OKAY"), host.exchange("INIT "));
    EXPECT_EQ(withCrc("OKAY"), host.exchange("TSTART "));
}
