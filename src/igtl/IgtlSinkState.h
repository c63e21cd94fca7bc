#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace ot {

// What one OpenIGTLinkSink has seen, shared between the sink (main loop), the
// network thread and readers of the server's status (any thread): atomics and
// one short lock, never held while waiting.
class IgtlSinkState {
public:
    explicit IgtlSinkState(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    // The sink received an event at `nowMs` (wall clock, ms since the epoch)
    // from a node of type `sourceType`; on the main loop.
    void noteEvent(double nowMs, const std::string& sourceType);

    // Events per second over the last full window of about a second; 0 when
    // the last event is older than kQuietMs at `nowMs`.
    double eventsPerSecond(double nowMs) const;
    // Wall-clock time of the newest event, 0 before the first.
    double lastEventMs() const { return lastEventMs_.load(std::memory_order_relaxed); }
    // The element names of the nodes feeding the sink, e.g. "AuroraSource".
    std::string sources() const;

    // Set by the network thread: the tool is reported visible to clients.
    std::atomic<bool> visible{false};
    // Set by the network thread: the sink has sent an image (else poses).
    std::atomic<bool> images{false};

    static constexpr double kQuietMs = 2000;

private:
    const std::string name_;
    // Main loop only.
    double windowStartMs_ = 0;
    long windowEvents_ = 0;
    std::string lastSource_;

    std::atomic<double> lastEventMs_{0};
    std::atomic<double> rate_{0};
    mutable std::mutex sourcesMutex_;
    std::string sources_;  // guarded by sourcesMutex_
};

}  // namespace ot
