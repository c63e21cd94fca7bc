#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "IgtlClient.h"
#include "IgtlMessages.h"

using ot::IgtlClient;
using ot::IgtlItem;
using ot::IgtlPackedPtr;

namespace {

// A message from a short label: "T A 1" a TRANSFORM of A at x = 1, "S A 0" /
// "S A 1" a STATUS of A not present / OK, "R A 5" a reply STATUS to A with
// time 5, "I MR 2" an image of MR with time 2, "D T1 0" an empty TDATA named T1.
IgtlPackedPtr make(const std::string& label) {
    const char kind = label[0];
    const std::string name = label.substr(2, label.find(' ', 2) - 2);
    const double value = std::stod(label.substr(label.rfind(' ') + 1));
    IgtlItem item;
    item.name = name;
    std::string why;
    switch (kind) {
        case 'T':
            item.matrix[0][3] = static_cast<float>(value);
            break;
        case 'S':
            item.kind = IgtlItem::Kind::Status;
            item.visible = value != 0;
            break;
        case 'R':
            return ot::IgtlMessages::status(name, 1, "OK", value * 1000, true);
        case 'D':
            return ot::IgtlMessages::trackingData(name, {});
        case 'I':
            item.kind = IgtlItem::Kind::Image;
            item.timeMs = value * 1000;
            item.image = ot::Image(256, 256, 2, nullptr);
            break;
    }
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

// A client whose socket is full (an image being written) is handed a sequence;
// after it drains, what arrived is whole messages in this order, and the last
// message of each name states the tool's current state.
TEST(IgtlClient, BacklogCoalescesWithoutReorderingANamesStatusAndPose) {
    struct Case {
        const char* what;
        std::vector<std::string> queued;    // after the image that fills the socket
        std::vector<std::string> expected;  // what follows that image on the wire
    } cases[] = {
        {"lost after a pose: the pose waiting is stale and dropped",
         {"S A 1", "T A 1", "S A 0"},
         {"S A 0"}},
        {"newer poses replace the waiting one in its place",
         {"T A 1", "T B 2", "T A 3"},
         {"T A 3", "T B 2"}},
        {"back in view: status before the pose", {"S A 0", "S A 1", "T A 4"}, {"S A 1", "T A 4"}},
        {"lost, back, lost: only the last state remains",
         {"T A 1", "S A 0", "S A 1", "T A 2", "S A 0"},
         {"S A 0"}},
        {"a pose after the status waits behind it",
         {"T A 1", "S A 0", "T B 2", "S A 1", "T A 3"},
         {"S A 1", "T B 2", "T A 3"}},
        {"replies are never coalesced, streamed messages keep their own slots",
         {"T A 1", "R A 1", "R A 2", "T A 3", "I MR 1", "I MR 2"},
         {"T A 3", "R A 1", "R A 2", "I MR 2"}},
        {"tracking data renamed by every STT_TDATA keeps one slot: the newest",
         {"D T1 0", "T A 1", "D T2 0", "D T3 0"},
         {"D T3 0", "T A 1"}},
        {"beyond 16 unsent replies the oldest are dropped",
         {"R q 1", "R q 2", "R q 3", "R q 4", "R q 5", "R q 6", "R q 7", "R q 8", "R q 9", "R q 10",
          "R q 11", "R q 12", "R q 13", "R q 14", "R q 15", "R q 16", "R q 17", "R q 18"},
         {"R q 3", "R q 4", "R q 5", "R q 6", "R q 7", "R q 8", "R q 9", "R q 10", "R q 11",
          "R q 12", "R q 13", "R q 14", "R q 15", "R q 16", "R q 17", "R q 18"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const int small = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const auto now = IgtlClient::Clock::now();
        IgtlClient client(fds[0], "test", {}, now, 0);
        const IgtlPackedPtr first = make("I MR 0");
        client.queue(first, now);
        EXPECT_EQ(client.flush(now), "");
        ASSERT_TRUE(client.hasBacklog()) << "the socket took a whole image; it must be full";

        // Equal labels give equal bytes; the expected stream from the labels.
        std::map<std::string, IgtlPackedPtr> made;
        for (const std::string& label : c.queued) {
            made[label] = make(label);
            client.queue(made[label], now);
        }
        std::string expected = bytesOf(first);
        for (const std::string& label : c.expected) expected += bytesOf(made.at(label));

        std::string received;
        for (int i = 0; i < 10000 && client.hasBacklog(); ++i) {
            received += drain(fds[1]);
            ASSERT_EQ(client.flush(now), "");
        }
        received += drain(fds[1]);
        EXPECT_FALSE(client.hasBacklog());
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected) << "the stream differs from the expected messages";
        EXPECT_EQ(client.stats()->sent.load(), c.expected.size() + 1);
        EXPECT_EQ(client.stats()->dropped.load(), c.queued.size() - c.expected.size());
        ::close(fds[1]);
    }
}

TEST(IgtlClient, ReportsAFailedConnection) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    IgtlClient client(fds[0], "test", {}, IgtlClient::Clock::now(), 0);
    ::close(fds[1]);
    client.queue(make("T A 1"), IgtlClient::Clock::now());
    EXPECT_NE(client.flush(IgtlClient::Clock::now()), "");
}
