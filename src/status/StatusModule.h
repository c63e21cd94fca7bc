#pragma once

#include <memory>
#include <string>

#include "StatusServer.h"
#include "ot/Context.h"
#include "ot/Module.h"
#include "ot/SourceMonitor.h"

namespace ot {

// The status page ("StatusPageConfig": "host", default 127.0.0.1, "port",
// default 8090, "recordDirectory", default "."): a web page, /api/status and
// /metrics, and buttons for the session recording. It watches every event
// source of the context's graph and, from the main loop, publishes a snapshot
// of them and of the StatusBoard a few tens of times a second; its HTTP
// threads serve only those snapshots. Without the element nothing listens.
class StatusModule : public Module {
public:
    static constexpr int kDefaultPort = 8090;
    // Snapshots are published at most this often, in ms.
    static constexpr double kPublishPeriodMs = 50;

    explicit StatusModule(Context& context);

    // Reads the attributes and listens. Throws ConfigError (file and line of
    // the element) for a bad attribute, a second element or a failed listen.
    void init(StringTable& attributes, ConfigNode* localTree) override;
    // Watches the graph's sources and starts serving.
    void start() override;
    void publishEvents() override;
    // Stops the HTTP threads.
    void close() override;

    int port() const { return server_.port(); }

private:
    void publish(double now);

    Context& context_;
    SourceMonitor monitor_;
    StatusServer server_;
    double startTime_ = 0;
    double lastPublish_ = 0;  // steady-clock ms
    uint64_t sequence_ = 0;
    // Images seen per source row, to number them for the page.
    std::vector<std::shared_ptr<const Event>> lastWhole_;
    std::vector<uint64_t> imageNumbers_;
};

}  // namespace ot
