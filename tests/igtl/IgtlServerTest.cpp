#include <gtest/gtest.h>

#include <thread>

#include "IgtlServer.h"
#include "IgtlTestClient.h"

using ot::IgtlItem;
using ot::IgtlServer;

// An image sink posts an image, then (its next image has no pose) "not
// present"; both wait for the network thread's same pass. The image is stale:
// neither a client connecting then nor the server's own view may take it as
// current.
TEST(IgtlServer, AnImageWaitingBehindItsNotPresentIsDropped) {
    IgtlServer server;
    ASSERT_EQ(server.listen("127.0.0.1", 0, 8), "");
    server.addSink("MR");
    IgtlItem image;
    image.kind = IgtlItem::Kind::Image;
    image.name = "MR";
    image.timeMs = 1.7e12;
    image.image = ot::Image(4, 4, 2, nullptr);
    server.post(image);
    IgtlItem lost;
    lost.kind = IgtlItem::Kind::Status;
    lost.name = "MR";
    lost.visible = false;
    lost.timeMs = 1.7e12 + 100;
    server.post(lost);

    std::thread network([&] { server.run(); });
    IgtlTestClient client(server.port());
    ASSERT_TRUE(client.connected());
    // State on connecting, then keep-alives (STATUS with an empty name).
    EXPECT_TRUE(client.waitFor(3000, [](const std::vector<IgtlTestClient::Received>& m) {
        for (const auto& r : m)
            if (r.type == "STATUS" && r.name.empty()) return true;
        return false;
    }));
    server.stop();
    network.join();
    server.closeAll();

    int lastCode = 0;
    for (const auto& r : client.messages()) {
        EXPECT_NE(r.type, "IMAGE") << "a stale image was sent as current";
        if (r.type == "STATUS" && r.name == "MR") lastCode = statusCode(r.body);
    }
    EXPECT_EQ(lastCode, 16) << "the image sink's last word must be not present";
    const IgtlServer::Snapshot s = server.snapshot();
    ASSERT_EQ(s.sinks.size(), 1u);
    EXPECT_FALSE(s.sinks[0].visible);
}
