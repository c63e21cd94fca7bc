// The EndoScout simulator's own behaviour: framing, pose, fault options and log.
// The module tests cover the client against it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Subprocess.h"

namespace {

// Sizes of the header block and of each zero-padded record block the simulator sends.
constexpr size_t kHeader = 16;
constexpr size_t kRecord = 89;
const std::string kSim = std::string(BUILD_DIR) + "/endoscout-sim";

using Clock = std::chrono::steady_clock;

// A blocking TCP client to the simulator on the loopback address. It throws if the socket or the
// connection fails, so the destructor only runs for a connected descriptor.
class Client {
public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
            throw std::runtime_error("cannot connect to the simulator");
    }
    ~Client() { close(fd_); }

    // Each request is one carriage return, and count of them go in one send, so requests are
    // pipelined. MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
    void request(int count = 1) {
        std::string crs(static_cast<size_t>(count), '\r');
        ASSERT_EQ(send(fd_, crs.data(), crs.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(crs.size()));
    }

    // Up to `n` bytes; fewer when the peer closes or `timeoutMs` passes first.
    std::string read(size_t n, int timeoutMs = 3000) {
        std::string out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            // The remaining time is computed afresh each round, so many small reads share one
            // deadline; on timeout whatever arrived is returned.
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            char buf[512];
            ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            // A recv of 0 is an orderly close; a negative result with ECONNRESET also marks a
            // reset, which lets tests tell the two apart.
            if (got <= 0) {
                closed_ = true;
                reset_ = got < 0 && errno == ECONNRESET;
                break;
            }
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    bool closedByPeer() const { return closed_; }
    bool resetByPeer() const { return reset_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    bool reset_ = false;
};

// conversions is sscanf's count, 9 for a whole record. v holds x, y, z and the four orientation
// values, and last holds the integer before 0000.
struct Record {
    int conversions = 0;
    int sensor = 0;
    float v[7] = {};
    int last = 0;
};

// Scans as the client does: the text up to the first zero byte.
Record parse(const std::string& block) {
    Record r;
    // Building from c_str stops at the first zero byte, so the padding is never scanned.
    const std::string text(block.c_str());
    r.conversions =
        std::sscanf(text.c_str(), "DATA%d %f %f %f %f %f %f %f %d 0000", &r.sensor, &r.v[0],
                    &r.v[1], &r.v[2], &r.v[3], &r.v[4], &r.v[5], &r.v[6], &r.last);
    return r;
}

// Wall-clock milliseconds, the clock the simulator's logged send times are compared against.
double realtimeMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// One request first gets the header, and three more sent together get one record each. With radius
// 20, x and y lie on that circle, z is the record's number, the orientation has unit length, and
// the text is followed only by zero bytes.
TEST(EndoScoutSim, AnswersEachRequestWithHeaderThenZeroPaddedRecords) {
    Subprocess sim({kSim, "--sensor", "7", "--radius", "20"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0) << sim.err();
    Client c(port);
    c.request();
    const std::string header = c.read(kHeader);
    ASSERT_EQ(header.size(), kHeader);
    EXPECT_EQ(header[0], '#');

    c.request(3);  // pipelined requests get one block each
    for (int k = 1; k <= 3; ++k) {
        const std::string block = c.read(kRecord);
        ASSERT_EQ(block.size(), kRecord) << "record " << k;
        const Record r = parse(block);
        ASSERT_EQ(r.conversions, 9) << block.c_str();
        EXPECT_EQ(r.sensor, 7);
        EXPECT_NEAR(std::hypot(r.v[0], r.v[1]), 20.0, 1e-2) << block.c_str();
        EXPECT_EQ(r.v[2], static_cast<float>(k)) << "z carries the sequence number";
        EXPECT_NEAR(
            std::sqrt(r.v[3] * r.v[3] + r.v[4] * r.v[4] + r.v[5] * r.v[5] + r.v[6] * r.v[6]), 1.0,
            1e-5);
        const size_t textEnd = block.find('\0');
        ASSERT_NE(textEnd, std::string::npos);
        EXPECT_EQ(block.find_first_not_of('\0', textEnd), std::string::npos) << "padding";
    }
    // A 100 ms wait with no request outstanding must bring nothing and leave the connection open.
    EXPECT_EQ(c.read(1, 100), "") << "nothing is sent without a request";
    EXPECT_FALSE(c.closedByPeer());
}

// Seven requests bring the header and six records. With every third malformed, records 3 and 6
// scan eight values and the rest nine, all still kRecord bytes long.
TEST(EndoScoutSim, MalformedEveryThirdRecordScansOnlyEightValues) {
    Subprocess sim({kSim, "--malformed-every", "3"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0) << sim.err();
    Client c(port);
    c.request(7);
    ASSERT_EQ(c.read(kHeader).size(), kHeader);
    const int expected[] = {9, 9, 8, 9, 9, 8};
    for (int want : expected) {
        const std::string block = c.read(kRecord);
        ASSERT_EQ(block.size(), kRecord) << "malformed records keep the block size";
        EXPECT_EQ(parse(block).conversions, want) << block.c_str();
    }
}

// Runs twice, with and without --header-once. The first client asks four times but gets only the
// header and two records before the close, and its fifth request must meet an orderly close. The
// second client gets a header only when headers are sent per connection, and its first record has
// z = 3.
TEST(EndoScoutSim, CloseAfterEndsTheConnectionAndServesTheNextClient) {
    struct Case {
        const char* what;
        bool headerOnce;
    } cases[] = {{"header on every connection", false}, {"--header-once", true}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::vector<std::string> args{"--close-after", "2"};
        if (tc.headerOnce) args.push_back("--header-once");
        args.insert(args.begin(), kSim);
        Subprocess sim(args);
        const int port = sim.waitForPort();
        ASSERT_GT(port, 0) << sim.err();
        {
            Client first(port);
            first.request(4);
            EXPECT_EQ(first.read(kHeader + 2 * kRecord).size(), kHeader + 2 * kRecord);
            first.request();  // arrives after the close: must not turn the end into a reset
            EXPECT_EQ(first.read(1), "");
            EXPECT_TRUE(first.closedByPeer());
            EXPECT_FALSE(first.resetByPeer()) << "a client would see a receive error";
        }
        Client second(port);
        second.request();
        // With --header-once the second connection's first request is answered with a record, so
        // one request is enough.
        if (!tc.headerOnce) {
            EXPECT_EQ(second.read(kHeader)[0], '#');
            second.request();
        }
        const Record r = parse(second.read(kRecord));
        EXPECT_EQ(r.conversions, 9);
        EXPECT_EQ(r.v[2], 3.0f) << "sequence goes on across connections";
    }
}

// After one record the simulator reads requests but answers none, without closing; SIGTERM then
// ends it with status 0.
TEST(EndoScoutSim, SilentAfterKeepsTheConnectionButAnswersNothing) {
    Subprocess sim({kSim, "--silent-after", "1"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0) << sim.err();
    Client c(port);
    c.request(2);
    EXPECT_EQ(c.read(kHeader + kRecord).size(), kHeader + kRecord);
    c.request();
    EXPECT_EQ(c.read(1, 300), "");
    EXPECT_FALSE(c.closedByPeer());
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(5000), 0) << "SIGTERM ends the simulator with status 0";
}

// At twenty records a second there are at least 50 ms between answers; the clock starts after all
// five requests are sent.
TEST(EndoScoutSim, RateSpacesTheAnswers) {
    Subprocess sim({kSim, "--rate", "20"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0) << sim.err();
    Client c(port);
    c.request(5);
    const auto start = Clock::now();
    ASSERT_EQ(c.read(kHeader).size(), kHeader);
    ASSERT_EQ(c.read(4 * kRecord).size(), 4 * kRecord);
    const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Four gaps of 50 ms at least; a slow machine only makes it longer.
    EXPECT_GE(elapsed, 195.0);
}

// Every second record is malformed, yet the log has one line for each of the three. A line holds
// the number, send time, x, y, z and 1 for a valid record, so record 2 is logged with 0.
TEST(EndoScoutSim, LogsEveryRecordWithItsSendTimeAndStopsOnSigint) {
    TempDir dir;
    const std::string logPath = dir.file("sim.log");
    Subprocess sim({kSim, "--malformed-every", "2", "--log", logPath});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0) << sim.err();
    Client c(port);
    // before and after bracket the sends, so each logged send time must fall between them, within
    // a millisecond for rounding.
    const double before = realtimeMs();
    c.request(4);
    ASSERT_EQ(c.read(kHeader).size(), kHeader);
    std::vector<Record> sent;
    for (int k = 0; k < 3; ++k) sent.push_back(parse(c.read(kRecord)));
    const double after = realtimeMs();

    sim.signal(SIGINT);  // with the client still connected
    EXPECT_EQ(sim.wait(5000), 0) << "SIGINT ends the simulator with status 0";

    std::ifstream log(logPath);
    for (int k = 1; k <= 3; ++k) {
        long seq = 0;
        double ms = 0, x = 0, y = 0, z = 0;
        int valid = -1;
        ASSERT_TRUE(log >> seq >> ms >> x >> y >> z >> valid) << "line " << k;
        EXPECT_EQ(seq, k);
        EXPECT_GE(ms, before - 1);
        EXPECT_LE(ms, after + 1);
        EXPECT_FLOAT_EQ(static_cast<float>(x), sent[k - 1].v[0]);
        EXPECT_FLOAT_EQ(static_cast<float>(y), sent[k - 1].v[1]);
        EXPECT_EQ(z, k);
        EXPECT_EQ(valid, k == 2 ? 0 : 1);
    }
    // A further token would be a log line with no record behind it.
    std::string extra;
    EXPECT_FALSE(log >> extra) << "one line per record";
}

}  // namespace
