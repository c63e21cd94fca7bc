#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Image.h"
#include "ot/SourceMonitor.h"
#include "ot/StatusBoard.h"

namespace ot {

// What the status page, /api/status and /metrics show: a copy made by the
// main loop, read by the page's threads, never changed once published.
struct StatusSnapshot {
    struct Source {
        SourceMonitor::Row row;  // without `whole`
        double ageMs = -1;       // since the newest event; -1 before the first
        // Confidence above 0 and the newest event recent for the source's
        // rate: what a tool row shows green.
        bool visible = false;
        // The newest image this source carried ("image" attribute), if any.
        std::shared_ptr<const Image> image;
        uint64_t imageNumber = 0;  // changes with every new image
    };

    uint64_t sequence = 0;
    double time = 0;       // ms since the epoch, when published
    double startTime = 0;  // ms since the epoch, when the run started
    std::string version;
    std::vector<Source> sources;
    std::vector<StatusBoard::Card> cards;

    // An event of a source `eventsPerSecond` fast counts as current for this
    // long, in ms: three intervals, never below half a second.
    static double staleAfterMs(double eventsPerSecond);
};

// The snapshot as JSON (/api/status, and every Server-Sent Event of the page).
std::string statusJson(const StatusSnapshot& snapshot);
// The snapshot in the Prometheus text exposition format (/metrics).
std::string statusMetrics(const StatusSnapshot& snapshot);
// A metric name part from a card or field name: lower case, [a-z0-9_] only.
std::string metricName(const std::string& text);

}  // namespace ot
