// What a client is told, through the server binary with the NDI simulator:
// its state on connecting, keep-alives, tools lost out of TDATA, what a client
// sends that the server skips, and a client flooding requests.
#include <gtest/gtest.h>
#include <igtlTrackingDataMessage.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "IgtlTestClient.h"
#include "IgtlWire.h"
#include "NdiSim.h"
#include "ProcStat.h"
#include "Subprocess.h"

namespace {

using Messages = std::vector<IgtlTestClient::Received>;

struct Server {
    TempDir dir;
    std::unique_ptr<Subprocess> process;
    int port = 0;

    Server(const NdiSim& sim, const std::string& nodes) {
        dir.write("c.xml", "<TrackingServer><configuration><NDIConfig device=\"" + sim.device() +
                               "\"/><OpenIGTLinkConfig port=\"0\"/></configuration>" + nodes +
                               "</TrackingServer>");
        process =
            std::make_unique<Subprocess>(std::vector<std::string>{SERVER_BIN, dir.file("c.xml")});
        port = igtlServerPort(*process);
    }
    ~Server() {
        if (process->running()) {
            process->signal(SIGINT);
            process->wait(10000);
        }
    }
};

std::string sink(const std::string& name, const std::string& toolID) {
    return "<OpenIGTLinkSink name=\"" + name + "\" scale=\"1000\"><AuroraSource toolID=\"" +
           toolID + "\"/></OpenIGTLinkSink>";
}

// The messages of `name`, in order.
Messages of(const Messages& all, const std::string& name) {
    Messages out;
    for (const auto& r : all)
        if (r.name == name) out.push_back(r);
    return out;
}

bool has(const Messages& m, const std::string& type, const std::string& name) {
    return std::any_of(m.begin(), m.end(),
                       [&](const auto& r) { return r.type == type && r.name == name; });
}

// "STATUS 16", "STATUS 1", "TRANSFORM", ... for a compact failure message.
std::string describe(const Messages& m) {
    std::string out;
    for (const auto& r : m)
        out += r.type + (r.type == "STATUS" ? " " + std::to_string(statusCode(r.body)) : "") + ", ";
    return out;
}

}  // namespace

// A client that connects first receives each sink's state, before anything
// newer of that name: STATUS OK and the newest pose for a visible tool,
// STATUS not present for a hidden one. While nothing else comes for 1 s, it
// receives an empty-named STATUS OK.
TEST(OpenIGTLinkTruth, StateOnConnectingThenKeepAlive) {
    NdiSim sim(
        {"--rate", "40", "--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B", "--fault", "BX=missing:0A"});
    Server server(sim, sink("Hidden", "TOOL-A") + sink("Visible", "TOOL-B"));
    ASSERT_GT(server.port, 0) << server.process->err();
    {
        IgtlTestClient first(server.port);  // until the server tracks both tools
        ASSERT_TRUE(first.waitFor(10000, [](const Messages& m) {
            return has(m, "TRANSFORM", "Visible");
        })) << server.process->err();
    }
    struct Case {
        const char* name;
        std::vector<std::string> firstTwo;  // its first two messages on connecting
    } cases[] = {
        {"Hidden", {"STATUS 16"}},
        {"Visible", {"STATUS 1", "TRANSFORM"}},
    };
    const double connecting = wallMs();
    IgtlTestClient client(server.port);
    ASSERT_TRUE(client.waitFor(10000, [](const Messages& m) {
        return has(m, "STATUS", "Hidden") && has(m, "TRANSFORM", "Visible");
    }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Messages m = of(client.messages(), c.name);
        std::vector<std::string> got;
        for (std::size_t i = 0; i < m.size() && got.size() < c.firstTwo.size(); ++i)
            got.push_back(m[i].type + (m[i].type == "STATUS"
                                           ? " " + std::to_string(statusCode(m[i].body))
                                           : ""));
        EXPECT_EQ(got, c.firstTwo) << describe(m);
        // Bound loose for sanitizer builds; the state is queued on accepting.
        EXPECT_LT(m.front().arrivalMs - connecting, 2000);
    }

    // The hidden tool stays hidden: a client of only that sink hears nothing
    // but keep-alives, at most once a second.
    NdiSim quiet({"--rate", "40", "--tool", "0A:TOOL-A", "--fault", "BX=missing:0A"});
    Server lonely(quiet, sink("Hidden", "TOOL-A"));
    ASSERT_GT(lonely.port, 0) << lonely.process->err();
    IgtlTestClient listener(lonely.port);
    ASSERT_TRUE(listener.waitFor(10000, [](const Messages& m) {
        return std::count_if(m.begin(), m.end(), [](const auto& r) { return r.name.empty(); }) >= 2;
    })) << describe(listener.messages());
    const Messages m = listener.messages();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0].name, "Hidden");
    EXPECT_EQ(statusCode(m[0].body), 16);
    double previous = m[0].arrivalMs;
    for (std::size_t i = 1; i < m.size(); ++i) {
        EXPECT_EQ(m[i].type, "STATUS");
        EXPECT_EQ(m[i].name, "");
        EXPECT_EQ(statusCode(m[i].body), 1);
        EXPECT_GT(m[i].arrivalMs - previous, 900) << "keep-alive " << i;
        previous = m[i].arrivalMs;
    }
}

// Tools lost one after the other: each leaves the next TDATA, and when the
// last is gone one TDATA without elements says so; after it no more TDATA
// (nothing changes). The last message of each tool is STATUS not present.
TEST(OpenIGTLinkTruth, LostToolsLeaveTrackingDataAndTheLastLeavesItEmpty) {
    NdiSim sim({"--rate", "40", "--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B", "--fault",
                "BX#120-=missing:0A", "--fault", "BX#200-=missing:0B"});
    Server server(sim, sink("ToolA", "TOOL-A") + sink("ToolB", "TOOL-B"));
    ASSERT_GT(server.port, 0) << server.process->err();
    IgtlTestClient client(server.port);
    ASSERT_TRUE(client.waitFor(10000, [](const Messages& m) {
        return has(m, "TRANSFORM", "ToolA") && has(m, "TRANSFORM", "ToolB");
    })) << server.process->err();
    igtl::StartTrackingDataMessage::Pointer start = igtl::StartTrackingDataMessage::New();
    start->SetDeviceName("Tracker");
    start->SetResolution(0);
    start->SetCoordinateName("");
    ASSERT_TRUE(client.send(packedBytes(*start)));
    auto emptyTdata = [](const Messages& m) {
        return std::any_of(m.begin(), m.end(),
                           [](const auto& r) { return r.type == "TDATA" && r.body.empty(); });
    };
    // Both tools are visible when tracking data starts, so an empty TDATA
    // comes only after the second tool was lost.
    ASSERT_TRUE(client.waitFor(30000, emptyTdata)) << server.process->err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Messages all = client.messages();

    // The element sets in order, repeats folded.
    std::vector<std::string> sets;
    for (const auto& r : all) {
        if (r.type != "TDATA") continue;
        std::string set;
        for (const std::string& n : trackingDataNames(r.body)) set += n + " ";
        if (sets.empty() || sets.back() != set) sets.push_back(set);
    }
    const std::vector<std::string> expected = {"ToolA ToolB ", "ToolB ", ""};
    ASSERT_GE(sets.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(sets.end() - 3, sets.end()), expected);
    const auto firstEmpty = std::find_if(
        all.begin(), all.end(), [](const auto& r) { return r.type == "TDATA" && r.body.empty(); });
    EXPECT_EQ(std::count_if(firstEmpty, all.end(), [](const auto& r) { return r.type == "TDATA"; }),
              1)
        << "TDATA after the empty one: " << describe(Messages(firstEmpty, all.end()));
    for (const char* name : {"ToolA", "ToolB"}) {
        const Messages m = of(all, name);
        ASSERT_FALSE(m.empty()) << name;
        EXPECT_EQ(m.back().type, "STATUS") << name << ": " << describe(m);
        EXPECT_EQ(statusCode(m.back().body), 16) << name;
    }
}

// What the server does not keep is skipped by its size, however large, and a
// message named in UTF-8 is skipped (logged once per client), not the
// client: the GET_STATUS behind each is answered on the same connection.
TEST(OpenIGTLinkTruth, LargeBodiesAndForeignNamesAreSkippedNotTheClient) {
    NdiSim sim({"--rate", "40", "--tool", "0A:TOOL-A"});
    Server server(sim, sink("ToolA", "TOOL-A"));
    ASSERT_GT(server.port, 0) << server.process->err();
    IgtlTestClient client(server.port);
    ASSERT_TRUE(client.connected());
    std::vector<unsigned char> utf8 = IgtlWire::header(1, "TRANSFORM", "Nadel\xc3\xa4", 48, 0);
    utf8.resize(utf8.size() + 48, 0);
    struct Case {
        const char* what;
        std::vector<unsigned char> head;
        std::size_t body;  // zero bytes sent after `head`
    } cases[] = {
        {"IMAGE of 2 MiB", IgtlWire::header(1, "IMAGE", "Volume", 2 << 20, 0), 2 << 20},
        {"version 2 POLYDATA of 16 MiB", IgtlWire::header(2, "POLYDATA", "Model", 16 << 20, 0),
         16 << 20},
        {"TRANSFORM with a UTF-8 name", utf8, 0},
        {"STRING over 1 MiB (refused, skipped)", IgtlWire::header(1, "STRING", "CMD_1", 2 << 20, 0),
         2 << 20},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "after" + std::to_string(++n);
        ASSERT_TRUE(client.send(c.head));
        const std::vector<unsigned char> zeros(1 << 20, 0);
        for (std::size_t left = c.body; left > 0;) {
            const std::size_t k = std::min(left, zeros.size());
            ASSERT_TRUE(client.send(std::vector<unsigned char>(zeros.begin(), zeros.begin() + k)));
            left -= k;
        }
        ASSERT_TRUE(client.send(getStatusRequest(name)));
        EXPECT_TRUE(client.waitFor(20000, [&](const Messages& m) {
            return std::any_of(m.begin(), m.end(), [&](const auto& r) {
                return r.type == "STATUS" && r.name == name && statusCode(r.body) == 1;
            });
        })) << server.process->err();
        EXPECT_FALSE(client.closed());
    }
    const std::string err = server.process->err();
    EXPECT_NE(err.find("TRANSFORM skipped: device name is not printable ASCII"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
    // One line per client: the STRING's refusal is not logged again.
    EXPECT_EQ(err.find("STRING skipped"), std::string::npos) << err;
}

// A client sends GET_STATUS with a new name each as fast as it can and reads a
// little now and then, while another receives poses: the other's latency
// stays close to that of an idle run, the server's memory stays flat, and the
// flooder's replies are bounded (it is told so in the log).
TEST(OpenIGTLinkTruth, FloodingClientNeitherDelaysOthersNorGrowsMemory) {
    NdiSim sim({"--rate", "40", "--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B"});
    Server server(sim, sink("ToolA", "TOOL-A") + sink("ToolB", "TOOL-B"));
    ASSERT_GT(server.port, 0) << server.process->err();
    IgtlTestClient reader(server.port);
    ASSERT_TRUE(reader.waitFor(10000, [](const Messages& m) { return m.size() > 40; }));
    auto p99 = [&](double from, double to) {
        std::vector<double> l;
        for (const auto& r : reader.messages())
            if (r.type == "TRANSFORM" && r.arrivalMs >= from && r.arrivalMs < to)
                l.push_back(r.arrivalMs - r.timeMs);
        std::sort(l.begin(), l.end());
        return l.empty() ? 1e9 : l[l.size() * 99 / 100];
    };
    const double idleFrom = wallMs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idleTo = wallMs();
    const long rssBefore = residentKiB(server.process->pid());

    IgtlTestClient flooder(server.port, false);
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        std::vector<unsigned char> batch;
        for (long i = 0; !stop.load(); ++i) {
            const std::vector<unsigned char> m = getStatusRequest("q" + std::to_string(i));
            batch.insert(batch.end(), m.begin(), m.end());
            if (batch.size() < 64 * 1024) continue;
            if (!flooder.send(batch)) break;
            sent += static_cast<long>(batch.size() / m.size());
            batch.clear();
            if (i % 8192 < 1200) {  // now and then, read a little
                char buffer[4096];
                ::recv(flooder.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
            }
        }
    });
    const double floodFrom = wallMs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double floodTo = wallMs();
    const long rssAfter = residentKiB(server.process->pid());
    stop.store(true);
    ::shutdown(flooder.fd(), SHUT_RDWR);
    flood.join();

    EXPECT_GT(sent.load(), 10000) << "the flooder sent too little to test anything";
    const double idle = p99(idleFrom, idleTo), flooded = p99(floodFrom, floodTo);
    // Generous for sanitizer builds on a shared machine; bench/igtl_latency
    // measures the figure.
    EXPECT_LT(flooded, idle + 50) << "p99 latency (ms) idle " << idle << ", flooded " << flooded;
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed blocks in quarantine: replies packed and
    // sent still add to the resident size for a while.
    const long allowedKiB = 16384;
#else
    const long allowedKiB = 4096;
#endif
    EXPECT_LT(rssAfter - rssBefore, allowedKiB)
        << "resident KiB before " << rssBefore << ", after " << rssAfter;
    EXPECT_TRUE(server.process->waitForErr("sends requests faster than it reads", 5000))
        << server.process->err();
    EXPECT_FALSE(reader.closed());
}
