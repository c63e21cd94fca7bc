#pragma once

#include <fstream>
#include <ostream>
#include <string>

#include "ot/Node.h"

namespace ot {

// Appends one JSON object per event and line to a file ("-": standard output),
// flushed at once so that a reader sees each event as it happens.
class EventLogSink : public Node {
public:
    // Throws std::runtime_error when the file cannot be opened.
    EventLogSink(const std::string& file, std::string comment);
    void onEventGenerated(Event& event, Node& generator) override;

    // The JSON line for one event, without the line end.
    static std::string toJson(const Event& event, const std::string& comment);

private:
    std::ofstream file_;
    std::ostream* out_;
    std::string comment_;
};

}  // namespace ot
