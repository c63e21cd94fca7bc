#include "ot/EventLogSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace ot {

namespace {

void jsonString(std::ostream& out, const std::string& s) {
    out << '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\n': out << "\\n"; break;
            case '\r': out << "\\r"; break;
            case '\t': out << "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out << buf;
                } else {
                    out << c;
                }
        }
    }
    out << '"';
}

// Floats (poses, confidences) round-trip with nine significant digits. With
// `fraction`, an integral value keeps a ".0", so that a reader of the log can
// tell a float attribute from an int one.
void jsonNumber(std::ostream& out, double v, bool fraction = false) {
    if (!std::isfinite(v)) {
        out << "null";
        return;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    out << buf;
    if (fraction && !std::strpbrk(buf, ".e")) out << ".0";
}

// Doubles with the fewest digits that read back to the same value: a double
// attribute may carry a time (~1.8e12 ms) that nine digits would blur to 10 s.
void jsonDouble(std::ostream& out, double v) {
    if (!std::isfinite(v)) {
        out << "null";
        return;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
    out << buf;
    if (!std::strpbrk(buf, ".e")) out << ".0";
}

// Milliseconds since the epoch to the microsecond.
void jsonTime(std::ostream& out, double ms) {
    if (!std::isfinite(ms)) {
        out << "null";
        return;
    }
    char buf[48];
    // Far beyond any clock (a corrupted or synthetic time) fixed notation would not fit.
    std::snprintf(buf, sizeof buf, std::fabs(ms) < 1e15 ? "%.3f" : "%.17g", ms);
    out << buf;
}

}  // namespace

EventLogSink::EventLogSink(const std::string& file, std::string comment)
    : file_(file == "-" ? "standard output" : file), comment_(std::move(comment)) {
    if (file == "-") {
        fd_ = STDOUT_FILENO;  // left as it is: other output shares it
        return;
    }
    fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd_ < 0)
        throw std::runtime_error("EventLogSink: cannot open '" + file +
                                 "' for writing: " + std::strerror(errno));
    ownsFd_ = true;
}

EventLogSink::~EventLogSink() {
    if (lostNow_ > 0)
        std::cerr << "ot:EventLogSink: " << lostNow_ << " line(s) lost writing " << file_
                  << " (writing never worked again)" << std::endl;
    if (ownsFd_) ::close(fd_);
}

bool EventLogSink::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            if (done > 0) cutLine_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string EventLogSink::toJson(const Event& event, const std::string& comment) {
    std::ostringstream out;
    out << "{\"node\": ";
    jsonString(out, comment);
    out << ", \"time\": ";
    jsonTime(out, event.time());
    out << ", \"position\": [";
    for (int i = 0; i < 3; ++i) {
        if (i) out << ", ";
        jsonNumber(out, event.getPosition()[i]);
    }
    out << "], \"orientation\": [";
    for (int i = 0; i < 4; ++i) {
        if (i) out << ", ";
        jsonNumber(out, event.getOrientation()[i]);
    }
    out << "], \"confidence\": ";
    jsonNumber(out, event.getConfidence());
    out << ", \"attributes\": {";
    bool first = true;
    for (const auto& [name, attr] : event.attributes()) {
        if (!first) out << ", ";
        first = false;
        jsonString(out, name);
        out << ": ";
        const std::type_info& type = attr->valueType();
        if (type == typeid(int)) {
            out << static_cast<const EventAttribute<int>&>(*attr).value;
        } else if (type == typeid(float)) {
            jsonNumber(out, static_cast<const EventAttribute<float>&>(*attr).value, true);
        } else if (type == typeid(double)) {
            jsonDouble(out, static_cast<const EventAttribute<double>&>(*attr).value);
        } else if (type == typeid(std::string)) {
            jsonString(out, static_cast<const EventAttribute<std::string>&>(*attr).value);
        } else {
            out << "{\"type\": ";
            jsonString(out, attr->genericName());
            for (const auto& [key, value] : attr->describe()) {
                out << ", ";
                jsonString(out, key);
                out << ": " << value;
            }
            out << "}";
        }
    }
    out << "}}";
    return out.str();
}

void EventLogSink::onEventGenerated(Event& event, Node&) {
    std::string line = toJson(event, comment_);
    line += '\n';
    // A line cut short by a full disk is ended first, so that the lines after
    // it stay readable.
    if (cutLine_) line.insert(0, 1, '\n');
    if (fd_ == STDOUT_FILENO) std::cout.flush();  // keeps the order of other output
    if (!write(line)) {
        const int error = errno;
        ++lost_;
        ++lostNow_;
        if (!failing_)
            std::cerr << "ot:EventLogSink: error writing " << file_ << ": " << std::strerror(error)
                      << std::endl;
        failing_ = true;
        return;
    }
    cutLine_ = false;
    if (failing_) {
        std::cerr << "ot:EventLogSink: writing " << file_ << " works again; " << lostNow_
                  << " line(s) lost" << std::endl;
        failing_ = false;
        lostNow_ = 0;
    }
}

}  // namespace ot
