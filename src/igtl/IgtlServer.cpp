#include "IgtlServer.h"

#include <ace/Log_Msg.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <igtlStatusMessage.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ot/OSUtils.h"

namespace ot {

namespace {

// Pending connections the kernel keeps while the thread is busy.
constexpr int kListenBacklog = 16;
// Bytes read from one client per pass, so that a flooding client cannot hold
// the thread from the others.
constexpr std::size_t kReadPerPass = 256 * 1024;
// Pause of accepting when the process is out of descriptors; the listening
// socket would otherwise stay readable and spin the thread.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Device name of TDATA when the request names none.
const char* const kTrackingDataName = "TrackingServer";
const char* const kThreadName = "ot-igtl";

std::string peerName(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

bool sameKey(const IgtlItem& a, const IgtlItem& b) { return a.kind == b.kind && a.name == b.name; }

}  // namespace

IgtlServer::IgtlServer() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

IgtlServer::~IgtlServer() {
    closeAll();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string IgtlServer::listen(const std::string& host, int port, int maxClients) {
    if (wakeFd_ < 0)
        return std::string("cannot create an event descriptor: ") + std::strerror(errno);
    maxClients_ = maxClients;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return "cannot resolve '" + host + "': " + gai_strerror(rc);
    std::string error;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = std::strerror(errno);
            continue;
        }
        // A restarted server must listen again at once, while connections of
        // the previous one still linger in TIME_WAIT.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
            error = std::strerror(errno);
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        listenFd_ = fd;
        address_ = peerName(bound);
        port_ = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                    : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
        break;
    }
    freeaddrinfo(found);
    if (listenFd_ < 0) return "cannot listen on " + host + ":" + service + ": " + error;
    ACE_DEBUG(
        (LM_INFO, ACE_TEXT("%N:%l: ot:OpenIGTLink server listening on %C\n"), address_.c_str()));
    return {};
}

void IgtlServer::post(IgtlItem item) {
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> guard(outboxMutex_);
        wasEmpty = outbox_.empty();
        auto it = std::find_if(outbox_.begin(), outbox_.end(),
                               [&](const IgtlItem& o) { return sameKey(o, item); });
        if (it != outbox_.end())
            *it = std::move(item);
        else
            outbox_.push_back(std::move(item));
    }
    // Only the first item after the thread emptied the outbox costs a wake-up.
    if (wasEmpty) {
        const std::uint64_t one = 1;
        ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;  // a full counter already means "wake up"
    }
}

void IgtlServer::stop() {
    stop_.store(true);
    const std::uint64_t one = 1;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;
}

void IgtlServer::closeAll() {
    clients_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

int IgtlServer::pollTimeoutMs(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& c : clients_) {
        if (c->hasBacklog()) next = std::min(next, c->waitingSince() + kStallLimit);
        if (c->trackingData && c->trackingDataSerial != poseSerial_ && !visiblePoses_.empty())
            next = std::min(next, c->nextTrackingData);
    }
    if (acceptPausedUntil_ > now) next = std::min(next, acceptPausedUntil_);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    // Rounded up, so that the wait does not end just before the deadline.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                next - now + std::chrono::microseconds(999))
                                .count());
}

void IgtlServer::run() {
    // Named for top -H and for measuring its CPU apart from the device threads.
    pthread_setname_np(pthread_self(), kThreadName);
    std::vector<pollfd> fds;
    while (!stop_.load()) {
        Clock::time_point now = Clock::now();
        fds.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        const bool accepting = acceptPausedUntil_ <= now;
        fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        for (const auto& c : clients_)
            fds.push_back(
                {c->fd(), static_cast<short>(POLLIN | (c->hasBacklog() ? POLLOUT : 0)), 0});
        const std::size_t polled = clients_.size();
        if (::poll(fds.data(), fds.size(), pollTimeoutMs(now)) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("ot:OpenIGTLink server: poll failed: ") +
                                     std::strerror(errno));
        if (stop_.load()) break;
        now = Clock::now();

        if (fds[0].revents) {
            std::uint64_t count;
            while (::read(wakeFd_, &count, sizeof count) > 0) {
            }
        }
        // Swapped with a cleared vector, so that posting reuses its capacity.
        taken_.clear();
        {
            std::lock_guard<std::mutex> guard(outboxMutex_);
            taken_.swap(outbox_);
        }
        std::vector<bool> drop(clients_.size(), false);
        // Poses first, on their way before an image is packed (a copy and a
        // CRC over all its samples) and queued ahead of them.
        bool images = false;
        for (const IgtlItem& item : taken_) {
            if (item.kind == IgtlItem::Kind::Image)
                images = true;
            else
                distribute(item, now);
        }
        if (images) {
            flushClients(now, drop);
            for (const IgtlItem& item : taken_)
                if (item.kind == IgtlItem::Kind::Image) distribute(item, now);
        }

        for (std::size_t i = 0; i < polled; ++i) {
            IgtlClient& c = *clients_[i];
            if (!drop[i] && fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
                std::string why;
                if (!readFrom(c, now, why)) {
                    if (why.empty())
                        ACE_DEBUG((LM_INFO,
                                   ACE_TEXT("%N:%l: ot:OpenIGTLink client %C disconnected\n"),
                                   c.peer().c_str()));
                    else
                        ACE_ERROR((LM_ERROR,
                                   ACE_TEXT("%N:%l: ot:OpenIGTLink client %C dropped: %C\n"),
                                   c.peer().c_str(), why.c_str()));
                    c.resetOnClose();
                    drop[i] = true;
                }
            }
        }
        sendTrackingData(now);
        flushClients(now, drop);
        for (std::size_t i = clients_.size(); i-- > 0;)
            if (drop[i]) clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));

        if (accepting && (fds[1].revents & POLLIN)) acceptClients(now);
    }
}

void IgtlServer::flushClients(Clock::time_point now, std::vector<bool>& drop) {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        IgtlClient& c = *clients_[i];
        if (drop[i] || !c.hasBacklog()) continue;
        const std::string error = c.flush(now);
        if (!error.empty()) {
            ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:OpenIGTLink client %C dropped: %C\n"),
                       c.peer().c_str(), error.c_str()));
            c.resetOnClose();
            drop[i] = true;
        } else if (c.hasBacklog() && now - c.waitingSince() > kStallLimit) {
            ACE_ERROR((LM_ERROR,
                       ACE_TEXT("%N:%l: ot:OpenIGTLink client %C dropped: it took no data for "
                                "more than %d ms\n"),
                       c.peer().c_str(), static_cast<int>(kStallLimit.count())));
            c.resetOnClose();
            drop[i] = true;
        }
    }
}

void IgtlServer::acceptClients(Clock::time_point now) {
    for (;;) {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            ACE_ERROR((LM_ERROR,
                       ACE_TEXT("%N:%l: ot:OpenIGTLink server cannot accept a client: %C\n"),
                       std::strerror(errno)));
            acceptPausedUntil_ = now + kAcceptPause;
            return;
        }
        const std::string peer = peerName(addr);
        if (static_cast<int>(clients_.size()) >= maxClients_) {
            ACE_ERROR((LM_ERROR,
                       ACE_TEXT("%N:%l: ot:OpenIGTLink client %C refused: already %d clients "
                                "(maxClients)\n"),
                       peer.c_str(), maxClients_));
            ::close(fd);
            continue;
        }
        // Poses are small messages that must leave at once, not wait for more.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        clients_.push_back(std::make_unique<IgtlClient>(fd, peer));
        ACE_DEBUG((LM_INFO,
                   ACE_TEXT("%N:%l: ot:OpenIGTLink client %C connected (%d of at most %d)\n"),
                   peer.c_str(), static_cast<int>(clients_.size()), maxClients_));
    }
}

bool IgtlServer::readFrom(IgtlClient& client, Clock::time_point now, std::string& why) {
    unsigned char buffer[16384];
    std::size_t total = 0;
    while (total < kReadPerPass) {
        const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) return false;  // the client left
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            why = std::strerror(errno);
            return false;
        }
        total += static_cast<std::size_t>(n);
        why = client.reader.feed(buffer, static_cast<std::size_t>(n),
                                 [&](const IgtlReader::Message& m) { handle(client, m, now); });
        if (!why.empty()) {
            why = "invalid message header (" + why + ")";
            return false;
        }
    }
    return true;
}

void IgtlServer::handle(IgtlClient& client, const IgtlReader::Message& message,
                        Clock::time_point now) {
    const std::string& type = message.header.type;
    if (type != "GET_STATUS" && type != "STT_TDATA" && type != "STP_TDATA" && type != "TRANSFORM")
        return;
    if (type == "TRANSFORM" && !transformHandler_) return;
    if (!message.problem.empty()) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:OpenIGTLink client %C: %C ignored: %C\n"),
                   client.peer().c_str(), type.c_str(), message.problem.c_str()));
        return;
    }
    if (type == "TRANSFORM") {
        float matrix[4][4];
        std::string why;
        if (IgtlMessages::transformFromContent(message.content, matrix, why))
            transformHandler_(message.header.deviceName, matrix);
        else
            ACE_ERROR((LM_ERROR,
                       ACE_TEXT("%N:%l: ot:OpenIGTLink client %C: %C \"%C\" ignored: %C\n"),
                       client.peer().c_str(), type.c_str(), message.header.deviceName.c_str(),
                       why.c_str()));
    } else if (type == "GET_STATUS") {
        client.queue(IgtlMessages::status(message.header.deviceName, igtl::StatusMessage::STATUS_OK,
                                          "OK", OSUtils::currentTime(), true),
                     now);
    } else if (type == "STT_TDATA") {
        // Content: resolution in ms (i32), then the coordinate system's name.
        int resolution = 0;
        if (message.content.size() >= 4) {
            const std::uint32_t r = (std::uint32_t(message.content[0]) << 24) |
                                    (std::uint32_t(message.content[1]) << 16) |
                                    (std::uint32_t(message.content[2]) << 8) | message.content[3];
            resolution = static_cast<int>(r);
        }
        client.trackingData = true;
        client.trackingDataName =
            message.header.deviceName.empty() ? kTrackingDataName : message.header.deviceName;
        client.trackingDataInterval = std::chrono::milliseconds(std::max(0, resolution));
        client.nextTrackingData = now;
        client.trackingDataSerial = poseSerial_ - 1;  // the poses known now go out at once
        client.queue(IgtlMessages::trackingDataReply(message.header.deviceName, true,
                                                     OSUtils::currentTime()),
                     now);
    } else {
        client.trackingData = false;
    }
}

void IgtlServer::distribute(const IgtlItem& item, Clock::time_point now) {
    if (item.kind == IgtlItem::Kind::Transform) {
        IgtlMessages::NamedPose& pose = visiblePoses_[item.name];
        std::memcpy(pose.matrix, item.matrix, sizeof pose.matrix);
        pose.timeMs = item.timeMs;
        ++poseSerial_;
    } else if (item.kind == IgtlItem::Kind::Status && !item.visible) {
        if (visiblePoses_.erase(item.name)) ++poseSerial_;
    }
    if (clients_.empty()) return;
    std::string why;
    IgtlPackedPtr packed = IgtlMessages::pack(item, why);
    if (!packed) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:OpenIGTLinkSink %C: %C\n"), item.name.c_str(),
                   why.c_str()));
        return;
    }
    for (auto& c : clients_) c->queue(packed, now);
}

void IgtlServer::sendTrackingData(Clock::time_point now) {
    if (visiblePoses_.empty()) return;
    std::map<std::string, IgtlPackedPtr> packedByName;
    for (auto& c : clients_) {
        if (!c->trackingData || c->trackingDataSerial == poseSerial_ || now < c->nextTrackingData)
            continue;
        IgtlPackedPtr& packed = packedByName[c->trackingDataName];
        if (!packed) packed = IgtlMessages::trackingData(c->trackingDataName, visiblePoses_);
        c->queue(packed, now);
        c->trackingDataSerial = poseSerial_;
        c->nextTrackingData = now + c->trackingDataInterval;
    }
}

}  // namespace ot
