// Recording what the raw data server sends ("RDSConfig" "record") and serving
// the recording again with rds-sim --replay.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "AceLogCapture.h"
#include "RDSProtocol.h"
#include "RDSRecorder.h"
#include "RDSRecording.h"
#include "RDSRecordingReader.h"
#include "Subprocess.h"

namespace {

const std::string kSim = std::string(BUILD_DIR) + "/rds-sim";

std::string recordingWith(const std::vector<std::pair<ot::RDSRecordHead, std::string>>& records) {
    std::string file(ot::kRDSRecordingHeadBytes, '\0');
    ot::encodeRDSRecordingHead(reinterpret_cast<unsigned char*>(&file[0]));
    for (const auto& [head, bytes] : records) {
        unsigned char raw[ot::kRDSRecordHeadBytes];
        ot::encodeRDSRecordHead(head, raw);
        file.append(reinterpret_cast<const char*>(raw), sizeof raw);
        file += bytes;
    }
    return file;
}

std::vector<std::string> pngs(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* d = opendir(directory.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strstr(e->d_name, ".png")) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

long count(const std::string& text, const std::string& needle) {
    long n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// A server reconstructing 2-channel images from `port` into `images`, with
// `extra` attributes on RDSConfig.
std::string chain(int port, const std::string& images, const std::string& extra = "") {
    return "<TrackingServer>\n<configuration><RDSConfig host=\"127.0.0.1\" port=\"" +
           std::to_string(port) + "\" channels=\"2\" " + extra +
           "/></configuration>\n<ImageFileSink directory=\"" + images +
           "\" prefix=\"img\"><RDSRecon channels=\"2\" lineorder=\"out_in\"><RDSSource "
           "number=\"1\"/>"
           "</RDSRecon></ImageFileSink>\n</TrackingServer>\n";
}

// A client of the simulator: connects, sends the start command, and notes
// when each byte arrives.
class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        const auto command = ot::rdsStartCommand();
        connected_ = connected_ && ::send(fd_, command.data(), command.size(), MSG_NOSIGNAL) ==
                                       static_cast<ssize_t>(command.size());
        start_ = std::chrono::steady_clock::now();
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    // Reads until `count` bytes came, the server closed or `timeoutMs` passed.
    // Each byte gets the milliseconds from the start command to its arrival.
    void read(std::size_t count, int timeoutMs) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (bytes.size() < count && !closed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                limit - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
            char buffer[256];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                return;
            }
            const double at =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
                    .count();
            bytes.append(buffer, static_cast<std::size_t>(n));
            arrivals.insert(arrivals.end(), static_cast<std::size_t>(n), at);
        }
    }
    std::string bytes;
    std::vector<double> arrivals;
    bool closed = false;

private:
    int fd_ = -1;
    bool connected_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

TEST(RDSRecording, ReaderTakesWhatWasWrittenAndRefusesDamage) {
    ot::RDSRecordHead connected{1797103262123456, ot::RDSRecordKind::Connected, 0};
    ot::RDSRecordHead bytes{1797103262223456, ot::RDSRecordKind::Bytes, 3};
    const std::string good = recordingWith({{connected, ""}, {bytes, "abc"}});
    std::string badKind = good;
    badKind[ot::kRDSRecordingHeadBytes + 8] = 7;
    struct Case {
        const char* what;
        std::string content;
        int records;        // read before the end or the error
        const char* error;  // empty: a clean end; nullptr: open fails
    } cases[] = {
        {"two records", good, 2, ""},
        {"cut within the bytes", good.substr(0, good.size() - 1), 1,
         "recording cut within a record"},
        {"cut within a head", good.substr(0, good.size() - 5), 1,
         "recording cut within a record head"},
        {"unknown kind", badKind, 0, "damaged record head"},
        {"not a recording", "{\"node\": \"a\"}\n", 0, nullptr},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("r.rds", c.content);
        ot::RDSRecordingReader reader;
        std::string error;
        if (!c.error) {
            EXPECT_FALSE(reader.open(dir.file("r.rds"), error)) << c.what;
            EXPECT_NE(error.find("not a raw data recording"), std::string::npos)
                << c.what << ": " << error;
            continue;
        }
        ASSERT_TRUE(reader.open(dir.file("r.rds"), error)) << c.what << ": " << error;
        ot::RDSRecordHead head;
        std::vector<unsigned char> data;
        int n = 0;
        while (reader.next(head, data, error)) {
            if (n == 0) {
                EXPECT_EQ(head.timeUs, connected.timeUs) << c.what;
            } else {
                EXPECT_EQ(std::string(data.begin(), data.end()), "abc") << c.what;
            }
            ++n;
        }
        EXPECT_EQ(n, c.records) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

// A session with a reconnection (the scanner cuts a message and closes), five
// distinct images a second apart (so that the main loop, busy with the first
// reconstruction, never sees two images end between two of its passes): recorded by the server,
// served again by rds-sim --replay to a second server, whose images are those of the live session,
// byte for byte.
TEST(RDSRecordReplay, ReplayedSessionGivesTheLiveImages) {
    TempDir dir;
    const std::string recording = dir.file("session.rds");
    {
        Subprocess sim({kSim, "--channels", "2", "--rate", "1", "--images", "5", "--vary",
                        "--close-mid-message", "2"});
        const int port = sim.waitForPort();
        ASSERT_GT(port, 0) << sim.err();
        dir.write("live.xml", chain(port, dir.file("live"), "record=\"" + recording + "\""));
        Subprocess server({SERVER_BIN, dir.file("live.xml")});
        ASSERT_TRUE(waitUntil(60000, [&] { return pngs(dir.file("live")).size() >= 5; }))
            << server.out() << server.err() << sim.out();
        server.signal(SIGINT);
        ASSERT_EQ(server.wait(10000), 0) << server.err();
        ASSERT_NE(sim.out().find("closing mid-message"), std::string::npos) << sim.out();
    }
    const auto live = pngs(dir.file("live"));
    ASSERT_EQ(live.size(), 5u);

    Subprocess replayer({kSim, "--replay", recording});
    const int port = replayer.waitForPort();
    ASSERT_GT(port, 0) << replayer.err();
    dir.write("replay.xml", chain(port, dir.file("replayed")));
    Subprocess server({SERVER_BIN, dir.file("replay.xml")});
    ASSERT_TRUE(replayer.waitForOut("replay finished", 60000)) << replayer.out() << server.err();
    ASSERT_TRUE(waitUntil(10000, [&] { return pngs(dir.file("replayed")).size() >= live.size(); }));
    server.signal(SIGINT);
    ASSERT_EQ(server.wait(10000), 0) << server.err();
    // The replay closed where the scanner had closed, and the server came back.
    EXPECT_NE(replayer.out().find("recorded connection ended"), std::string::npos)
        << replayer.out();
    EXPECT_EQ(count(replayer.out(), "start command received"), 2) << replayer.out();

    ASSERT_EQ(pngs(dir.file("replayed")), live);
    std::vector<std::string> seen;
    for (const auto& name : live) {
        const std::string image = readFile(dir.file("live/" + name));
        EXPECT_EQ(readFile(dir.file("replayed/" + name)), image) << name;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), image), 0)
            << name << " repeats an earlier image";
        seen.push_back(image);
    }
}

TEST(RDSRecordReplay, WriteErrorStopsTheRecordingOnceAndReceptionGoesOn) {
    Subprocess sim({kSim, "--channels", "2", "--rate", "10"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0);
    TempDir dir;
    dir.write("c.xml", chain(port, dir.file("images"), "record=\"/dev/full\""));
    Subprocess server({SERVER_BIN, dir.file("c.xml")});
    ASSERT_TRUE(
        server.waitForErr("recording to '/dev/full' stopped: No space left on device", 15000))
        << server.err();
    const std::size_t before = pngs(dir.file("images")).size();
    ASSERT_TRUE(waitUntil(15000, [&] { return pngs(dir.file("images")).size() >= before + 3; }))
        << server.err();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(10000), 0) << server.err();
    EXPECT_EQ(count(server.err(), "recording to"), 1) << server.err();
}

TEST(RDSRecordReplay, RecordFileMistakesAreConfigurationErrors) {
    TempDir dir;
    dir.write("notes.txt", "not a recording\n");
    struct Case {
        const char* what;
        std::string record;
        const char* error;
    } cases[] = {
        {"a file of another kind", dir.file("notes.txt"), "exists and is not a raw data recording"},
        {"a folder that does not exist", dir.file("none/session.rds"), "cannot open"},
    };
    for (const Case& c : cases) {
        dir.write("c.xml",
                  "<TrackingServer>\n<configuration>\n<RDSConfig host=\"127.0.0.1\" port=\"1\" "
                  "record=\"" +
                      c.record + "\"/></configuration>\n</TrackingServer>\n");
        Subprocess server({SERVER_BIN, dir.file("c.xml")});
        EXPECT_EQ(server.wait(10000), 1) << c.what;
        EXPECT_NE(server.err().find("error: " + dir.file("c.xml") + ":3: RDSConfig"),
                  std::string::npos)
            << c.what << ":\n"
            << server.err();
        EXPECT_NE(server.err().find(c.error), std::string::npos) << c.what << ":\n" << server.err();
    }
    EXPECT_EQ(readFile(dir.file("notes.txt")), "not a recording\n");
}

// The simulator's side of a replay: recorded gaps divided by --speed, timed
// from the start command; a recorded reconnection closes the connection and
// the next client gets the rest.
TEST(RDSRecordReplay, SimulatorKeepsTheRecordedTimingAndConnections) {
    const int64_t t0 = 1797103262000000;  // microseconds
    using K = ot::RDSRecordKind;
    TempDir dir;
    dir.write("r.rds", recordingWith({{{t0, K::Connected, 0}, ""},
                                      {{t0 + 100000, K::Bytes, 4}, "aaaa"},
                                      {{t0 + 500000, K::Bytes, 4}, "bbbb"},
                                      {{t0 + 900000, K::Bytes, 4}, "cccc"},
                                      {{t0 + 2000000, K::Connected, 0}, ""},
                                      {{t0 + 2200000, K::Bytes, 4}, "dddd"}}));
    Subprocess sim({kSim, "--replay", dir.file("r.rds"), "--speed", "2"});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0) << sim.err();
    {
        Client first(port);
        ASSERT_TRUE(first.connected());
        first.read(13, 10000);  // the 12 bytes, then the close
        EXPECT_EQ(first.bytes, "aaaabbbbcccc");
        EXPECT_TRUE(first.closed) << "the recorded reconnection did not close the connection";
        ASSERT_EQ(first.arrivals.size(), 12u);
        // Half the recorded 100, 500 and 900 ms; never early, and well short of
        // the recorded pace even on a busy machine.
        EXPECT_GE(first.arrivals[0], 49.0);
        EXPECT_GE(first.arrivals[4], 249.0);
        EXPECT_GE(first.arrivals[8], 449.0);
        EXPECT_LT(first.arrivals[8], 850.0);
    }
    Client second(port);
    ASSERT_TRUE(second.connected());
    second.read(4, 10000);
    EXPECT_EQ(second.bytes, "dddd");
    ASSERT_EQ(second.arrivals.size(), 4u);
    EXPECT_GE(second.arrivals[0], 99.0) << "timed from the recorded reconnection";
    EXPECT_TRUE(sim.waitForOut("replay finished after 4 bytes", 10000)) << sim.out();
    second.read(5, 300);
    EXPECT_FALSE(second.closed) << "the connection stays open after the replay";
}

namespace {

struct ReadBack {
    std::vector<std::pair<ot::RDSRecordKind, std::string>> records;
    std::string error;
};

ReadBack readBack(const std::string& path) {
    ReadBack r;
    ot::RDSRecordingReader reader;
    if (!reader.open(path, r.error)) return r;
    ot::RDSRecordHead head;
    std::vector<unsigned char> bytes;
    while (reader.next(head, bytes, r.error))
        r.records.emplace_back(head.kind, std::string(bytes.begin(), bytes.end()));
    return r;
}

}  // namespace

// A run that ended while writing leaves its last record short. The next run
// cuts exactly the unreadable tail off (and says how many bytes), marks its
// session and appends: the whole file reads back, the earlier records intact.
// A version-1 file (before session records) is appended to the same way.
TEST(RDSRecording, ARecordCutShortIsCutOffBeforeAppending) {
    using K = ot::RDSRecordKind;
    const std::vector<std::string> received = {std::string(5, 'a'), std::string(400, 'b'),
                                               std::string(3, 'c')};
    struct Case {
        const char* what;
        std::size_t cut;    // bytes taken off the end
        std::size_t zeros;  // zero bytes put on the end (a file system's tail after a power cut)
        bool version1;
    } cases[] = {
        {"1 byte: within the last record's bytes", 1, 0, false},
        {"8 bytes: within the last record's head", 8, 0, false},
        {"17 bytes: 2 bytes of the last record's head left", 17, 0, false},
        {"300 bytes: back into the record before the last", 300, 0, false},
        {"nothing cut", 0, 0, false},
        {"a tail of zeros", 0, 40, false},
        {"a tail of zeros from inside the last record's head", 13, 40, false},
        {"an old recording, cut by 8 bytes", 8, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("r.rds");
        // Where each record of the first run ends, and what it holds.
        std::vector<std::size_t> ends;
        std::vector<std::pair<K, std::string>> first;
        {
            ot::RDSRecorder recorder;
            std::string error;
            ASSERT_TRUE(recorder.open(path, error)) << error;
            first.emplace_back(K::Session, "");
            recorder.connected();
            first.emplace_back(K::Connected, "");
            for (const std::string& bytes : received) {
                recorder.received(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size());
                first.emplace_back(K::Bytes, bytes);
            }
            recorder.close();
        }
        std::string file = readFile(path);
        std::size_t at = ot::kRDSRecordingHeadBytes;
        for (const auto& record : first)
            ends.push_back(at += ot::kRDSRecordHeadBytes + record.second.size());
        ASSERT_EQ(at, file.size());
        if (c.version1) {
            // The old format: no session record, version 1 in the head.
            file.erase(ot::kRDSRecordingHeadBytes, ot::kRDSRecordHeadBytes);
            file[ot::kRDSRecordingVersionOffset] = 1;
            first.erase(first.begin());
            for (std::size_t& end : ends) end -= ot::kRDSRecordHeadBytes;
            ends.erase(ends.begin());
        }
        file.resize(file.size() - c.cut);
        file.append(c.zeros, '\0');
        dir.write("r.rds", file);
        // The records that survive whole, and what is left of the next one.
        std::size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= file.size() - c.zeros) ++whole;
        const std::size_t intactEnd = whole ? ends[whole - 1] : ot::kRDSRecordingHeadBytes;
        const std::size_t cutOff = file.size() - intactEnd;

        AceLogCapture log;
        {
            ot::RDSRecorder recorder;
            std::string error;
            ASSERT_TRUE(recorder.open(path, error)) << error;
            recorder.connected();
            recorder.received(reinterpret_cast<const unsigned char*>("new"), 3);
            recorder.close();
        }
        std::string logged;
        for (const std::string& line : log.lines()) logged += line + "\n";
        if (cutOff > 0)
            EXPECT_NE(logged.find("its " + std::to_string(cutOff) + " byte(s) were cut off"),
                      std::string::npos)
                << logged;
        else
            EXPECT_EQ(logged, "");

        std::vector<std::pair<K, std::string>> expected(first.begin(), first.begin() + whole);
        expected.insert(expected.end(), {{K::Session, ""}, {K::Connected, ""}, {K::Bytes, "new"}});
        const ReadBack back = readBack(path);
        EXPECT_EQ(back.error, "");
        EXPECT_EQ(back.records, expected);
        EXPECT_EQ(readFile(path)[ot::kRDSRecordingVersionOffset], char(ot::kRDSRecordingVersion));
    }
}

// Damage before the end is not a cut: the file is left alone and not appended to.
TEST(RDSRecording, ADamagedRecordingIsNotAppendedTo) {
    TempDir dir;
    const std::string path = dir.file("r.rds");
    {
        ot::RDSRecorder recorder;
        std::string error;
        ASSERT_TRUE(recorder.open(path, error)) << error;
        recorder.received(reinterpret_cast<const unsigned char*>("abcdef"), 6);
        recorder.close();
    }
    std::string file = readFile(path);
    file[ot::kRDSRecordingHeadBytes + 8] = 9;  // the session record's kind
    dir.write("r.rds", file);
    ot::RDSRecorder recorder;
    std::string error;
    EXPECT_FALSE(recorder.open(path, error));
    EXPECT_NE(error.find("is damaged at byte 16"), std::string::npos) << error;
    EXPECT_EQ(readFile(path), file);
}

// rds-sim --replay starts each recorded session (a later run of the server
// that appended) on a new connection, timed from that session's own
// connection, not from the days between the runs.
TEST(RDSRecordReplay, SimulatorStartsEachRecordedSessionAfresh) {
    const int64_t t0 = 1797103262000000;  // microseconds
    const int64_t day = 86400LL * 1000000;
    using K = ot::RDSRecordKind;
    TempDir dir;
    dir.write("r.rds", recordingWith({{{t0 - 1000, K::Session, 0}, ""},
                                      {{t0, K::Connected, 0}, ""},
                                      {{t0 + 100000, K::Bytes, 4}, "aaaa"},
                                      {{t0 + day, K::Session, 0}, ""},
                                      {{t0 + day + 1000000, K::Connected, 0}, ""},
                                      {{t0 + day + 1200000, K::Bytes, 4}, "bbbb"}}));
    Subprocess sim({kSim, "--replay", dir.file("r.rds")});
    const int port = sim.waitForPort();
    ASSERT_GT(port, 0) << sim.err();
    {
        Client first(port);
        ASSERT_TRUE(first.connected());
        first.read(5, 10000);
        EXPECT_EQ(first.bytes, "aaaa");
        EXPECT_TRUE(first.closed) << "the recorded session end did not close the connection";
    }
    Client second(port);
    ASSERT_TRUE(second.connected());
    second.read(4, 10000);
    EXPECT_EQ(second.bytes, "bbbb");
    ASSERT_EQ(second.arrivals.size(), 4u);
    EXPECT_GE(second.arrivals[0], 199.0) << "timed from the session's connection";
    EXPECT_LT(second.arrivals[0], 5000.0);
    EXPECT_NE(sim.out().find("recorded session ended"), std::string::npos) << sim.out();
}
