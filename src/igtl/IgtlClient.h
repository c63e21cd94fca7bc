#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "IgtlMessages.h"
#include "IgtlReader.h"
#include "IgtlStreamQueue.h"

namespace ot {

// Counters of one client, read by status readers on any thread.
struct IgtlClientStats {
    std::string peer;
    double connectedMs = 0;                 // wall clock, ms since the epoch
    std::atomic<std::uint64_t> sent{0};     // whole messages written to the socket
    std::atomic<std::uint64_t> dropped{0};  // unsent messages displaced by newer ones
    std::atomic<int> version{1};            // the highest header version it has sent
};

// One connected client: its non-blocking socket, what is still to be sent to
// it, and the reader of what it sends. Used by the network thread only.
class IgtlClient {
public:
    using Clock = std::chrono::steady_clock;
    // Replies to the client's own requests waiting at once; beyond that the
    // oldest is dropped, so that a client flooding requests and not reading
    // its answers costs bounded memory.
    static constexpr std::size_t kMaxReplies = 16;

    // Takes ownership of `fd` (closed by the destructor); keeps the bodies of
    // `keptTypes` from what the client sends.
    IgtlClient(int fd, std::string peer, std::set<std::string> keptTypes, Clock::time_point now,
               double nowMs);
    ~IgtlClient();
    IgtlClient(const IgtlClient&) = delete;
    IgtlClient& operator=(const IgtlClient&) = delete;

    int fd() const { return fd_; }
    // Makes the destructor reset the connection instead of closing it: the
    // unsent data of a dropped client is stale, and the kernel need not keep
    // it for a peer that does not read.
    void resetOnClose() { reset_ = true; }
    const std::string& peer() const { return stats_->peer; }
    const std::shared_ptr<IgtlClientStats>& stats() const { return stats_; }

    // Adds a message to the backlog, coalesced as IgtlStreamQueue says (a
    // reply is one of kMaxReplies). The message being written is always
    // finished first. Returns true when an older reply had to be dropped.
    bool queue(IgtlPackedPtr message, Clock::time_point now);
    // Writes as much of the backlog as the socket takes without blocking.
    // Returns an empty text, or the system's error when the connection failed.
    std::string flush(Clock::time_point now);
    bool hasBacklog() const { return current_ != nullptr || !pending_.empty(); }
    // Since when data has waited without the socket taking a byte of it.
    Clock::time_point waitingSince() const { return waitingSince_; }
    // When a message was last queued (or the client connected).
    Clock::time_point lastQueued() const { return lastQueued_; }
    std::size_t pendingCount() const { return pending_.size() + (current_ ? 1 : 0); }

    IgtlReader reader;

    // Tracking data requested with STT_TDATA.
    bool trackingData = false;
    std::string trackingDataName;
    std::chrono::milliseconds trackingDataInterval{0};
    Clock::time_point nextTrackingData{};
    unsigned long trackingDataSerial = 0;  // pose serial number of the last TDATA sent

    // Requests the client may still send now: refilled at kRequestsPerSecond
    // up to kRequestBurst, one spent per request handled (below zero after a
    // burst read at once: the debt is paid before the socket is read again).
    // While none is left its socket is not read, and TCP holds the sender.
    static constexpr double kRequestsPerSecond = 1000;
    static constexpr double kRequestBurst = 64;
    void refillRequests(Clock::time_point now);
    double requestTokens() const { return tokens_; }
    void spendRequest() { tokens_ -= 1; }
    // When the next request may be read.
    Clock::time_point requestsAllowedAt() const;

    // Whether a skipped message or a dropped reply has been logged for this client.
    bool skipLogged = false;
    bool replyDropLogged = false;

private:
    int fd_;
    bool reset_ = false;
    std::shared_ptr<IgtlClientStats> stats_;
    IgtlPackedPtr current_;  // partly written: finished from `offset_`, never restarted
    std::size_t offset_ = 0;
    IgtlStreamQueue<IgtlPackedPtr> pending_;
    Clock::time_point waitingSince_{};
    Clock::time_point lastQueued_{};
    double tokens_ = kRequestBurst;
    Clock::time_point tokensAt_{};
};

}  // namespace ot
