/*
 * Serves OpenIGTLink clients from a single thread. run waits in poll on an event descriptor, the
 * listening socket and each client, then takes the outbox that post fills from other threads and
 * distributes its items to the clients. It then reads and answers requests, sends tracking data
 * and keep-alives, flushes backlogs, removes dropped clients and accepts new ones. names_ keeps,
 * per device name, the latest pose, image and visibility, which sendState replays to each new
 * client. outboxMutex_ guards the outbox shared with post, and statsMutex_ guards the address and
 * statistics that snapshot copies.
 */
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

// Gives "host:port"; an address of another family yields "?:0".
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

// The slot of an outbox item; see IgtlStreamQueue.
IgtlStreamQueue<IgtlItem>::Slot slotOf(const IgtlItem& item) {
    using Slot = IgtlStreamQueue<IgtlItem>::Slot;
    // Poses and statuses get slots of their own and images the Latest slot; a value outside the
    // enumeration also falls back to Latest.
    switch (item.kind) {
        case IgtlItem::Kind::Transform:
            return Slot::Pose;
        case IgtlItem::Kind::Status:
            return Slot::Status;
        case IgtlItem::Kind::Image:
            return Slot::Latest;
    }
    return Slot::Latest;
}

}  // namespace

IgtlServer::~IgtlServer() {
    // Clients and the listening socket are closed first, the event descriptor last.
    closeAll();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string IgtlServer::listen(const std::string& host, int port, int maxClients) {
    // The event descriptor is made in the constructor; a failure there (-1) is reported only here.
    if (wakeFd_ < 0)
        return std::string("cannot create an event descriptor: ") + std::strerror(errno);
    maxClients_ = maxClients;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV: the port is passed as digits, so no service lookup happens.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return "cannot resolve '" + host + "': " + gai_strerror(rc);
    std::string error;
    // Each resolved address is tried in turn, and the first that binds and listens is kept; error
    // holds the last failure for the message below.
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
        // The bound address is read back, so port 0 reports the port the kernel chose.
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        listenFd_ = fd;
        // Locked because snapshot reads address_ from another thread.
        std::lock_guard<std::mutex> guard(statsMutex_);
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

// These are the four request types that handle answers itself; setIncomingHandler adds more.
IgtlServer::IgtlServer()
    : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      keptTypes_({"GET_STATUS", "STT_TDATA", "STP_TDATA", "GET_IMGMETA"}) {}

std::shared_ptr<IgtlSinkState> IgtlServer::addSink(const std::string& name) {
    NameState& state = names_[name];
    if (!state.shared) {
        state.shared = std::make_shared<IgtlSinkState>(name);
        std::lock_guard<std::mutex> guard(statsMutex_);
        // Listed under statsMutex_, since snapshot walks sinkStates_ from another thread.
        sinkStates_.push_back(state.shared);
    }
    return state.shared;
}

void IgtlServer::setIncomingHandler(std::set<std::string> types, IncomingHandler handler) {
    // Handler types join the kept types, which clients are constructed with and which handle
    // checks before answering.
    keptTypes_.insert(types.begin(), types.end());
    handlerTypes_ = std::move(types);
    handler_ = std::move(handler);
}

void IgtlServer::post(IgtlItem item) {
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> guard(outboxMutex_);
        wasEmpty = outbox_.empty();
        const auto slot = slotOf(item);
        // An image sink whose images lost their pose: its waiting image is
        // older than the "not present", and images go out after the other
        // items of a pass, so it would follow the STATUS as current.
        if (item.kind == IgtlItem::Kind::Status && !item.visible)
            outbox_.eraseLatest("IMAGE/" + item.name);
        // The "IMAGE/" prefix keeps an image's key apart from the pose or status key of the same
        // name, matching the key erased above.
        std::string key =
            slot == IgtlStreamQueue<IgtlItem>::Slot::Latest ? "IMAGE/" + item.name : item.name;
        outbox_.push(std::move(item), slot, std::move(key));
    }
    // Only the first item after the thread emptied the outbox costs a wake-up.
    if (wasEmpty) {
        const std::uint64_t one = 1;
        ssize_t n = ::write(wakeFd_, &one, sizeof one);
        (void)n;  // a full counter already means "wake up"
    }
}

IgtlServer::Snapshot IgtlServer::snapshot() const {
    Snapshot s;
    // Taken before locking; it is the reference for each sink's event rate.
    const double nowMs = OSUtils::currentTime();
    std::lock_guard<std::mutex> guard(statsMutex_);
    s.address = address_;
    for (const auto& c : clientStats_)
        s.clients.push_back(
            {c->peer, c->connectedMs, c->sent.load(), c->dropped.load(), c->version.load()});
    for (const auto& k : sinkStates_)
        s.sinks.push_back({k->name(), k->visible.load(), k->images.load(), k->lastEventMs(),
                           k->eventsPerSecond(nowMs), k->sources()});
    return s;
}

void IgtlServer::stop() {
    // The write ends the poll, and run checks the flag right after it.
    stop_.store(true);
    const std::uint64_t one = 1;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;
}

void IgtlServer::closeAll() {
    clients_.clear();
    {
        std::lock_guard<std::mutex> guard(statsMutex_);
        clientStats_.clear();
        address_.clear();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

// The wait lasts until the earliest deadline among the clients and the accept pause: a backlog's
// stall limit, a due keep-alive, due tracking data, or a refill of requests. With none of these,
// -1 waits for an event.
int IgtlServer::pollTimeoutMs(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& c : clients_) {
        if (c->hasBacklog())
            next = std::min(next, c->waitingSince() + kStallLimit);
        else
            next = std::min(next, c->lastQueued() + kKeepAlive);
        // Tracking data sets a deadline only while the poses have changed since the client's last
        // TDATA.
        if (c->trackingData && c->trackingDataSerial != poseSerial_)
            next = std::min(next, c->nextTrackingData);
        if (c->requestTokens() < 1) next = std::min(next, c->requestsAllowedAt());
    }
    if (acceptPausedUntil_ > now) next = std::min(next, acceptPausedUntil_);
    if (next == Clock::time_point::max()) return -1;
    // A passed deadline polls without waiting; otherwise, for example, 2.3 ms ahead gives 3 ms
    // after adding 0.999 ms and truncating.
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
        // While accepting is paused, the listening socket is listed as -1, which poll ignores, so
        // a pending connection cannot wake the thread.
        const bool accepting = acceptPausedUntil_ <= now;
        fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        for (const auto& c : clients_) {
            // A client out of requests is not read until it may send more.
            c->refillRequests(now);
            const short in = c->requestTokens() >= 1 ? POLLIN : 0;
            // POLLOUT is requested only with a backlog; an idle writable socket would end every
            // wait at once.
            fds.push_back({c->fd(), static_cast<short>(in | (c->hasBacklog() ? POLLOUT : 0)), 0});
        }
        // fds holds the event descriptor, then the listening socket, then client i at index 2 + i;
        // only these polled clients are read below.
        const std::size_t polled = clients_.size();
        // An interrupted poll leaves every revents at 0, and the pass runs on.
        if (::poll(fds.data(), fds.size(), pollTimeoutMs(now)) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("ot:OpenIGTLink server: poll failed: ") +
                                     std::strerror(errno));
        if (stop_.load()) break;
        now = Clock::now();

        if (fds[0].revents) {
            std::uint64_t count;
            // Reading the non-blocking eventfd resets its counter; the loop ends when a read would
            // block.
            while (::read(wakeFd_, &count, sizeof count) > 0) {
            }
        }
        // Swapped with an empty queue: the lock is held for a moment only.
        taken_.clear();
        {
            std::lock_guard<std::mutex> guard(outboxMutex_);
            taken_.swap(outbox_);
        }
        // drop is indexed like clients_; a flag set by any step keeps later steps away from that
        // client until removeDropped.
        std::vector<bool> drop(clients_.size(), false);
        // Poses first, on their way before an image is packed (a copy and a
        // CRC over all its samples) and queued ahead of them.
        bool images = false;
        for (const auto& entry : taken_) {
            if (entry.value.kind == IgtlItem::Kind::Image)
                images = true;
            else
                distribute(entry.value, now);
        }
        if (images) {
            // Flushing here puts the poses on the wire; a client that fails is marked in drop
            // before it is read.
            flushClients(now, drop);
            for (const auto& entry : taken_)
                if (entry.value.kind == IgtlItem::Kind::Image) distribute(entry.value, now);
        }

        for (std::size_t i = 0; i < polled; ++i) {
            IgtlClient& c = *clients_[i];
            // POLLHUP and POLLERR also lead to a read, where recv reports the end or the error.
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
        sendKeepAlives(now);
        flushClients(now, drop);
        removeDropped(drop);

        // Accepted last, so a new client is not in fds for this pass and gets its state through
        // sendState.
        if (accepting && (fds[1].revents & POLLIN)) acceptClients(now);
    }
}

void IgtlServer::removeDropped(const std::vector<bool>& drop) {
    bool any = false;
    // Erased from the end so that the indices still to visit stay valid.
    for (std::size_t i = clients_.size(); i-- > 0;) {
        if (!drop[i]) continue;
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        any = true;
    }
    if (!any) return;
    std::lock_guard<std::mutex> guard(statsMutex_);
    // The statistics list is rebuilt whole to match the remaining clients.
    clientStats_.clear();
    for (const auto& c : clients_) clientStats_.push_back(c->stats());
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
            // Interrupted calls and connections reset before acceptance are retried; an empty
            // queue ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            ACE_ERROR((LM_ERROR,
                       ACE_TEXT("%N:%l: ot:OpenIGTLink server cannot accept a client: %C\n"),
                       std::strerror(errno)));
            // Any other error, such as running out of descriptors, pauses accepting for
            // kAcceptPause.
            acceptPausedUntil_ = now + kAcceptPause;
            return;
        }
        const std::string peer = peerName(addr);
        // Over the limit, the connection is accepted and closed at once, so it does not wait in
        // the backlog.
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
        clients_.push_back(
            std::make_unique<IgtlClient>(fd, peer, keptTypes_, now, OSUtils::currentTime()));
        {
            std::lock_guard<std::mutex> guard(statsMutex_);
            clientStats_.push_back(clients_.back()->stats());
        }
        ACE_DEBUG((LM_INFO,
                   ACE_TEXT("%N:%l: ot:OpenIGTLink client %C connected (%d of at most %d)\n"),
                   peer.c_str(), static_cast<int>(clients_.size()), maxClients_));
        // The new client gets the current state of every known name before any further item.
        sendState(*clients_.back(), now);
    }
}

// Per name, an image gives "visible" and the image; otherwise a visible pose gives "visible" and
// the pose; otherwise the name gets "not visible". Missing packs are made here because distribute
// does not pack without clients; a failed pack leaves that message out.
void IgtlServer::sendState(IgtlClient& client, Clock::time_point now) {
    std::string why;
    for (auto& [name, state] : names_) {
        if (state.hasImage) {
            client.queue(IgtlMessages::status(name, igtl::StatusMessage::STATUS_OK, "visible",
                                              state.image.timeMs, false),
                         now);
            if (!state.packedImage) state.packedImage = IgtlMessages::pack(state.image, why);
            if (state.packedImage) client.queue(state.packedImage, now);
        } else if (state.visible && state.hasPose) {
            client.queue(IgtlMessages::status(name, igtl::StatusMessage::STATUS_OK, "visible",
                                              state.pose.timeMs, false),
                         now);
            if (!state.packedPose) state.packedPose = IgtlMessages::pack(state.pose, why);
            if (state.packedPose) client.queue(state.packedPose, now);
        } else {
            client.queue(IgtlMessages::status(name, igtl::StatusMessage::STATUS_NOT_PRESENT,
                                              "not visible", OSUtils::currentTime(), false),
                         now);
        }
    }
}

bool IgtlServer::readFrom(IgtlClient& client, Clock::time_point now, std::string& why) {
    unsigned char buffer[16384];
    std::size_t total = 0;
    client.refillRequests(now);
    // Reading stops after kReadPerPass bytes or when the client runs out of requests; the rest
    // waits for a later pass.
    while (total < kReadPerPass && client.requestTokens() >= 1) {
        // Between messages, no more bytes than hold as many requests as the
        // client may send; a body is read on in large pieces, however long.
        const std::uint64_t left = client.reader.bodyLeft();
        // For example, with 3 requests left between messages, at most 3 × kSize bytes are read, so
        // no more than 3 headers fit.
        const std::size_t want =
            left > 0
                ? static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer))
                : std::min(sizeof buffer,
                           IgtlHeader::kSize * static_cast<std::size_t>(client.requestTokens()));
        const ssize_t n = ::recv(client.fd(), buffer, want, MSG_DONTWAIT);
        if (n == 0) return false;  // the client left
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            why = std::strerror(errno);
            return false;
        }
        total += static_cast<std::size_t>(n);
        // Every message these bytes complete is handled at once, with the same time for the whole
        // pass.
        why = client.reader.feed(buffer, static_cast<std::size_t>(n),
                                 [&](const IgtlReader::Message& m) { handle(client, m, now); });
        if (!why.empty()) {
            why = "invalid message header (" + why + ")";
            return false;
        }
    }
    return true;
}

void IgtlServer::reply(IgtlClient& client, IgtlPackedPtr message, Clock::time_point now) {
    if (!message) return;
    // The warning is logged once per client, the first time queue returns true.
    if (client.queue(std::move(message), now) && !client.replyDropLogged) {
        client.replyDropLogged = true;
        ACE_ERROR((LM_ERROR,
                   ACE_TEXT("%N:%l: ot:OpenIGTLink client %C sends requests faster than it reads "
                            "the replies: the oldest of more than %d unsent replies are dropped\n"),
                   client.peer().c_str(), static_cast<int>(IgtlClient::kMaxReplies)));
    }
}

void IgtlServer::handle(IgtlClient& client, const IgtlReader::Message& message,
                        Clock::time_point now) {
    const std::string& type = message.header.type;
    // The client is marked version 2 once any message of version 2 or later arrives; the mark is
    // never lowered.
    if (message.header.version >= 2) client.stats()->version.store(2);
    // Unusable messages are logged once per client and cost no request.
    if (!message.problem.empty()) {
        if (!client.skipLogged) {
            client.skipLogged = true;
            ACE_ERROR((LM_ERROR,
                       ACE_TEXT("%N:%l: ot:OpenIGTLink client %C: %C skipped: %C (reported once "
                                "per client)\n"),
                       client.peer().c_str(), type.c_str(), message.problem.c_str()));
        }
        return;
    }
    // Other types are skipped without spending a request.
    if (!keptTypes_.count(type)) return;
    client.spendRequest();
    const double nowMs = OSUtils::currentTime();
    if (type == "GET_STATUS") {
        reply(client,
              IgtlMessages::status(message.header.deviceName, igtl::StatusMessage::STATUS_OK, "OK",
                                   nowMs, true),
              now);
    } else if (type == "STT_TDATA") {
        // Content: resolution in ms (i32), then the coordinate system's name.
        int resolution = 0;
        if (message.content.size() >= 4)
            resolution = static_cast<int>(IgtlHeader::bigEndian(message.content.data(), 4));
        client.trackingData = true;
        client.trackingDataName =
            message.header.deviceName.empty() ? kTrackingDataName : message.header.deviceName;
        client.trackingDataInterval = std::chrono::milliseconds(std::max(0, resolution));
        client.nextTrackingData = now;
        // A serial one below the current one differs from it, so sendTrackingData sends in this
        // same pass.
        client.trackingDataSerial = poseSerial_ - 1;  // the poses known now go out at once
        reply(client, IgtlMessages::trackingDataReply(message.header.deviceName, true, nowMs), now);
    } else if (type == "STP_TDATA") {
        // Not answered: an RTS_TDATA after a stop crashes older 3D Slicer releases.
        client.trackingData = false;
    } else if (type == "GET_IMGMETA") {
        std::vector<IgtlMessages::ImageMeta> images;
        for (const auto& [name, state] : names_) {
            // Only names holding an image are listed; with none, an empty IMGMETA is still the
            // reply.
            if (!state.hasImage) continue;
            images.push_back({name,
                              {static_cast<unsigned short>(state.image.image.ysize),
                               static_cast<unsigned short>(state.image.image.xsize), 1},
                              4 /* igtl::ImageMessage::TYPE_INT16 */,
                              state.image.timeMs});
        }
        reply(client, IgtlMessages::imageMeta(message.header.deviceName, images, nowMs), now);
    } else if (handler_ && handlerTypes_.count(type)) {
        // Each message the handler returns is queued as a reply, and reply skips null ones.
        for (IgtlPackedPtr& r : handler_(message, client.peer())) reply(client, std::move(r), now);
    }
}

void IgtlServer::toAll(const IgtlPackedPtr& message, Clock::time_point now) {
    if (!message) return;
    // The one packed message is shared by all clients; a null one, from a failed or skipped pack,
    // sends nothing.
    for (auto& c : clients_) c->queue(message, now);
}

void IgtlServer::distribute(const IgtlItem& item, Clock::time_point now) {
    NameState& state = names_[item.name];
    // An item for a name that was never added creates its sink state here.
    if (!state.shared) state.shared = addSink(item.name);
    std::string why;
    switch (item.kind) {
        case IgtlItem::Kind::Transform:
            if (!state.visible) {
                // Clients were told "not present": say it is back before the pose.
                state.visible = true;
                toAll(IgtlMessages::status(item.name, igtl::StatusMessage::STATUS_OK, "visible",
                                           item.timeMs, false),
                      now);
            }
            state.pose = item;
            state.hasPose = true;
            // With no client, nothing is packed, and sendState packs on demand. A failure leaves
            // null and a reason in why, which is logged after the switch.
            state.packedPose = clients_.empty() ? nullptr : IgtlMessages::pack(item, why);
            {
                IgtlMessages::NamedPose& pose = visiblePoses_[item.name];
                std::memcpy(pose.matrix, item.matrix, sizeof pose.matrix);
                pose.timeMs = item.timeMs;
            }
            // The serial changes on each pose and on each removal of a listed pose; tracking data
            // compares it with the serial each client last received.
            ++poseSerial_;
            toAll(state.packedPose, now);
            break;
        case IgtlItem::Kind::Status:
            // Only changes are sent: every client already knows the state.
            if (item.visible == state.visible) break;
            state.visible = item.visible;
            if (!item.visible) {
                state.hasPose = false;
                state.packedPose = nullptr;
                // An image device whose images lost their pose: a client that
                // connects now must not get the last image as current.
                state.hasImage = false;
                state.packedImage = nullptr;
                // erase gives 1 only if a pose was listed, so the serial moves only when the TDATA
                // content changes.
                if (visiblePoses_.erase(item.name)) ++poseSerial_;
            }
            toAll(
                IgtlMessages::status(item.name,
                                     item.visible ? igtl::StatusMessage::STATUS_OK
                                                  : igtl::StatusMessage::STATUS_NOT_PRESENT,
                                     item.visible ? "visible" : "not visible", item.timeMs, false),
                now);
            break;
        case IgtlItem::Kind::Image:
            if (!state.visible) {
                // Clients were told "not present" before the first image.
                state.visible = true;
                toAll(IgtlMessages::status(item.name, igtl::StatusMessage::STATUS_OK, "visible",
                                           item.timeMs, false),
                      now);
            }
            state.image = item;
            state.hasImage = true;
            // The shared flag is only set here, and snapshot reads it.
            state.shared->images.store(true);
            state.packedImage = nullptr;
            if (!clients_.empty()) {
                state.packedImage = IgtlMessages::pack(item, why);
                if (!state.packedImage) {
                    // Not kept either: a new client must not get what others were refused.
                    state.hasImage = false;
                    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:OpenIGTLinkSink %C: %C\n"),
                               item.name.c_str(), why.c_str()));
                }
            }
            toAll(state.packedImage, now);
            break;
    }
    state.shared->visible.store(state.visible);
    // Image failures are logged inside the switch; the others, from packing a pose, are logged
    // here.
    if (!why.empty() && item.kind != IgtlItem::Kind::Image)
        ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: ot:OpenIGTLinkSink %C: %C\n"), item.name.c_str(),
                   why.c_str()));
}

void IgtlServer::sendTrackingData(Clock::time_point now) {
    // Clients asking for the same TDATA name share one packed message per pass.
    std::map<std::string, IgtlPackedPtr> packedByName;
    for (auto& c : clients_) {
        // A client gets TDATA only while it is streaming, when the poses have changed since its
        // last TDATA and when its interval has passed.
        if (!c->trackingData || c->trackingDataSerial == poseSerial_ || now < c->nextTrackingData)
            continue;
        // With no tool visible the TDATA is empty: a client showing the tools
        // of the last one must learn that they are gone.
        IgtlPackedPtr& packed = packedByName[c->trackingDataName];
        if (!packed) packed = IgtlMessages::trackingData(c->trackingDataName, visiblePoses_);
        c->queue(packed, now);
        c->trackingDataSerial = poseSerial_;
        c->nextTrackingData = now + c->trackingDataInterval;
    }
}

void IgtlServer::sendKeepAlives(Clock::time_point now) {
    IgtlPackedPtr keepAlive;
    for (auto& c : clients_) {
        // Only a client with no backlog and nothing queued for kKeepAlive gets a keep-alive: one
        // shared STATUS with an empty name.
        if (c->hasBacklog() || now - c->lastQueued() < kKeepAlive) continue;
        if (!keepAlive)
            keepAlive = IgtlMessages::status("", igtl::StatusMessage::STATUS_OK, "",
                                             OSUtils::currentTime(), false);
        c->queue(keepAlive, now);
    }
}

}  // namespace ot
