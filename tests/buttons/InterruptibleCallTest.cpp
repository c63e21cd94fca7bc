#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "InterruptibleCall.h"

using ot::InterruptibleCall;

namespace {

// Joins `thread` once `done` is ready; a thread still blocked after 10 s ends
// the test program instead of hanging the suite.
void joinWithin10s(std::thread& thread, std::future<int>& done) {
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "the blocked call was not ended\n");
        std::abort();
    }
    thread.join();
}

class Pipe {
public:
    Pipe() {
        if (pipe(fds_) != 0) std::abort();
    }
    ~Pipe() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }

private:
    int fds_[2];
};

int blockingRead(int fd) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    return n == 1 ? 0 : -1;
}

TEST(InterruptibleCall, AnswersTheCallsOutcome) {
    InterruptibleCall call;
    EXPECT_EQ(call.run([] { return 0; }), 0);
    EXPECT_EQ(call.run([] {
        errno = EBADF;
        return -1;
    }),
              EBADF);
    Pipe pipe;
    ASSERT_EQ(::write(pipe.writeEnd(), "x", 1), 1);
    EXPECT_EQ(call.run([&] { return blockingRead(pipe.readEnd()); }), 0) << "data was there";
}

TEST(InterruptibleCall, InterruptEndsACallBlockedWithoutTimeOut) {
    // A read from an empty pipe blocks for ever, as TIOCMIWAIT does. The
    // interrupt comes at different moments: before the call starts, while it
    // starts, and once it is blocked.
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        Pipe pipe;
        InterruptibleCall call;
        std::promise<int> result;
        std::future<int> done = result.get_future();
        std::thread waiter(
            [&] { result.set_value(call.run([&] { return blockingRead(pipe.readEnd()); })); });
        if (i % 3 == 1) std::this_thread::yield();
        if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        call.interrupt();
        joinWithin10s(waiter, done);
        EXPECT_EQ(done.get(), ECANCELED);
    }
}

TEST(InterruptibleCall, AfterAnInterruptNothingIsCalled) {
    InterruptibleCall call;
    call.interrupt();
    bool called = false;
    EXPECT_EQ(call.run([&] {
        called = true;
        return 0;
    }),
              ECANCELED);
    EXPECT_FALSE(called);
}

}  // namespace
