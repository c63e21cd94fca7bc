#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "IgtlServer.h"
#include "OpenIGTLinkCommands.h"
#include "ot/NodeFactory.h"
#include "ot/Pose.h"
#include "ot/ThreadModule.h"

namespace ot {

// Serves poses and images to navigation software over OpenIGTLink
// ("OpenIGTLinkConfig": "host", "port", "maxClients", "recordDirectory",
// "coordinates") and builds the "OpenIGTLinkSink" nodes ("name", "scale",
// "spacing"). Listens from init on; its network thread serves clients between
// start and close, and hands what clients send beyond the server's own
// requests to dispatch(). "coordinates" names the frame the server's poses are
// given in: "LPS" (the default, the scanner's) is turned into RAS for the
// wire, "RAS" goes as it is.
class OpenIGTLinkModule : public ThreadModule, public NodeFactory {
public:
    static constexpr int kDefaultPort = 18944;
    static constexpr int kMaxClientsLimit = 1000;

    OpenIGTLinkModule() = default;
    ~OpenIGTLinkModule() override;

    // Reads the attributes and listens. Throws ConfigError (file and line of
    // the element) for a bad attribute, a second element or a failed listen.
    void init(StringTable& attributes, ConfigNode* localTree) override;
    // An OpenIGTLinkSink, or nullptr with the reason on standard error when
    // its attributes are wrong or the module has no configuration element.
    Node* buildNode(const std::string& name, StringTable& attributes) override;
    void start() override;
    // Posts the server's address and clients to the status board a few times a second.
    void publishEvents() override;
    // Stops the network thread and closes every connection.
    void close() override;

    // Receives every TRANSFORM a client sends (network thread), its matrix in
    // the server's frame ("coordinates"). Set before start().
    using TransformReceiver = std::function<void(const std::string& name, const Pose& matrix)>;
    void setTransformReceiver(TransformReceiver receiver) {
        transformReceiver_ = std::move(receiver);
    }

    // The port listened on (useful with port 0), or 0.
    int port() const { return server_.port(); }
    // The server's state (clients, sinks) for status readers. Any thread.
    IgtlServer::Snapshot snapshot() const { return server_.snapshot(); }

protected:
    void threadRun() override;

private:
    // The messages of kDispatchedTypes a client sent, on the network thread;
    // returns the replies to that client.
    std::vector<IgtlPackedPtr> dispatch(const IgtlReader::Message& message,
                                        const std::string& peer);

    IgtlServer server_;
    std::unique_ptr<OpenIGTLinkCommands> commands_;
    std::set<std::string> names_;
    bool lps_ = true;  // "coordinates": the server's poses are in LPS
    TransformReceiver transformReceiver_;
    double lastPost_ = 0;  // ms since the epoch
};

}  // namespace ot
