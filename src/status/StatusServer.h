#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "StatusSnapshot.h"

namespace httplib {
class Server;
}

namespace ot {

// The status page's HTTP server (cpp-httplib) on threads of its own:
//   /             the page (HTML, CSS and script in the binary; nothing fetched from elsewhere)
//   /events       the snapshots as Server-Sent Events, each one as it is published
//   /api/status   the newest snapshot as JSON
//   /metrics      the same in the Prometheus text format
//   /image/NAME.png  the newest image of source NAME, normalised to 8 bits
//   POST /api/recording/start?file=NAME, POST /api/recording/stop
//                 the session recording (the OpenIGTLink StartRecording and
//                 StopRecording operation), into the record directory
// It reads only the snapshots handed to publish, so a slow or stalled browser
// holds up nothing but its own connection.
class StatusServer {
public:
    // At most this many event streams at once; more get 503, so that stalled
    // browsers cannot take every thread from the JSON and metrics readers.
    static constexpr int kMaxStreams = 8;

    StatusServer();
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // The directory recordings started from the page go to; before start().
    // Commands (recording) are taken only with the page's header and, on a
    // loopback address, only with a loopback Host.
    void setRecordDirectory(std::string directory) { recordDirectory_ = std::move(directory); }

    // Binds host:port (0: a port the system picks). Empty on success, else why not.
    std::string listen(const std::string& host, int port);
    int port() const { return port_; }
    // Serves until stop; does nothing when not listening or already serving.
    void start();
    // Ends every stream and request and joins the threads. Idempotent.
    void stop();

    // The newest snapshot; thread-safe, cheap (a pointer swap and a wake-up).
    void publish(std::shared_ptr<const StatusSnapshot> snapshot);
    // Event streams open now.
    int streams() const { return streams_.load(); }

private:
    struct Published;
    std::shared_ptr<Published> latest() const;
    // Waits until a snapshot newer than `sequence` is published, the server
    // stops, or `timeoutMs` passed; returns the newest one.
    std::shared_ptr<Published> waitNewer(uint64_t sequence, int timeoutMs) const;
    void routes();

    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    std::string recordDirectory_ = ".";
    int port_ = 0;
    bool listening_ = false;
    bool loopbackOnly_ = true;  // listening on a loopback address: commands check Host
    std::atomic<int> streams_{0};
    std::atomic<bool> served_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<Published> latest_;
    bool stopping_ = false;

    // The newest image's PNG per source, made by the first reader that asks.
    std::mutex pngMutex_;
    std::string pngSource_;
    uint64_t pngNumber_ = 0;
    std::shared_ptr<const std::string> png_;
};

}  // namespace ot
