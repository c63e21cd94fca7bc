/*
 * Writes each received event as one human-readable console line: its label, local time of day,
 * position, orientation, confidence, and then each attribute.
 */
#include "ot/ConsoleSink.h"

#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace ot {

// A null stream falls back to standard output.
ConsoleSink::ConsoleSink(std::string comment, std::ostream* out)
    : comment_(std::move(comment)), out_(out ? out : &std::cout) {}

// The whole line is assembled in a string stream first and then written with one insertion
// followed by a flush.
void ConsoleSink::onEventGenerated(Event& event, Node&) {
    std::ostringstream line;
    line << std::fixed << std::setprecision(3);
    // Time of day with milliseconds: what a person watching the console wants.
    std::time_t seconds = static_cast<std::time_t>(event.time() / 1000.0);
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    // The time is taken in milliseconds. With 1234.5, seconds is 1 for the clock and millis is
    // 234. setw(3) with a '0' fill prints a millis of 7 as .007.
    int millis = static_cast<int>(std::fmod(event.time(), 1000.0));
    line << (comment_.empty() ? "event" : comment_) << "  t=" << clock << "."
         << std::setw(3) << std::setfill('0') << millis << std::setfill(' ') << "  pos=(";
    const auto& p = event.getPosition();
    line << p[0] << ", " << p[1] << ", " << p[2] << ")  ori=(";
    const auto& q = event.getOrientation();
    line << std::setprecision(4) << q[0] << ", " << q[1] << ", " << q[2] << ", " << q[3]
         << ")  conf=" << std::setprecision(2) << event.getConfidence();
    for (const auto& [name, attr] : event.attributes()) {
        line << "  " << name << "=";
        auto summary = attr->describe();
        // An attribute whose describe() summary is empty prints its value as text. One with a
        // summary prints as genericName(key=value ...).
        if (summary.empty()) {
            attr->writeText(line);
        } else {
            line << attr->genericName() << "(";
            for (std::size_t i = 0; i < summary.size(); ++i)
                line << (i ? " " : "") << summary[i].first << "=" << summary[i].second;
            line << ")";
        }
    }
    line << '\n';
    *out_ << line.str() << std::flush;
}

}  // namespace ot
