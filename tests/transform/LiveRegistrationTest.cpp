#include <gtest/gtest.h>
#include <igtlTransformMessage.h>
#include <signal.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "IgtlTestClient.h"
#include "LiveTransform.h"
#include "Subprocess.h"
#include "ot/Pose.h"

namespace {

const std::string kEndoScoutSim = std::string(BUILD_DIR) + "/endoscout-sim";

// The x translations (RAS, mm) of the "ScopeToScanner" TRANSFORMs a client
// received after its first `skip` messages.
std::vector<double> scopeX(const IgtlTestClient& client, std::size_t skip = 0) {
    std::vector<double> out;
    const auto messages = client.messages();
    for (std::size_t i = skip; i < messages.size(); ++i) {
        if (messages[i].type != "TRANSFORM" || messages[i].name != "ScopeToScanner") continue;
        double t[3];
        transformTranslation(messages[i].body, t);
        out.push_back(t[0]);
    }
    return out;
}

}  // namespace

// The EndoScout's poses (x within ±50 mm) go out through a live Transform
// named TrackerToScanner, with the default coordinates (LPS). A client sends
// TrackerToScanner as RAS 1000 mm along x: the next poses move 1000 mm along
// RAS x, and the file keeps the matrix in the server's frame (LPS: -1000);
// a restarted server starts from it.
TEST(LiveRegistration, AClientsTransformMovesTheNextPosesAndIsKept) {
    TempDir dir;
    Subprocess scout({kEndoScoutSim, "--rate", "40"});
    const int scoutPort = scout.waitForPort();
    ASSERT_GT(scoutPort, 0);
    const std::string file = dir.file("registration.txt");
    dir.write("c.xml",
              "<TrackingServer><configuration>"
              "<EndoScoutConfig host=\"127.0.0.1\" port=\"" +
                  std::to_string(scoutPort) +
                  "\"/><OpenIGTLinkConfig port=\"0\"/></configuration>"
                  "<OpenIGTLinkSink name=\"ScopeToScanner\">"
                  "<Transform name=\"TrackerToScanner\" file=\"" +
                  file +
                  "\"><EndoScoutSource number=\"1\"/></Transform>"
                  "</OpenIGTLinkSink></TrackingServer>");

    auto server =
        std::make_unique<Subprocess>(std::vector<std::string>{SERVER_BIN, dir.file("c.xml")});
    int port = igtlServerPort(*server);
    ASSERT_GT(port, 0) << server->err();
    {
        IgtlTestClient client(port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(waitUntil(10000, [&] { return scopeX(client).size() >= 5; })) << server->err();
        for (double x : scopeX(client)) EXPECT_LE(std::fabs(x), 50.01) << "before the registration";

        igtl::TransformMessage::Pointer registration = igtl::TransformMessage::New();
        registration->SetDeviceName("TrackerToScanner");
        igtl::Matrix4x4 m;
        igtl::IdentityMatrix(m);
        m[0][3] = 1000;
        registration->SetMatrix(m);
        // A TRANSFORM of another name changes nothing.
        igtl::TransformMessage::Pointer other = igtl::TransformMessage::New();
        other->SetDeviceName("NeedleToTracker");
        other->SetMatrix(m);
        ASSERT_TRUE(client.send(packedBytes(*other)));
        const std::size_t sentAt = client.messages().size();
        ASSERT_TRUE(client.send(packedBytes(*registration)));
        ASSERT_TRUE(server->waitForErr("TrackerToScanner: new matrix from a client", 10000))
            << server->err();
        ASSERT_TRUE(waitUntil(10000, [&] {
            const std::vector<double> x = scopeX(client, sentAt);
            return !x.empty() && x.back() > 900;
        })) << server->err();
        // Once moved, every later pose is moved.
        const std::vector<double> after = scopeX(client, sentAt);
        bool moved = false;
        for (double x : after) {
            if (x > 900) moved = true;
            if (moved) {
                EXPECT_NEAR(x, 1000, 50.01);
            }
        }
    }
    ot::Pose saved;
    bool found = false;
    std::string why;
    ASSERT_TRUE(ot::LiveTransform::readFile(file, saved, found, why)) << why;
    ASSERT_TRUE(found);
    EXPECT_NEAR(saved.translation[0], -1000, 1e-3) << "kept in the server's frame, LPS";
    // A shift in RAS is a shift in LPS too: no turn (both sides of the
    // registration change frame, the tracker's as clients see it and the scanner's).
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(saved.rotation[r][c], r == c ? 1 : 0, 1e-6) << r << "," << c;
    EXPECT_EQ(server->err().find("NeedleToTracker"), std::string::npos)
        << "a TRANSFORM of another name is ignored silently: " << server->err();
    server->signal(SIGINT);
    EXPECT_EQ(server->wait(10000), 0) << server->err();

    server = std::make_unique<Subprocess>(std::vector<std::string>{SERVER_BIN, dir.file("c.xml")});
    port = igtlServerPort(*server);
    ASSERT_GT(port, 0) << server->err();
    IgtlTestClient client(port);
    ASSERT_TRUE(waitUntil(10000, [&] { return scopeX(client).size() >= 5; })) << server->err();
    for (double x : scopeX(client)) EXPECT_NEAR(x, 1000, 50.01) << "after the restart";
    server->signal(SIGINT);
    EXPECT_EQ(server->wait(10000), 0) << server->err();
}
