// The TCP link to a network unit against ndi-sim --tcp: replies, time-outs, a
// wake-up that cuts a wait short, the unit closing or resetting the
// connection, one client at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "NDICommands.h"
#include "NDITcpTransport.h"
#include "NdiSim.h"

using ot::NDICommands;
using ot::NDITcpTransport;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::unique_ptr<NDITcpTransport> connectTo(const NdiSim& sim) {
    auto link = std::make_unique<NDITcpTransport>();
    std::string why;
    if (!link->connect("127.0.0.1", sim.port(), 2000, why))
        throw std::runtime_error("no connection: " + why);
    link->setReplyTimeout(1000);
    return link;
}

// One reply line, as readLine gives it (line ends exchanged), "" when none came.
std::string exchange(NDITcpTransport& link, const std::string& command) {
    link.write(command + "\r");
    char buffer[5000];
    int n = link.readLine(buffer, 4999);
    return n < 1 ? "" : std::string(buffer, n);
}

std::string withCrc(const std::string& body) {
    return body + NDICommands::computeCrc(body.data(), static_cast<int>(body.size())) + "\n";
}

}  // namespace

TEST(NDITcpTransportTest, RepliesAndTimeOuts) {
    NdiSim sim({"--tool", "0A:TOOL-A", "--fault", "SSTAT#1=silent"}, NdiLink::Tcp);
    auto link = connectTo(sim);
    EXPECT_FALSE(link->hasLineSpeed());
    EXPECT_FALSE(link->sendBreak());
    EXPECT_EQ(withCrc("RESET"), exchange(*link, "RESET "));
    // A reply with line feeds inside reads them as carriage returns.
    EXPECT_EQ(withCrc("NDI-SIM System Control Unit\rFirmware 010.004\r"), exchange(*link, "VER 0"));

    // A silent unit: a time-out, not a failure.
    auto start = Clock::now();
    EXPECT_EQ("", exchange(*link, "SSTAT 0007"));
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_FALSE(link->failed());

    // A shortened bound and a wake-up end a wait long before its own bound.
    link->setReplyTimeout(30000);
    link->write("SSTAT 0007\r");  // answered
    char buffer[100];
    EXPECT_GT(link->readLine(buffer, 99), 0);
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        link->setReplyTimeout(100);
        link->wake();
    });
    start = Clock::now();
    EXPECT_EQ(-1, link->readLine(buffer, 99));
    waker.join();
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_FALSE(link->failed());
}

TEST(NDITcpTransportTest, UnitDroppingTheConnectionFailsTheLink) {
    struct Case {
        const char* what;
        const char* fault;
        const char* says;  // in ndi-sim's log
    } cases[] = {
        {"end of stream", "INIT#2=hangup", "connection closed by the unit"},
        {"connection reset", "INIT#2=hangup:reset", "connection reset by the unit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NdiSim sim({"--fault", c.fault}, NdiLink::Tcp);
        auto link = connectTo(sim);
        EXPECT_EQ(withCrc("OKAY"), exchange(*link, "INIT "));
        const auto start = Clock::now();
        EXPECT_EQ("", exchange(*link, "INIT "));
        // Known at once, not after the reply bound.
        EXPECT_TRUE(link->failed());
        EXPECT_LT(secondsSince(start), 0.9);
        EXPECT_FALSE(link->write("INIT \r"));
        EXPECT_TRUE(sim.process().waitForErr(c.says, 5000));
        // The unit takes the next client.
        auto again = connectTo(sim);
        EXPECT_EQ(withCrc("OKAY"), exchange(*again, "INIT "));
    }
}

TEST(NDITcpTransportTest, OneClientAtATime) {
    NdiSim sim({}, NdiLink::Tcp);
    auto first = connectTo(sim);
    EXPECT_EQ(withCrc("OKAY"), exchange(*first, "INIT "));
    // The second connection is accepted and closed: its link fails.
    auto second = connectTo(sim);
    EXPECT_EQ("", exchange(*second, "INIT "));
    EXPECT_TRUE(second->failed());
    EXPECT_TRUE(sim.process().waitForErr("busy: a second client closed", 5000));
    EXPECT_EQ(withCrc("OKAY"), exchange(*first, "INIT "));
    // Once the first has gone, the next one is served.
    first.reset();
    ASSERT_TRUE(sim.process().waitForErr("client closed the connection", 5000));
    auto third = connectTo(sim);
    EXPECT_EQ(withCrc("OKAY"), exchange(*third, "INIT "));
}

TEST(NDITcpTransportTest, MutedUnitAnswersAgainLater) {
    NdiSim sim({"--fault", "INIT#2=mute:1.5"}, NdiLink::Tcp);
    auto link = connectTo(sim);
    link->setReplyTimeout(300);
    EXPECT_EQ(withCrc("OKAY"), exchange(*link, "INIT "));
    const auto start = Clock::now();
    EXPECT_EQ("", exchange(*link, "INIT "));
    EXPECT_EQ("", exchange(*link, "INIT "));
    EXPECT_FALSE(link->failed());
    std::string reply;
    while (reply.empty() && secondsSince(start) < 10) reply = exchange(*link, "INIT ");
    EXPECT_EQ(withCrc("OKAY"), reply);
    EXPECT_GE(secondsSince(start), 1.4);
}

TEST(NDITcpTransportTest, UnreachableUnit) {
    NDITcpTransport link;
    std::string why;
    // Nothing listens on port 1 of the loopback address.
    EXPECT_FALSE(link.connect("127.0.0.1", 1, 500, why));
    EXPECT_EQ("Connection refused", why);
    EXPECT_FALSE(link.write("INIT \r"));

    // A listener that accepts nobody, its queue full: the handshake of a
    // further connection is not answered, as with a unit whose cable is out.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(listener, 0));
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size);
    const int port = ntohs(addr.sin_port);
    std::vector<std::unique_ptr<NDITcpTransport>> queued;
    bool timedOut = false;
    // The kernel queues one or two before it stops answering.
    for (int i = 0; i < 4 && !timedOut; ++i) {
        auto extra = std::make_unique<NDITcpTransport>();
        const auto start = Clock::now();
        if (extra->connect("127.0.0.1", port, 300, why)) {
            queued.push_back(std::move(extra));
            continue;
        }
        timedOut = true;
        EXPECT_EQ("no connection within 300 ms", why);
        EXPECT_GE(secondsSince(start), 0.25);
        EXPECT_LT(secondsSince(start), 3.0);
    }
    EXPECT_TRUE(timedOut);
    ::close(listener);
}
