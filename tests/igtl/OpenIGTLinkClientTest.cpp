#include <dirent.h>
#include <gtest/gtest.h>
#include <igtlStatusMessage.h>
#include <igtlTrackingDataMessage.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IgtlTestClient.h"
#include "IgtlWire.h"
#include "NdiSim.h"
#include "Subprocess.h"

namespace {

std::unique_ptr<Subprocess> startServer(TempDir& dir, const std::string& name,
                                        const std::string& modules,
                                        const std::string& igtlAttributes,
                                        const std::string& nodes) {
    dir.write(name, "<TrackingServer><configuration>" + modules + "<OpenIGTLinkConfig " +
                        igtlAttributes + "/></configuration>" + nodes + "</TrackingServer>");
    return std::make_unique<Subprocess>(std::vector<std::string>{SERVER_BIN, dir.file(name)});
}

std::string auroraSinks() {
    return "<OpenIGTLinkSink name=\"ToolA\" scale=\"1000\"><AuroraSource "
           "toolID=\"TOOL-A\"/></OpenIGTLinkSink>"
           "<OpenIGTLinkSink name=\"ToolB\" scale=\"1000\"><AuroraSource "
           "toolID=\"TOOL-B\"/></OpenIGTLinkSink>";
}

std::vector<unsigned char> getStatus(const std::string& name) {
    igtl::GetStatusMessage::Pointer m = igtl::GetStatusMessage::New();
    m->SetDeviceName(name.c_str());
    return packedBytes(*m);
}

bool hasReply(const std::vector<IgtlTestClient::Received>& m, const std::string& name) {
    return std::any_of(m.begin(), m.end(), [&](const auto& r) {
        // STATUS body: code u16 first; 1 is OK.
        return r.type == "STATUS" && r.name == name && r.body.size() >= 2 && r.body[0] == 0 &&
               r.body[1] == 1;
    });
}

int count(const std::vector<IgtlTestClient::Received>& m, const std::string& type) {
    return static_cast<int>(
        std::count_if(m.begin(), m.end(), [&](const auto& r) { return r.type == type; }));
}

int openDescriptors(pid_t pid) {
    int n = 0;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

}  // namespace

// Slicer's version 2 STATUS on connecting is skipped by its body size, so
// the GET_STATUS behind it is answered; STT_TDATA brings TDATA with every
// visible tool at most once per resolution, STP_TDATA ends it.
TEST(OpenIGTLinkClients, RequestsAreAnsweredWhateverTheHeaderVersion) {
    NdiSim sim({"--rate", "40", "--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B"});
    TempDir dir;
    auto server = startServer(dir, "c.xml", "<NDIConfig device=\"" + sim.device() + "\"/>",
                              "port=\"0\"", auroraSinks());
    const int port = igtlServerPort(*server);
    ASSERT_GT(port, 0) << server->err();
    IgtlTestClient client(port);
    ASSERT_TRUE(client.connected());

    std::vector<unsigned char> hello = IgtlWire::version2(
        "STATUS", "Slicer", IgtlWire::statusContent(1, "connected"), "Source", "3D Slicer");
    std::vector<unsigned char> get = getStatus("Query");
    hello.insert(hello.end(), get.begin(), get.end());
    ASSERT_TRUE(client.send(hello));
    ASSERT_TRUE(client.waitFor(10000, [](const auto& m) { return hasReply(m, "Query"); }))
        << server->err();

    // Both tools seen, so that every TDATA holds both.
    ASSERT_TRUE(client.waitFor(10000, [](const auto& m) {
        auto seen = [&](const char* name) {
            return std::any_of(m.begin(), m.end(), [&](const auto& r) {
                return r.type == "TRANSFORM" && r.name == name;
            });
        };
        return seen("ToolA") && seen("ToolB");
    }));
    igtl::StartTrackingDataMessage::Pointer start = igtl::StartTrackingDataMessage::New();
    start->SetDeviceName("Tracker");
    start->SetResolution(200);
    start->SetCoordinateName("RAS");
    const double started = wallMs();
    ASSERT_TRUE(client.send(packedBytes(*start)));
    ASSERT_TRUE(client.waitFor(10000, [](const auto& m) { return count(m, "TDATA") >= 5; }));
    const double elapsed = wallMs() - started;
    std::vector<IgtlTestClient::Received> got = client.messages();
    // The request is acknowledged with RTS_TDATA, status 0 (success), before the data.
    const auto rts =
        std::find_if(got.begin(), got.end(), [](const auto& r) { return r.type == "RTS_TDATA"; });
    ASSERT_NE(rts, got.end());
    EXPECT_EQ(rts->name, "Tracker");
    ASSERT_EQ(rts->body.size(), 1u);
    EXPECT_EQ(rts->body[0], 0);
    EXPECT_LT(rts - got.begin(), std::find_if(got.begin(), got.end(), [](const auto& r) {
                                     return r.type == "TDATA";
                                 }) - got.begin());
    // Poses come at 40 Hz per tool; TDATA at most every 200 ms (and one at once).
    EXPECT_LE(count(got, "TDATA"), elapsed / 200 + 2);
    for (const auto& r : got) {
        if (r.type != "TDATA") continue;
        EXPECT_EQ(r.name, "Tracker");
        // Two elements of 70 bytes: name char[20], type u8, reserved u8, 12 floats.
        ASSERT_EQ(r.body.size(), 140u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.data())), "ToolA");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.data() + 70)), "ToolB");
    }

    igtl::StopTrackingDataMessage::Pointer stop = igtl::StopTrackingDataMessage::New();
    stop->SetDeviceName("Tracker");
    ASSERT_TRUE(client.send(packedBytes(*stop)));
    ASSERT_TRUE(client.send(getStatus("AfterStop")));  // answered after the stop was read
    ASSERT_TRUE(client.waitFor(10000, [](const auto& m) { return hasReply(m, "AfterStop"); }));
    const int tdata = count(client.messages(), "TDATA");
    const int transforms = count(client.messages(), "TRANSFORM");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(count(client.messages(), "TDATA"), tdata);
    // The stop is not answered: an RTS_TDATA after it crashes older 3D Slicer releases.
    EXPECT_EQ(count(client.messages(), "RTS_TDATA"), 1);
    EXPECT_GT(count(client.messages(), "TRANSFORM"), transforms);  // poses go on
    server->signal(SIGINT);
    EXPECT_EQ(server->wait(10000), 0) << server->err();
}

// A client that sends what cannot be OpenIGTLink is dropped with a log line;
// the others are served on.
TEST(OpenIGTLinkClients, GarbageDropsOnlyThatClient) {
    NdiSim sim({"--rate", "40", "--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B"});
    TempDir dir;
    auto server = startServer(dir, "c.xml", "<NDIConfig device=\"" + sim.device() + "\"/>",
                              "port=\"0\"", auroraSinks());
    const int port = igtlServerPort(*server);
    ASSERT_GT(port, 0) << server->err();
    IgtlTestClient good(port);
    ASSERT_TRUE(good.waitFor(10000, [](const auto& m) { return count(m, "TRANSFORM") > 0; }))
        << server->err();

    const std::string http =
        "GET / HTTP/1.1\r\nHost: localhost:18944\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        const char* logged;
    } cases[] = {
        {"a web browser", std::vector<unsigned char>(http.begin(), http.end()),
         "device name is not text"},
        {"header version 0", IgtlWire::header(0, "STATUS", "x", 0, 0), "header version 0"},
        {"a type that is not NUL-padded text",
         IgtlWire::header(1, std::string("STAT\0US", 7), "x", 0, 0), "message type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IgtlTestClient bad(port);
        ASSERT_TRUE(bad.connected());
        ASSERT_TRUE(bad.send(c.bytes));
        EXPECT_TRUE(waitUntil(10000, [&] { return bad.closed(); }));
        EXPECT_TRUE(
            server->waitForErr(std::string("dropped: invalid message header (") + c.logged, 10000))
            << server->err();
    }
    const std::size_t before = good.messages().size();
    EXPECT_TRUE(good.waitFor(10000, [&](const auto& m) { return m.size() > before + 20; }));
    EXPECT_FALSE(good.closed());
    EXPECT_TRUE(server->running());
    server->signal(SIGINT);
    EXPECT_EQ(server->wait(10000), 0) << server->err();
}

// Hundreds of clients come and go (politely, abruptly, after a request): each
// is noticed at once and its socket closed, so the server's descriptors stay
// as many as before. A client beyond maxClients is refused.
TEST(OpenIGTLinkClients, DescriptorCountStaysFlatAndMaxClientsHolds) {
    TempDir dir;
    auto server = startServer(dir, "c.xml", "", "port=\"0\" maxClients=\"3\"", "");
    const int port = igtlServerPort(*server);
    ASSERT_GT(port, 0) << server->err();
    {
        IgtlTestClient warmUp(port);  // the first client's allocations are not a leak
        ASSERT_TRUE(warmUp.send(getStatus("warm-up")));
        ASSERT_TRUE(warmUp.waitFor(10000, [](const auto& m) { return hasReply(m, "warm-up"); }));
    }
    ASSERT_TRUE(server->waitForErr("disconnected", 10000));
    const int baseline = openDescriptors(server->pid());
    ASSERT_GT(baseline, 0);

    for (int i = 0; i < 300; ++i) {
        IgtlTestClient c(port, i % 3 == 0);
        ASSERT_TRUE(c.connected()) << "connection " << i;
        if (i % 3 == 0) {
            ASSERT_TRUE(c.send(getStatus("c" + std::to_string(i))));
            ASSERT_TRUE(c.waitFor(
                10000, [&](const auto& m) { return hasReply(m, "c" + std::to_string(i)); }));
        } else if (i % 3 == 1) {
            const linger reset{1, 0};  // leave with a reset instead of a close
            ASSERT_TRUE(c.send(getStatus("half")));
            setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
    }
    // Every connection accounted for in the log (accepted or refused, and each
    // accepted one gone again), then the descriptors.
    auto occurrences = [&](const std::string& text) {
        const std::string err = server->err();
        int n = 0;
        for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(waitUntil(10000, [&] {
        const int accepted = occurrences(" connected (");
        return accepted + occurrences(" refused: ") == 301 &&
               occurrences(" disconnected\n") + occurrences(" dropped: ") == accepted;
    })) << server->err();
    EXPECT_TRUE(waitUntil(10000, [&] { return openDescriptors(server->pid()) == baseline; }))
        << openDescriptors(server->pid()) << " descriptors open, " << baseline << " before";

    std::vector<std::unique_ptr<IgtlTestClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<IgtlTestClient>(port));
    IgtlTestClient fourth(port);
    EXPECT_TRUE(waitUntil(10000, [&] { return fourth.closed(); }));
    EXPECT_TRUE(server->waitForErr("refused: already 3 clients (maxClients)", 10000))
        << server->err();
    for (auto& c : clients) {
        ASSERT_TRUE(c->send(getStatus("kept")));
        EXPECT_TRUE(c->waitFor(10000, [](const auto& m) { return hasReply(m, "kept"); }));
    }
    server->signal(SIGINT);
    EXPECT_EQ(server->wait(10000), 0) << server->err();
}

// Stopped while a client is connected (its connection lingers in TIME_WAIT),
// the server starts on the same port again at once; a second server on a
// port in use fails with the reason.
TEST(OpenIGTLinkClients, RestartedServerListensAgainAtOnce) {
    TempDir dir;
    auto first = startServer(dir, "a.xml", "", "port=\"0\"", "");
    const int port = igtlServerPort(*first);
    ASSERT_GT(port, 0) << first->err();
    {
        IgtlTestClient c(port);
        ASSERT_TRUE(c.send(getStatus("first")));
        ASSERT_TRUE(c.waitFor(10000, [](const auto& m) { return hasReply(m, "first"); }));
        first->signal(SIGINT);
        EXPECT_EQ(first->wait(10000), 0) << first->err();
        EXPECT_TRUE(waitUntil(10000, [&] { return c.closed(); }));
    }
    auto second = startServer(dir, "b.xml", "", "port=\"" + std::to_string(port) + "\"", "");
    ASSERT_EQ(igtlServerPort(*second), port) << second->err();
    IgtlTestClient c(port);
    ASSERT_TRUE(c.send(getStatus("second")));
    EXPECT_TRUE(c.waitFor(10000, [](const auto& m) { return hasReply(m, "second"); }));

    auto third = startServer(dir, "c.xml", "", "port=\"" + std::to_string(port) + "\"", "");
    EXPECT_EQ(third->wait(10000), 1);
    EXPECT_NE(third->err().find("c.xml:1: OpenIGTLinkConfig: cannot listen on 127.0.0.1:" +
                                std::to_string(port) + ": Address already in use"),
              std::string::npos)
        << third->err();
    second->signal(SIGINT);
    EXPECT_EQ(second->wait(10000), 0) << second->err();
}
