#pragma once

#include <string>

#include "ot/Node.h"

namespace ot {

// Appends one JSON object per event and line to a file ("-": standard output),
// one write per line so that a reader sees each event as it happens. A file is
// written without blocking (a FIFO whose reader stalls loses lines instead of
// holding up the main loop). A failed write is reported once on standard error
// with the system's reason; the lines lost meanwhile are counted and reported
// when writing works again (and at the end, if it never does).
class EventLogSink : public Node {
public:
    // Throws std::runtime_error when the file cannot be opened.
    EventLogSink(const std::string& file, std::string comment);
    ~EventLogSink() override;
    void onEventGenerated(Event& event, Node& generator) override;
    // Lines not written because writing failed, in all.
    long long linesLost() const { return lost_; }

    // The JSON line for one event, without the line end.
    static std::string toJson(const Event& event, const std::string& comment);

private:
    // Writes `text` whole; false with errno set when the system refused it.
    bool write(const std::string& text);

    std::string file_;
    int fd_ = -1;
    bool ownsFd_ = false;
    std::string comment_;
    bool failing_ = false;   // the last line was not written
    bool cutLine_ = false;   // a line was written only in part: end it before the next
    long long lostNow_ = 0;  // lines lost since writing last worked
    long long lost_ = 0;
};

}  // namespace ot
