#pragma once

#include <ace/SOCK_Stream.h>

#include <atomic>
#include <string>

#include "NDITransport.h"
#include "ReadAhead.h"

namespace ot {

// An NDI unit reached over Ethernet (Polaris Vega and other network units): the
// same commands and replies on a TCP connection. There is no line speed and no
// break; the unit is reset with the RESET command.
class NDITcpTransport : public NDITransport {
public:
    NDITcpTransport();
    ~NDITcpTransport() override;
    NDITcpTransport(const NDITcpTransport&) = delete;
    NDITcpTransport& operator=(const NDITcpTransport&) = delete;

    // Connects to `host` (an IPv4 address or a name) on `port`, waiting at most
    // timeoutMs; false with the reason in `error` (nothing is printed).
    bool connect(const std::string& host, int port, int timeoutMs, std::string& error);

    bool write(const std::string& bytes) override;
    int32_t readLine(char* buffer, int32_t maxBytes) override;
    bool readBytes(char* buffer, int32_t count) override;
    bool discardInput(int32_t quietMs, int32_t maxMs) override;
    bool failed() const override { return linkFailed; }
    bool sendBreak() override { return false; }
    bool hasLineSpeed() const override { return false; }
    bool setLineSpeed(int32_t) override { return false; }
    void setReplyTimeout(int32_t ms) override { replyTimeoutMs.store(ms); }
    int32_t replyTimeout() const override { return replyTimeoutMs.load(); }
    void wake() override;
    // Quiet: a failing connection is not reported on standard output (attempts
    // to reach a lost unit again say nothing each).
    void setQuiet(bool on) { quiet = on; }

private:
    // Fills the input buffer when it is empty, waiting up to waitMs; the bytes
    // available, 0 on time-out or wake-up, -1 when the connection failed.
    int fill(int waitMs);
    // As SerialPort's line reads: through the line end (line) or exactly
    // maxBytes, within the reply bound; the count, or -1.
    int32_t readBlock(char* buffer, int32_t maxBytes, bool line);
    void fail(const char* what, int err);

    ACE_SOCK_Stream stream;
    std::string peer;  // "host:port", for messages
    bool linkFailed = false;
    bool quiet = false;
    std::atomic<int32_t> replyTimeoutMs{5000};
    // Written by wake; -1 when it could not be made (reads then wait out their bound).
    int wakeFd;
    ReadAhead input;
};

}  // namespace ot
