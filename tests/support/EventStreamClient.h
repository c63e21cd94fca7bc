#pragma once

#include <atomic>
#include <string>
#include <thread>

// A plain socket that asks the status page for its event stream (/events),
// like a browser's EventSource. It reads on a thread of its own and counts
// the events, or, with `read` false and a small receive buffer, never reads:
// a stalled browser.
class EventStreamClient {
public:
    EventStreamClient(int port, bool read = true);
    ~EventStreamClient();
    EventStreamClient(const EventStreamClient&) = delete;
    EventStreamClient& operator=(const EventStreamClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Events ("data:" lines) received so far.
    long events() const { return events_.load(); }
    // Bytes received so far.
    long long bytes() const { return bytes_.load(); }
    // True once the server closed the stream (for a reader).
    bool closed() const { return closed_.load(); }

private:
    void readLoop();

    int fd_ = -1;
    std::atomic<long> events_{0};
    std::atomic<long long> bytes_{0};
    std::atomic<bool> closed_{false};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};
