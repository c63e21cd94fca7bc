/*
 * Holds the send side and the request rate limit of one client on the network thread. queue sorts
 * each packed message into a coalescing slot of an IgtlStreamQueue. flush hands the unfinished
 * current message and as many queued messages as fit to one non-blocking sendmsg, then retires
 * what the kernel took. A message cut short stays in current_ with offset_ and is finished before
 * anything else is sent. refillRequests and requestsAllowedAt form a token bucket, so
 * refillRequests must run with the present time before the tokens are read or spent.
 */
#include "IgtlClient.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ot {

namespace {

// Messages handed to one sendmsg: enough for every device of a pass.
constexpr int kMaxIov = 32;

}  // namespace

IgtlClient::IgtlClient(int fd, std::string peer, std::set<std::string> keptTypes,
                       Clock::time_point now, double nowMs)
    : reader(std::move(keptTypes)),
      fd_(fd),
      stats_(std::make_shared<IgtlClientStats>()),
      pending_(kMaxReplies),
      lastQueued_(now),
      tokensAt_(now) {
    stats_->peer = std::move(peer);
    stats_->connectedMs = nowMs;
}

IgtlClient::~IgtlClient() {
    if (reset_) {
        // Lingering on with a zero time makes close send a reset and discard the unsent data,
        // instead of the kernel going on delivering it.
        const linger abort{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (fd_ >= 0) ::close(fd_);
}

// Adds the elapsed seconds times the rate, capped at kRequestBurst: tokens at -2 after 5 ms become
// -2 + 5 = 3. tokensAt_ moves on even when no time has passed, so that no interval is counted
// twice.
void IgtlClient::refillRequests(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - tokensAt_).count();
    tokensAt_ = now;
    if (seconds > 0) tokens_ = std::min(kRequestBurst, tokens_ + seconds * kRequestsPerSecond);
}

IgtlClient::Clock::time_point IgtlClient::requestsAllowedAt() const {
    if (tokens_ >= 1) return tokensAt_;
    // The time the debt takes to repay: with tokens at -2 the next request waits (1 - (-2)) / 1000
    // = 3 ms after the last refill.
    return tokensAt_ + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>((1 - tokens_) / kRequestsPerSecond));
}

bool IgtlClient::queue(IgtlPackedPtr message, Clock::time_point now) {
    using Slot = IgtlStreamQueue<IgtlPackedPtr>::Slot;
    // Reset only when the backlog was empty, so waitingSince_ keeps the time since data began
    // waiting unaccepted.
    if (!hasBacklog()) waitingSince_ = now;
    lastQueued_ = now;
    Slot slot;
    std::string key;
    if (message->reply) {
        slot = Slot::Reply;
    } else if (message->type == "TRANSFORM") {
        slot = Slot::Pose;
        key = message->name;
    } else if (message->type == "STATUS" && !message->name.empty()) {
        slot = Slot::Status;
        key = message->name;
    } else if (message->type == "TDATA") {
        // One tracking data stream a client, whatever name it last asked for:
        // a client renaming it with every STT_TDATA must not pile them up.
        slot = Slot::Latest;
        key = message->type;
    } else {
        slot = Slot::Latest;  // IMAGE, the keep-alive
        key = message->type + '/' + message->name;
    }
    // push returns how many older messages the new one displaced; they count as dropped. Only a
    // displaced reply is reported to the caller.
    const std::size_t displaced = pending_.push(std::move(message), slot, std::move(key));
    stats_->dropped.fetch_add(displaced, std::memory_order_relaxed);
    return displaced > 0 && slot == Slot::Reply;
}

std::string IgtlClient::flush(Clock::time_point now) {
    // Each pass takes the rest of current_ first, then up to kMaxIov minus that many messages from
    // the front of the queue, in queue order.
    while (hasBacklog()) {
        iovec iov[kMaxIov];
        int n = 0;
        std::size_t total = 0;
        if (current_)
            iov[n++] = {const_cast<unsigned char*>(current_->bytes()) + offset_,
                        current_->size() - offset_};
        for (auto it = pending_.begin(); it != pending_.end() && n < kMaxIov; ++it)
            iov[n++] = {const_cast<unsigned char*>(it->value->bytes()), it->value->size()};
        for (int i = 0; i < n; ++i) total += iov[i].iov_len;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(n);
        // MSG_NOSIGNAL keeps a peer that closed from raising SIGPIPE. On a full socket the backlog
        // stays for the next call; any other error returns its text.
        const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return std::strerror(errno);
        }
        if (sent == 0) return {};
        // Any byte taken counts as progress and restarts the wait.
        waitingSince_ = now;
        auto left = static_cast<std::size_t>(sent);
        // With current_ of 100 bytes at offset_ 40 and 150 bytes sent, 60 finish current_ and the
        // other 90 go to the queue's front messages.
        if (current_) {
            const std::size_t rest = current_->size() - offset_;
            if (left < rest) {
                offset_ += left;
                return {};
            }
            left -= rest;
            current_.reset();
            offset_ = 0;
            stats_->sent.fetch_add(1, std::memory_order_relaxed);
        }
        // Whole messages leave the backlog; one cut short becomes the current
        // message, to be finished from where it stopped.
        while (left > 0) {
            // The bytes sent came from the queue front in order, so each takeFront returns the
            // message they belong to.
            IgtlPackedPtr front = pending_.takeFront();
            const std::size_t size = front->size();
            if (left < size) {
                current_ = std::move(front);
                offset_ = left;
                left = 0;
            } else {
                left -= size;
                stats_->sent.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // Everything was sent, so another pass sends what lay beyond kMaxIov.
        if (static_cast<std::size_t>(sent) < total) return {};  // the socket is full
    }
    return {};
}

}  // namespace ot
