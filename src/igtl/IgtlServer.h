#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IgtlClient.h"
#include "IgtlItem.h"
#include "IgtlMessages.h"
#include "IgtlSinkState.h"
#include "IgtlStreamQueue.h"

namespace ot {

// The OpenIGTLink server: a listening socket and its clients, served by one
// network thread that waits in poll. Sinks post items from the main loop; the
// network thread packs each once and queues it for every client connected at
// that moment. It keeps each sink's state (visible with the newest pose, or
// not; the newest image), tells it to every client that connects before
// anything newer, and sends a client that has received nothing for
// kKeepAlive an empty-named STATUS OK. A slow client's backlog is coalesced
// (IgtlStreamQueue) so that its last message per name is still the truth; a
// client is dropped once its data has waited kStallLimit without the socket
// taking a byte.
class IgtlServer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kStallLimit{2000};
    static constexpr std::chrono::milliseconds kKeepAlive{1000};

    // Handles a message of a type registered with setIncomingHandler, on the
    // network thread; returns the replies for the client that sent it.
    using IncomingHandler = std::function<std::vector<IgtlPackedPtr>(
        const IgtlReader::Message& message, const std::string& peer)>;

    // A copy of the server's state for status readers.
    struct ClientSnapshot {
        std::string address;
        double connectedMs = 0;  // wall clock, ms since the epoch
        std::uint64_t sent = 0, dropped = 0;
        int version = 1;
    };
    struct SinkSnapshot {
        std::string name;
        bool visible = false;
        bool images = false;
        double lastEventMs = 0;  // wall clock; 0 before the first event
        double eventsPerSecond = 0;
        std::string sources;  // element names of the nodes feeding it
    };
    struct Snapshot {
        std::string address;  // HOST:PORT listened on, empty when not listening
        std::vector<ClientSnapshot> clients;
        std::vector<SinkSnapshot> sinks;
    };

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

    // Registers a sink's device name before run(): its state is told to
    // every client that connects. The returned state is shared with the sink.
    std::shared_ptr<IgtlSinkState> addSink(const std::string& name);
    // Messages of `types` (besides the requests the server answers itself)
    // go to `handler`. Before run().
    void setIncomingHandler(std::set<std::string> types, IncomingHandler handler);

    // Hands an item to the network thread; never waits for the network.
    // Items not yet taken are coalesced like a client's backlog. Any thread.
    void post(IgtlItem item);

    // The state now: a copy made under a short lock. Any thread.
    Snapshot snapshot() const;

    // Serves clients until stop(); on the network thread.
    void run();
    // Makes run() return soon. Any thread.
    void stop();
    // Closes every client and the listening socket; after run() returned.
    void closeAll();

private:
    // What the clients have been told of one device name.
    struct NameState {
        std::shared_ptr<IgtlSinkState> shared;
        bool visible = false;
        bool hasPose = false;
        IgtlItem pose;             // the newest pose while visible
        IgtlPackedPtr packedPose;  // its message, packed when first needed
        bool hasImage = false;
        IgtlItem image;
        IgtlPackedPtr packedImage;
    };

    void acceptClients(Clock::time_point now);
    void sendState(IgtlClient& client, Clock::time_point now);
    // False when the client is to be dropped (`why` says why; empty: it left).
    bool readFrom(IgtlClient& client, Clock::time_point now, std::string& why);
    void handle(IgtlClient& client, const IgtlReader::Message& message, Clock::time_point now);
    void reply(IgtlClient& client, IgtlPackedPtr message, Clock::time_point now);
    void distribute(const IgtlItem& item, Clock::time_point now);
    void toAll(const IgtlPackedPtr& message, Clock::time_point now);
    void sendTrackingData(Clock::time_point now);
    void sendKeepAlives(Clock::time_point now);
    // Writes every client's backlog; marks in `drop` those whose connection
    // failed or that took no data for kStallLimit.
    void flushClients(Clock::time_point now, std::vector<bool>& drop);
    void removeDropped(const std::vector<bool>& drop);
    int pollTimeoutMs(Clock::time_point now) const;

    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    std::string address_;
    int maxClients_ = 8;
    std::atomic<bool> stop_{false};
    Clock::time_point acceptPausedUntil_{};
    std::set<std::string> keptTypes_;
    IncomingHandler handler_;
    std::set<std::string> handlerTypes_;

    std::mutex outboxMutex_;
    IgtlStreamQueue<IgtlItem> outbox_;  // guarded by outboxMutex_

    // Published for snapshot(): changes only when clients come and go.
    mutable std::mutex statsMutex_;
    std::vector<std::shared_ptr<IgtlClientStats>> clientStats_;  // guarded by statsMutex_
    std::vector<std::shared_ptr<IgtlSinkState>> sinkStates_;     // guarded by statsMutex_

    // Network thread only (and addSink before it runs).
    IgtlStreamQueue<IgtlItem> taken_;  // the items of one pass
    std::vector<std::unique_ptr<IgtlClient>> clients_;
    std::map<std::string, NameState> names_;
    std::map<std::string, IgtlMessages::NamedPose> visiblePoses_;
    unsigned long poseSerial_ = 0;
};

}  // namespace ot
