#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include "IgtlMessages.h"
#include "IgtlReader.h"
#include "ot/OSUtils.h"

namespace ot {

// One connected client: its non-blocking socket, what is still to be sent to
// it, and the reader of what it sends. Used by the network thread only.
class IgtlClient {
public:
    using Clock = std::chrono::steady_clock;

    // Takes ownership of `fd` (closed by the destructor).
    IgtlClient(int fd, std::string peer);
    ~IgtlClient();
    IgtlClient(const IgtlClient&) = delete;
    IgtlClient& operator=(const IgtlClient&) = delete;

    int fd() const { return fd_; }
    // Makes the destructor reset the connection instead of closing it: the
    // unsent data of a dropped client is stale, and the kernel need not keep
    // it for a peer that does not read.
    void resetOnClose() { reset_ = true; }
    const std::string& peer() const { return peer_; }

    // Adds a message to the backlog. An unsent message of the same type and
    // device name (and the same reply mark) is replaced in its place; the
    // message being written is always finished first.
    void queue(IgtlPackedPtr message, Clock::time_point now);
    // Writes as much of the backlog as the socket takes without blocking.
    // Returns an empty text, or the system's error when the connection failed.
    std::string flush(Clock::time_point now);
    bool hasBacklog() const { return current_ != nullptr || !pending_.empty(); }
    // Since when data has waited without the socket taking a byte of it.
    Clock::time_point waitingSince() const { return waitingSince_; }
    std::size_t pendingCount() const { return pending_.size() + (current_ ? 1 : 0); }

    IgtlReader reader;

    // Tracking data requested with STT_TDATA.
    bool trackingData = false;
    std::string trackingDataName;
    std::chrono::milliseconds trackingDataInterval{0};
    Clock::time_point nextTrackingData{};
    unsigned long trackingDataSerial = 0;  // pose serial number of the last TDATA sent
    const double connectedAt = OSUtils::currentTime();  // ms since the epoch

private:
    int fd_;
    bool reset_ = false;
    std::string peer_;
    IgtlPackedPtr current_;  // partly written: finished from `offset_`, never restarted
    std::size_t offset_ = 0;
    std::deque<IgtlPackedPtr> pending_;
    Clock::time_point waitingSince_{};
};

}  // namespace ot
