#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IgtlClient.h"
#include "IgtlItem.h"
#include "IgtlMessages.h"

namespace ot {

// The OpenIGTLink server: a listening socket and its clients, served by one
// network thread that waits in poll. Sinks post items from the main loop; the
// network thread packs each once and queues it for every client connected at
// that moment. A slow client keeps only the newest unsent message per type and
// device name, and is dropped once its data has waited 2 s without the socket
// taking a byte.
class IgtlServer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kStallLimit{2000};

    IgtlServer();
    ~IgtlServer();
    IgtlServer(const IgtlServer&) = delete;
    IgtlServer& operator=(const IgtlServer&) = delete;

    // Binds `host` (a name or address) and `port` (0: any free port) with
    // SO_REUSEADDR and listens. Returns an empty text, or what failed with the
    // system's reason.
    std::string listen(const std::string& host, int port, int maxClients);
    int port() const { return port_; }
    bool listening() const { return listenFd_ >= 0; }

    // Hands an item to the network thread; never waits for the network. An
    // item not yet taken is replaced by a newer one of its kind and name.
    // Any thread.
    void post(IgtlItem item);

    // Receives the matrix (row-major, RAS as on the wire) of every TRANSFORM a
    // client sends, with its device name, on the network thread. Set before run().
    using TransformHandler = std::function<void(const std::string& name, const float matrix[4][4])>;
    void setTransformHandler(TransformHandler handler) { transformHandler_ = std::move(handler); }

    // Serves clients until stop(); on the network thread.
    void run();
    // Makes run() return soon. Any thread.
    void stop();
    // Closes every client and the listening socket; after run() returned.
    void closeAll();

private:
    void acceptClients(Clock::time_point now);
    // False when the client is to be dropped (`why` says why; empty: it left).
    bool readFrom(IgtlClient& client, Clock::time_point now, std::string& why);
    void handle(IgtlClient& client, const IgtlReader::Message& message, Clock::time_point now);
    void distribute(const IgtlItem& item, Clock::time_point now);
    void sendTrackingData(Clock::time_point now);
    // Writes every client's backlog; marks in `drop` those whose connection
    // failed or that took no data for kStallLimit.
    void flushClients(Clock::time_point now, std::vector<bool>& drop);
    int pollTimeoutMs(Clock::time_point now) const;

    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::string address_;
    int maxClients_ = 8;
    std::atomic<bool> stop_{false};
    Clock::time_point acceptPausedUntil_{};

    TransformHandler transformHandler_;

    std::mutex outboxMutex_;
    std::vector<IgtlItem> outbox_;  // guarded by outboxMutex_

    // Network thread only.
    std::vector<IgtlItem> taken_;  // the items of one pass
    std::vector<std::unique_ptr<IgtlClient>> clients_;
    std::map<std::string, IgtlMessages::NamedPose> visiblePoses_;
    unsigned long poseSerial_ = 0;
};

}  // namespace ot
