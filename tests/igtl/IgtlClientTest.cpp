#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "IgtlClient.h"
#include "IgtlMessages.h"

using ot::IgtlClient;
using ot::IgtlItem;
using ot::IgtlPackedPtr;

namespace {

IgtlPackedPtr transform(const std::string& name, float x) {
    IgtlItem item;
    item.name = name;
    item.matrix[0][3] = x;
    std::string why;
    return ot::IgtlMessages::pack(item, why);
}

IgtlPackedPtr image(const std::string& name) {
    IgtlItem item;
    item.kind = IgtlItem::Kind::Image;
    item.name = name;
    item.image = ot::Image(256, 256, 2, nullptr);
    std::string why;
    return ot::IgtlMessages::pack(item, why);
}

std::string bytesOf(const IgtlPackedPtr& m) {
    return std::string(reinterpret_cast<const char*>(m->bytes()), m->size());
}

// Everything the peer has received so far.
std::string drain(int fd) {
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

}  // namespace

// A client that cannot take everything: the message cut short is finished
// from where it stopped, an unsent message is replaced by a newer one of its
// type and name, a STATUS is never replaced by a TRANSFORM of the same name,
// and a reply never replaces a streamed message.
TEST(IgtlClient, BacklogKeepsTheNewestPerTypeAndNameAndFinishesPartialMessages) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    IgtlClient client(fds[0], "test");
    const auto now = IgtlClient::Clock::now();

    const IgtlPackedPtr big = image("MR");
    client.queue(big, now);
    EXPECT_EQ(client.flush(now), "");
    ASSERT_TRUE(client.hasBacklog())
        << "the socket took a whole image; the test needs a full socket";

    IgtlItem lost;
    lost.kind = IgtlItem::Kind::Status;
    lost.name = "ToolA";
    lost.visible = false;
    std::string why;
    const IgtlPackedPtr status = ot::IgtlMessages::pack(lost, why);
    const IgtlPackedPtr reply = ot::IgtlMessages::status("ToolA", 1, "OK", 0, true);
    client.queue(transform("ToolA", 1), now);
    client.queue(status, now);
    client.queue(reply, now);
    client.queue(transform("ToolB", 2), now);
    const IgtlPackedPtr newestA = transform("ToolA", 3);
    client.queue(newestA, now);
    const IgtlPackedPtr newerImage = image("MR");
    client.queue(newerImage, now);  // the first image is being written: this one waits behind it
    EXPECT_EQ(client.pendingCount(), 6u);  // current image + A, STATUS, reply, B, next image

    const IgtlPackedPtr newestB = transform("ToolB", 4);
    std::string received;
    for (int i = 0; i < 1000 && client.hasBacklog(); ++i) {
        received += drain(fds[1]);
        ASSERT_EQ(client.flush(now), "");
        if (i == 0) client.queue(newestB, now);
    }
    received += drain(fds[1]);
    EXPECT_FALSE(client.hasBacklog());
    const std::string expected = bytesOf(big) + bytesOf(newestA) + bytesOf(status) +
                                 bytesOf(reply) + bytesOf(newestB) + bytesOf(newerImage);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the stream differs from whole messages in queue order";
    ::close(fds[1]);
}

TEST(IgtlClient, ReportsAFailedConnection) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    IgtlClient client(fds[0], "test");
    ::close(fds[1]);
    client.queue(transform("ToolA", 1), IgtlClient::Clock::now());
    EXPECT_NE(client.flush(IgtlClient::Clock::now()), "");
}
