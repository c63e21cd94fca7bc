#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "NdiSim.h"
#include "Subprocess.h"
#include "ot/EventLogSink.h"
#include "ot/SessionRecorder.h"

using ot::Event;
using ot::SessionRecorder;

namespace {

Event pose(float x, double timeMs) {
    Event e;
    e.setPosition({x, 2, 3});
    e.setOrientation({0, 0, 0, 1});
    e.time() = timeMs;
    return e;
}

}  // namespace

// Start and stop in every order: each refusal with its reason, and a
// recording's lines are EventLogSink's for the same events.
TEST(SessionRecorder, StartsStopsAndRefusesWithReasons) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0700), 0);
    SessionRecorder recorder;
    struct Step {
        const char* what;
        bool start;  // else stop
        std::string file;
        const char* reason;  // part of the refusal, empty for success
    } steps[] = {
        {"stop before any start", false, "", "not recording"},
        {"a directory", true, dir.file("adir"), "Is a directory"},
        {"a missing directory", true, dir.file("none/a.jsonl"), "No such file or directory"},
        {"no name", true, "", "no file name"},
        {"a file", true, dir.file("a.jsonl"), ""},
        {"a second start", true, dir.file("b.jsonl"), "already recording to"},
        {"stop", false, "", ""},
        {"a second stop", false, "", "not recording"},
        {"again, appended", true, dir.file("a.jsonl"), ""},
        {"stop again", false, "", ""},
    };
    double t = 1765546200000.0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const std::string why = s.start ? recorder.start(s.file) : recorder.stop();
        if (*s.reason)
            EXPECT_NE(why.find(s.reason), std::string::npos) << why;
        else
            EXPECT_EQ(why, "");
        // Recorded only while active.
        recorder.record(pose(1, t), "tool");
        t += 25;
    }
    EXPECT_FALSE(recorder.isActive());
    EXPECT_EQ(recorder.fileName(), dir.file("a.jsonl"));
    const std::string text = readFile(dir.file("a.jsonl"));
    // Events of steps 4 and 5 (the refused start changes nothing), then of step 8.
    auto line = [](int step) {
        return ot::EventLogSink::toJson(pose(1, 1765546200000.0 + step * 25), "tool") + "\n";
    };
    EXPECT_EQ(text, line(4) + line(5) + line(8));
    EXPECT_EQ(recorder.bytesWritten(), line(8).size());
}

// Events from one thread while another starts and stops: every event
// recorded between a start and its stop reaches the file whole.
TEST(SessionRecorder, RecordsFromOneThreadWhileAnotherStartsAndStops) {
    TempDir dir;
    SessionRecorder recorder;
    std::atomic<bool> done{false};
    std::thread mainLoop([&] {
        for (int i = 0; !done.load(); ++i) {
            recorder.record(pose(static_cast<float>(i), 1000.0 * i), "tool");
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(recorder.start(dir.file("r.jsonl")), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string why = recorder.stop();
        // The only allowed complaint: events beyond the queue's bound.
        EXPECT_TRUE(why.empty() || why.find("events not recorded") != std::string::npos) << why;
    }
    done.store(true);
    mainLoop.join();
    const std::vector<LoggedEvent> events = readEventLog(dir.file("r.jsonl"));
    EXPECT_GT(events.size(), 20u);
    const std::string text = readFile(dir.file("r.jsonl"));
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), events.size())
        << "a line that is not a whole event";
}

// A file that takes its data slowly (a FIFO nobody reads for now): stop
// returns after the wait it was given, the writer finishes by itself once the
// data can go, and a new recording waits for that.
TEST(SessionRecorder, StopWaitsNoLongerThanAskedForASlowFile) {
    TempDir dir;
    const std::string fifo = dir.file("slow.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // so the writer can open
    ASSERT_GE(reader, 0);
    SessionRecorder recorder;
    ASSERT_EQ(recorder.start(fifo), "");
    // Far more than the pipe holds: the writer blocks in its write.
    for (int i = 0; i < 5000; ++i) recorder.record(pose(static_cast<float>(i), 1000.0 * i), "tool");
    const auto before = std::chrono::steady_clock::now();
    const std::string why = recorder.stop(100);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_NE(why.find("still being written after 100 ms"), std::string::npos) << why;
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    EXPECT_FALSE(recorder.isActive());
    EXPECT_TRUE(recorder.isWriting());
    EXPECT_NE(recorder.start(dir.file("next.jsonl")).find("still being written"), std::string::npos);

    // Read everything: the writer ends, and every event arrived whole.
    std::string received;
    char buffer[65536];
    ASSERT_TRUE(waitUntil(10000, [&] {
        ssize_t n;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        return !recorder.isWriting();
    }));
    ssize_t n;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0)
        received.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);
    EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 5000);
    EXPECT_EQ(recorder.start(dir.file("next.jsonl")), "");
    EXPECT_EQ(recorder.stop(), "");
}
