/*
 * Renders a StatusSnapshot into two text forms: JSON for the page's event stream and /api/status,
 * and the Prometheus text format for /metrics. statusJson walks the sources and then the cards
 * with their rows, building the text with the small append helpers. statusMetrics sends every
 * sample through a MetricWriter, which groups lines by metric name so each metric gets a single
 * TYPE line, in order of first appearance. Card and row field names become metric names through
 * metricName, and a text field named "state" becomes an up gauge and a labelled state gauge.
 */
#include "StatusSnapshot.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>

namespace ot {

namespace {

// NaN and infinities have no JSON form, so they are written as null; "%.15g" drops a needless
// fraction, so 42.0 prints as 42 and 0.5 as 0.5.
void appendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char text[32];
    // Times since the epoch need 13 significant digits for milliseconds.
    std::snprintf(text, sizeof text, "%.15g", v);
    out += text;
}

void appendString(std::string& out, const std::string& s) {
    out += '"';
    // Taking bytes as unsigned char keeps bytes above 0x7f out of the control-character branch, so
    // UTF-8 sequences pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void appendFloats(std::string& out, const std::vector<float>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        appendNumber(out, values[i]);
    }
    out += ']';
}

// Text breaks out to the shared return, so "text" is also the answer for any value outside the
// four listed kinds.
const char* kindName(StatusBoard::Kind kind) {
    switch (kind) {
        case StatusBoard::Kind::Gauge:
            return "gauge";
        case StatusBoard::Kind::Counter:
            return "counter";
        case StatusBoard::Kind::Time:
            return "time";
        case StatusBoard::Kind::Text:
            break;
    }
    return "text";
}

void appendFields(std::string& out, const std::vector<StatusBoard::Field>& fields) {
    out += '[';
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const StatusBoard::Field& f = fields[i];
        if (i) out += ',';
        out += "{\"name\":";
        appendString(out, f.name);
        out += ",\"kind\":\"";
        out += kindName(f.kind);
        out += "\",\"value\":";
        // Only text fields carry a string value; the other kinds give a number, or null when it is
        // not finite.
        if (f.kind == StatusBoard::Kind::Text)
            appendString(out, f.text);
        else
            appendNumber(out, f.number);
        out += '}';
    }
    out += ']';
}

// Prometheus wants every sample of a metric together under one TYPE line.
class MetricWriter {
public:
    // A name seen before adds its line under the existing entry, so samples from different sources
    // or rows stay together; the type passed on later calls is ignored.
    void add(const std::string& name, const char* type, const std::string& labels, double value) {
        auto it = std::find_if(metrics_.begin(), metrics_.end(),
                               [&](const Metric& m) { return m.name == name; });
        if (it == metrics_.end()) {
            metrics_.push_back(Metric{name, type, {}});
            // push_back may invalidate the iterator from find_if, so it is set again to the
            // element just added.
            it = metrics_.end() - 1;
        }
        std::string line = name;
        if (!labels.empty()) line += "{" + labels + "}";
        line += ' ';
        if (std::isfinite(value)) {
            char text[32];
            std::snprintf(text, sizeof text, "%.15g", value);
            line += text;
        } else {
            // Every non-finite value, infinities included, is written as NaN.
            line += "NaN";
        }
        it->lines.push_back(std::move(line));
    }
    std::string text() const {
        std::string out;
        for (const Metric& m : metrics_) {
            out += "# TYPE " + m.name + " " + m.type + "\n";
            for (const std::string& l : m.lines) out += l + "\n";
        }
        return out;
    }

private:
    struct Metric {
        std::string name;
        const char* type;
        std::vector<std::string> lines;
    };
    std::vector<Metric> metrics_;
};

// Backslash and double quote are escaped with a backslash and a newline becomes \n, e.g. value a"b
// gives source="a\"b".
std::string label(const std::string& name, const std::string& value) {
    std::string out = name + "=\"";
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Any other state text, including an empty one, counts as down (0).
bool stateIsUp(const std::string& state) {
    return state == "connected" || state == "listening" || state == "running";
}

void addFieldMetrics(MetricWriter& w, const std::string& prefix,
                     const std::vector<StatusBoard::Field>& fields, const std::string& labels) {
    for (const StatusBoard::Field& f : fields) {
        const std::string name = prefix + metricName(f.name);
        switch (f.kind) {
            case StatusBoard::Kind::Counter:
                w.add(name + "_total", "counter", labels, f.number);
                break;
            case StatusBoard::Kind::Gauge:
                w.add(name, "gauge", labels, f.number);
                break;
            case StatusBoard::Kind::Time:
                // Time fields are divided by 1000 to match the _timestamp_seconds name, e.g. 2500
                // becomes 2.5.
                w.add(name + "_timestamp_seconds", "gauge", labels, f.number / 1000.0);
                break;
            case StatusBoard::Kind::Text:
                // Only a text field named "state" yields metrics; its state gauge always has value
                // 1 and carries the text as a label after any item label, e.g.
                // item="x",state="connected".
                if (f.name == "state") {
                    w.add(prefix + "up", "gauge", labels, stateIsUp(f.text) ? 1 : 0);
                    w.add(prefix + "state", "gauge",
                          labels + (labels.empty() ? "" : ",") + label("state", f.text), 1);
                }
                break;
        }
    }
}

}  // namespace

// Three event intervals, but never under 500 ms; no rate gives 2000. At 2 events/s this is 1500
// ms; at 10/s, 300 is raised to 500.
double StatusSnapshot::staleAfterMs(double eventsPerSecond) {
    if (eventsPerSecond <= 0) return 2000;
    return std::max(500.0, 3000.0 / eventsPerSecond);
}

// Letters and digits are lowercased, each run of other bytes becomes one underscore (none at the
// start), trailing ones are trimmed, and an empty or digit-led result gets "m_": "Frames/s (avg)"
// gives frames_s_avg, "3D view" gives m_3d_view.
std::string metricName(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c))
            out += static_cast<char>(std::tolower(c));
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out = "m_" + out;
    return out;
}

// The sequence passes through double, which is exact for integers up to 2^53.
std::string statusJson(const StatusSnapshot& s) {
    std::string out;
    out.reserve(4096);
    out += "{\"sequence\":";
    appendNumber(out, static_cast<double>(s.sequence));
    out += ",\"time\":";
    appendNumber(out, s.time);
    out += ",\"uptime_seconds\":";
    // Both times are in milliseconds, so the difference over 1000 is seconds.
    appendNumber(out, (s.time - s.startTime) / 1000.0);
    out += ",\"version\":";
    appendString(out, s.version);
    out += ",\"sources\":[";
    for (std::size_t i = 0; i < s.sources.size(); ++i) {
        const StatusSnapshot::Source& src = s.sources[i];
        if (i) out += ',';
        out += "{\"label\":";
        appendString(out, src.row.label);
        out += ",\"type\":";
        appendString(out, src.row.type);
        out += ",\"events\":";
        appendNumber(out, static_cast<double>(src.row.events));
        out += ",\"events_per_second\":";
        appendNumber(out, src.row.eventsPerSecond);
        out += ",\"time\":";
        appendNumber(out, src.row.time);
        out += ",\"age_ms\":";
        appendNumber(out, src.ageMs);
        out += ",\"confidence\":";
        appendNumber(out, src.row.confidence);
        out += ",\"visible\":";
        out += src.visible ? "true" : "false";
        out += ",\"position\":";
        appendFloats(out, src.row.position);
        out += ",\"orientation\":";
        appendFloats(out, src.row.orientation);
        // The image object appears only for a source that has an image; the page can fetch it from
        // /image/LABEL.png and use number to tell a new one.
        if (src.image) {
            out += ",\"image\":{\"number\":";
            appendNumber(out, static_cast<double>(src.imageNumber));
            out += ",\"rows\":";
            appendNumber(out, src.image->xsize);
            out += ",\"columns\":";
            appendNumber(out, src.image->ysize);
            out += '}';
        }
        out += '}';
    }
    out += "],\"cards\":[";
    for (std::size_t i = 0; i < s.cards.size(); ++i) {
        const StatusBoard::Card& c = s.cards[i];
        if (i) out += ',';
        out += "{\"name\":";
        appendString(out, c.name);
        out += ",\"fields\":";
        appendFields(out, c.fields);
        out += ",\"rows\":[";
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            if (r) out += ',';
            out += "{\"key\":";
            appendString(out, c.rows[r].key);
            out += ",\"fields\":";
            appendFields(out, c.rows[r].fields);
            out += '}';
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

// Uptime comes first, then per-source metrics labelled with source and type, then each card's
// fields under tracking_server_<card>_.
std::string statusMetrics(const StatusSnapshot& s) {
    MetricWriter w;
    const std::string p = "tracking_server_";
    w.add(p + "uptime_seconds", "gauge", "", (s.time - s.startTime) / 1000.0);
    for (const StatusSnapshot::Source& src : s.sources) {
        const std::string labels =
            label("source", src.row.label) + "," + label("type", src.row.type);
        w.add(p + "source_events_total", "counter", labels, static_cast<double>(src.row.events));
        w.add(p + "source_events_per_second", "gauge", labels, src.row.eventsPerSecond);
        w.add(p + "source_visible", "gauge", labels, src.visible ? 1 : 0);
        w.add(p + "source_confidence", "gauge", labels, src.row.confidence);
        // A negative age is left out instead of being written as a sample.
        if (src.ageMs >= 0) w.add(p + "source_age_seconds", "gauge", labels, src.ageMs / 1000.0);
    }
    for (const StatusBoard::Card& c : s.cards) {
        const std::string prefix = p + metricName(c.name) + "_";
        addFieldMetrics(w, prefix, c.fields, "");
        // Row fields reuse the card's metric names with an item label, so a card field and row
        // fields of the same name share one TYPE line.
        for (const StatusBoard::Row& r : c.rows)
            addFieldMetrics(w, prefix, r.fields, label("item", r.key));
    }
    return w.text();
}

}  // namespace ot
