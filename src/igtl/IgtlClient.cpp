#include "IgtlClient.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ot {

namespace {

// Messages handed to one sendmsg: enough for every device of a pass.
constexpr int kMaxIov = 32;

}  // namespace

IgtlClient::IgtlClient(int fd, std::string peer)
    : reader({"GET_STATUS", "STT_TDATA", "STP_TDATA", "TRANSFORM"}),
      fd_(fd),
      peer_(std::move(peer)) {}

IgtlClient::~IgtlClient() {
    if (reset_) {
        const linger abort{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (fd_ >= 0) ::close(fd_);
}

void IgtlClient::queue(IgtlPackedPtr message, Clock::time_point now) {
    if (!hasBacklog()) waitingSince_ = now;
    for (IgtlPackedPtr& p : pending_) {
        if (p->reply == message->reply && p->type == message->type && p->name == message->name) {
            p = std::move(message);
            return;
        }
    }
    pending_.push_back(std::move(message));
}

std::string IgtlClient::flush(Clock::time_point now) {
    while (hasBacklog()) {
        iovec iov[kMaxIov];
        int n = 0;
        std::size_t total = 0;
        if (current_)
            iov[n++] = {const_cast<unsigned char*>(current_->bytes()) + offset_,
                        current_->size() - offset_};
        for (std::size_t i = 0; i < pending_.size() && n < kMaxIov; ++i)
            iov[n++] = {const_cast<unsigned char*>(pending_[i]->bytes()), pending_[i]->size()};
        for (int i = 0; i < n; ++i) total += iov[i].iov_len;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(n);
        const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return std::strerror(errno);
        }
        if (sent == 0) return {};
        waitingSince_ = now;
        auto left = static_cast<std::size_t>(sent);
        if (current_) {
            const std::size_t rest = current_->size() - offset_;
            if (left < rest) {
                offset_ += left;
                return {};
            }
            left -= rest;
            current_.reset();
            offset_ = 0;
        }
        // Whole messages leave the backlog; one cut short becomes the current
        // message, to be finished from where it stopped.
        while (left > 0) {
            const std::size_t size = pending_.front()->size();
            if (left < size) {
                current_ = std::move(pending_.front());
                offset_ = left;
                left = 0;
            } else {
                left -= size;
            }
            pending_.pop_front();
        }
        if (static_cast<std::size_t>(sent) < total) return {};  // the socket is full
    }
    return {};
}

}  // namespace ot
