#pragma once

#include <igtlMessageBase.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A plain OpenIGTLink client on loopback for tests. It reads on a thread of its
// own (unless `read` is false: then it never reads, like a stalled viewer) and
// records every message with its arrival time; headers are parsed by the
// OpenIGTLink library, not by the server's code.
class IgtlTestClient {
public:
    struct Received {
        std::string type;
        std::string name;
        double timeMs = 0;                  // the message's time stamp
        double arrivalMs = 0;               // wall clock when its last byte arrived
        std::vector<unsigned char> header;  // the 58 header bytes
        std::vector<unsigned char> body;
    };

    // `receiveBuffer` > 0 sets SO_RCVBUF before connecting.
    explicit IgtlTestClient(int port, bool read = true, int receiveBuffer = 0);
    ~IgtlTestClient();
    IgtlTestClient(const IgtlTestClient&) = delete;
    IgtlTestClient& operator=(const IgtlTestClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Writes all bytes (blocking); false when the connection failed.
    bool send(const std::vector<unsigned char>& bytes);
    std::vector<Received> messages() const;
    // Waits until `pred` holds for the messages so far; false after `timeoutMs`.
    bool waitFor(int timeoutMs,
                 const std::function<bool(const std::vector<Received>&)>& pred) const;
    // True once the server closed the connection (end of stream or reset).
    bool closed() const { return closed_.load(); }
    // For a client that does not read: true once the server has closed the
    // connection, found by draining what it sent.
    bool drainAndCheckClosed();

private:
    void readLoop();

    int fd_ = -1;
    std::atomic<bool> closed_{false};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Received> messages_;
    std::thread reader_;
};

// The packed bytes of a message made with the library.
std::vector<unsigned char> packedBytes(igtl::MessageBase& message);
// A GET_STATUS request named `name`, packed by the library.
std::vector<unsigned char> getStatusRequest(const std::string& name);
// The code of a STATUS body (1 OK, 16 not present), or -1 when too short.
int statusCode(const std::vector<unsigned char>& body);
// The element names of a TDATA body (70 bytes per element, the name first).
std::vector<std::string> trackingDataNames(const std::vector<unsigned char>& body);
// The translation of a TRANSFORM body (12 floats, big-endian: rotation columns, then translation).
void transformTranslation(const std::vector<unsigned char>& body, double t[3]);
// Wall clock in milliseconds since the epoch.
double wallMs();
// The port in the server's "listening on HOST:PORT" log line, waiting for it; 0 after the time-out.
class Subprocess;
int igtlServerPort(const Subprocess& server, int timeoutMs = 10000);
