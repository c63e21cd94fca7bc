#include "ot/ConsoleSink.h"

#include <iomanip>
#include <iostream>
#include <sstream>

namespace ot {

ConsoleSink::ConsoleSink(std::string comment, std::ostream* out)
    : comment_(std::move(comment)), out_(out ? out : &std::cout) {}

void ConsoleSink::onEventGenerated(Event& event, Node&) {
    std::ostringstream line;
    line << std::fixed << std::setprecision(3);
    line << (comment_.empty() ? "event" : comment_) << "  t=" << event.time() << "  pos=(";
    const auto& p = event.getPosition();
    line << p[0] << ", " << p[1] << ", " << p[2] << ")  ori=(";
    const auto& q = event.getOrientation();
    line << std::setprecision(4) << q[0] << ", " << q[1] << ", " << q[2] << ", " << q[3]
         << ")  conf=" << std::setprecision(2) << event.getConfidence();
    for (const auto& [name, attr] : event.attributes()) {
        line << "  " << name << "=";
        auto summary = attr->describe();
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
