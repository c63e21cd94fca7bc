#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "IgtlTestClient.h"
#include "NdiSim.h"
#include "Subprocess.h"

namespace {

const std::string kRdsSim = std::string(BUILD_DIR) + "/rds-sim";

// The server on a configuration with the NDI simulator's device, an
// OpenIGTLink server on a free port and `nodes`.
struct Server {
    TempDir dir;
    std::unique_ptr<Subprocess> process;
    int port = 0;

    Server(const std::string& modules, const std::string& nodes) {
        dir.write("c.xml", "<TrackingServer><configuration>" + modules +
                               "<OpenIGTLinkConfig port=\"0\"/></configuration>" + nodes +
                               "</TrackingServer>");
        process =
            std::make_unique<Subprocess>(std::vector<std::string>{SERVER_BIN, dir.file("c.xml")});
        port = igtlServerPort(*process);
    }
};

std::string ndiConfig(const NdiSim& sim) { return "<NDIConfig device=\"" + sim.device() + "\"/>"; }

std::string auroraSink(const std::string& name, const std::string& toolID) {
    return "<OpenIGTLinkSink name=\"" + name + "\" scale=\"1000\"><AuroraSource toolID=\"" +
           toolID + "\"/></OpenIGTLinkSink>";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// ReceiveClient's matrices: four rows "a, b, c, d" between two "=============" lines.
std::vector<std::vector<double>> printedMatrices(const std::string& out) {
    std::vector<std::vector<double>> matrices;
    const std::vector<std::string> l = lines(out);
    for (std::size_t i = 0; i + 5 < l.size(); ++i) {
        if (l[i] != "=============" || l[i + 5] != "=============") continue;
        std::vector<double> m;
        for (std::size_t r = 1; r <= 4; ++r) {
            std::istringstream row(l[i + r]);
            double v;
            char comma;
            for (int c = 0; c < 4 && row >> v; ++c) {
                m.push_back(v);
                row >> comma;
            }
        }
        if (m.size() == 16) matrices.push_back(m);
        i += 5;
    }
    return matrices;
}

float bigEndianFloat(const unsigned char* p) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = (bits << 8) | p[i];
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The IMAGE body's header as a viewer reads it: 16-bit signed little-endian
// samples, 256 x 256 x 1, the sink's spacing as the lengths of the axes, the
// origin at 0 (the image centre), then the samples. Without a tracker the
// image has the identity pose in LPS: in RAS on the wire its column and row
// axes point to the patient's right and anterior.
void expectImage(const std::vector<unsigned char>& body, const float spacing[3]) {
    ASSERT_EQ(body.size(), 72u + 256 * 256 * 2);
    EXPECT_EQ(body[2], 1) << "one component";
    EXPECT_EQ(body[3], 4) << "scalar type int16";
    EXPECT_EQ(body[4], 2) << "endian flag little";
    EXPECT_EQ(body[6] * 256 + body[7], 256);
    EXPECT_EQ(body[8] * 256 + body[9], 256);
    EXPECT_EQ(body[10] * 256 + body[11], 1);
    for (int axis = 0; axis < 3; ++axis) {
        double length = 0;
        for (int i = 0; i < 3; ++i) {
            const float v = bigEndianFloat(&body[12 + 4 * (3 * axis + i)]);
            length += v * v;
            const float sign = axis < 2 ? -1.0f : 1.0f;
            EXPECT_FLOAT_EQ(v, i == axis ? sign * spacing[axis] : 0.0f) << "axis " << axis;
        }
        EXPECT_NEAR(std::sqrt(length), spacing[axis], 1e-5);
        EXPECT_EQ(bigEndianFloat(&body[12 + 36 + 4 * axis]), 0.0f) << "origin";
    }
}

}  // namespace

// A client written by others, the library's own example, sees the poses the
// simulator sent: rotation from the quaternion (scalar first on the wire of
// the tracker), translation in mm, in RAS: the server's poses count as LPS
// (the default "coordinates"), so x and y rows are negated.
TEST(OpenIGTLinkStream, ReceiveClientPrintsThePosesTheSimulatorSent) {
    // Tool A: 90 degrees about z at (50, -25, -100) mm; tool B: no rotation at (0, 0, 12.5) mm.
    NdiSim sim({"--rate", "40", "--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B", "--pose",
                "0A:7071,0,0,7071,5000,-2500,-10000", "--pose", "0B:10000,0,0,0,0,0,1250"});
    Server server(ndiConfig(sim), auroraSink("ToolA", "TOOL-A") + auroraSink("ToolB", "TOOL-B"));
    ASSERT_GT(server.port, 0) << server.process->err();
    Subprocess client({RECEIVE_CLIENT_BIN, "127.0.0.1", std::to_string(server.port)});
    ASSERT_TRUE(waitUntil(20000, [&] { return printedMatrices(client.out()).size() >= 20; }))
        << client.out() << client.err() << server.process->err();
    server.process->signal(SIGINT);
    EXPECT_EQ(server.process->wait(10000), 0) << server.process->err();
    // It ends when the server closes the connection.
    EXPECT_EQ(client.wait(10000), 0);

    const std::vector<double> expected[2] = {
        {0, 1, 0, -50, -1, 0, 0, 25, 0, 0, 1, -100, 0, 0, 0, 1},
        {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 12.5, 0, 0, 0, 1},
    };
    int seen[2] = {0, 0};
    for (const std::vector<double>& m : printedMatrices(client.out())) {
        bool matched = false;
        for (int k = 0; k < 2 && !matched; ++k) {
            bool same = true;
            for (int i = 0; i < 16; ++i) same = same && std::fabs(m[i] - expected[k][i]) < 1e-3;
            if (same) {
                ++seen[k];
                matched = true;
            }
        }
        std::ostringstream text;
        for (double v : m) text << v << ' ';
        EXPECT_TRUE(matched) << "unexpected matrix " << text.str();
    }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_NE(client.err().find("Receiving TRANSFORM data type."), std::string::npos);
}

// igtl-listen shows each device by name and type: first its state on
// connecting (a STATUS), then poses, one STATUS when a tool goes out of view
// and one when it is back (no TRANSFORM between), and the reconstructed
// images with their sizes.
TEST(OpenIGTLinkStream, ListenerSeesPosesStatusChangesAndImages) {
    // Tool A is reported missing in tracking replies 80 to 100 (the module asks
    // with BX).
    NdiSim sim({"--rate", "40", "--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B", "--fault",
                "BX#80-100=missing:0A"});
    Subprocess rds({kRdsSim, "--channels", "1", "--rate", "5"});
    const int rdsPort = rds.waitForPort();
    ASSERT_GT(rdsPort, 0);
    Server server(
        ndiConfig(sim) + "<RDSConfig host=\"127.0.0.1\" port=\"" + std::to_string(rdsPort) +
            "\" channels=\"1\"/>",
        auroraSink("ToolA", "TOOL-A") + auroraSink("ToolB", "TOOL-B") +
            "<OpenIGTLinkSink name=\"MR\" spacing=\"1.5 1.5 5\"><RDSRecon channels=\"1\" "
            "lineorder=\"out_in\"><RDSSource number=\"1\"/></RDSRecon></OpenIGTLinkSink>");
    ASSERT_GT(server.port, 0) << server.process->err();
    Subprocess listener({IGTL_LISTEN_BIN, "127.0.0.1", std::to_string(server.port)});

    auto has = [&](const std::string& text) {
        return listener.out().find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitUntil(30000,
                          [&] {
                              const std::string out = listener.out();
                              const std::size_t lost =
                                  out.find("STATUS \"ToolA\"", out.find("TRANSFORM \"ToolA\""));
                              const std::size_t back = lost == std::string::npos
                                                           ? lost
                                                           : out.find("STATUS \"ToolA\"", lost + 1);
                              return back != std::string::npos &&
                                     out.find("TRANSFORM \"ToolA\"", back) != std::string::npos &&
                                     has("IMAGE \"MR\"");
                          }))
        << listener.out() << server.process->err();
    server.process->signal(SIGINT);
    EXPECT_EQ(server.process->wait(10000), 0) << server.process->err();
    EXPECT_EQ(listener.wait(10000), 0);

    std::vector<std::string> toolA;  // the types of ToolA's messages in order
    int statusB = 0, transformB = 0, images = 0;
    std::string firstB;
    for (const std::string& line : lines(listener.out())) {
        std::istringstream in(line);
        std::string type, name;
        in >> type >> name;
        if (name == "\"ToolA\"")
            toolA.push_back(type == "STATUS" ? line.substr(line.find("code")) : type);
        if (name == "\"ToolB\"") {
            if (firstB.empty()) firstB = type;
            // Statuses after the first pose: the state on connecting comes before.
            if (type == "STATUS" && transformB > 0) ++statusB;
            if (type == "TRANSFORM") ++transformB;
        }
        if (type == "IMAGE") {
            ++images;
            EXPECT_EQ(name, "\"MR\"");
            std::string ts, size, minWord, maxWord;
            double lo, hi;
            in >> ts >> size >> minWord >> lo >> maxWord >> hi;
            EXPECT_EQ(size, "256x256x1") << line;
            // Magnitudes of the phantom: none negative, the brightest near 24000.
            EXPECT_GE(lo, 0) << line;
            EXPECT_GT(hi, 12000) << line;
            EXPECT_LT(hi, 40000) << line;
        }
    }
    EXPECT_EQ(firstB, "STATUS");
    EXPECT_EQ(statusB, 0);
    EXPECT_GT(transformB, 10);
    ASSERT_FALSE(toolA.empty());
    EXPECT_NE(toolA.front(), "TRANSFORM");
    toolA.erase(toolA.begin(), std::find(toolA.begin(), toolA.end(), std::string("TRANSFORM")));
    EXPECT_GT(images, 0);
    // TRANSFORM..., STATUS not present, STATUS OK, TRANSFORM...
    const auto lost = std::find(toolA.begin(), toolA.end(), "code 16 \"not visible\"");
    ASSERT_NE(lost, toolA.end());
    ASSERT_NE(lost, toolA.begin());
    EXPECT_EQ(*(lost - 1), "TRANSFORM");
    ASSERT_LT(lost + 2, toolA.end());
    EXPECT_EQ(*(lost + 1), "code 1 \"visible\"");
    EXPECT_EQ(*(lost + 2), "TRANSFORM");
    EXPECT_EQ(std::count_if(toolA.begin(), toolA.end(),
                            [](const std::string& t) { return t != "TRANSFORM"; }),
              2);
}

// A client that never reads (small receive buffer) beside one that reads:
// the reader keeps its rate and latency while the other's data piles up,
// and the stalled one is dropped after 2 s without progress.
TEST(OpenIGTLinkStream, StalledClientIsDroppedWhileAReaderKeepsItsRate) {
    NdiSim sim({"--rate", "40", "--tool", "0A:TOOL-A", "--tool", "0B:TOOL-B"});
    Subprocess rds({kRdsSim, "--channels", "1", "--rate", "10"});
    const int rdsPort = rds.waitForPort();
    ASSERT_GT(rdsPort, 0);
    Server server(
        ndiConfig(sim) + "<RDSConfig host=\"127.0.0.1\" port=\"" + std::to_string(rdsPort) +
            "\" channels=\"1\"/>",
        auroraSink("ToolA", "TOOL-A") + auroraSink("ToolB", "TOOL-B") +
            "<OpenIGTLinkSink name=\"MR\" spacing=\"1.25 1.5 5\"><RDSRecon channels=\"1\" "
            "lineorder=\"out_in\"><RDSSource number=\"1\"/></RDSRecon></OpenIGTLinkSink>");
    ASSERT_GT(server.port, 0) << server.process->err();

    IgtlTestClient reader(server.port);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(reader.waitFor(20000, [](const auto& m) {
        return std::any_of(m.begin(), m.end(), [](const auto& r) { return r.type == "IMAGE"; });
    })) << server.process->err();
    const float spacing[3] = {1.25f, 1.5f, 5.0f};
    for (const auto& r : reader.messages())
        if (r.type == "IMAGE") expectImage(r.body, spacing);
    const double start = wallMs();
    IgtlTestClient stalled(server.port, false, 4096);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(server.process->waitForErr("dropped: it took no data for more than 2000 ms", 60000))
        << server.process->err();
    const double dropped = wallMs();
    EXPECT_GT(dropped - start, 2000);
    EXPECT_TRUE(waitUntil(10000, [&] { return stalled.drainAndCheckClosed(); }));
    // The reader goes on after the drop as before.
    const std::size_t before = reader.messages().size();
    EXPECT_TRUE(reader.waitFor(10000, [&](const auto& m) { return m.size() > before + 20; }));
    EXPECT_FALSE(reader.closed());

    std::vector<double> arrivals, latencies;
    for (const auto& r : reader.messages()) {
        if (r.type != "TRANSFORM" || r.name != "ToolA" || r.arrivalMs < start ||
            r.arrivalMs > dropped)
            continue;
        arrivals.push_back(r.arrivalMs);
        latencies.push_back(r.arrivalMs - r.timeMs);
    }
    ASSERT_GT(arrivals.size(), 10u);
    double gap = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        gap = std::max(gap, arrivals[i] - arrivals[i - 1]);
    std::sort(latencies.begin(), latencies.end());
    // A server that waited on the stalled client would leave gaps of seconds;
    // the bounds are loose for sanitizer builds on a busy machine.
    EXPECT_LT(gap, 1000) << "longest pause between poses at the reader, ms";
    EXPECT_LT(latencies[latencies.size() / 2], 250) << "median latency, ms";
    EXPECT_GT(arrivals.size() * 1000.0 / (dropped - start), 10) << "poses per second at the reader";
    server.process->signal(SIGINT);
    EXPECT_EQ(server.process->wait(10000), 0) << server.process->err();
}
