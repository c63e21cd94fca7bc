#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ot {

// Facts that modules post about themselves (link state, rates, counters, the
// last error line) for the status page and the metrics. One card per module,
// named fields in the order first posted, and optional rows (one per client,
// say). Any thread may post; each call takes one short lock, so device
// threads post as they go (a few times per frame at most).
//
// Field names are snake_case with their unit ("frames_per_second",
// "bytes_received"); a field named "state" holds the link state: "connected",
// "lost", "reconnecting", "listening" or "stopped".
class StatusBoard {
public:
    enum class Kind {
        Text,
        Gauge,    // a value that goes up and down
        Counter,  // a total since the start of the run
        Time,     // milliseconds since the epoch; 0 for "never"
    };
    struct Field {
        std::string name;
        Kind kind = Kind::Text;
        double number = 0;
        std::string text;
    };
    struct Row {
        std::string key;  // what the row is about, e.g. a client's address
        std::vector<Field> fields;
    };
    struct Card {
        std::string name;
        std::vector<Field> fields;
        std::vector<Row> rows;
    };

    // The board of the process; the context empties it when a new one is made.
    static StatusBoard& global();

    void setText(const std::string& card, const std::string& field, const std::string& text);
    void setGauge(const std::string& card, const std::string& field, double value);
    void setCounter(const std::string& card, const std::string& field, double total);
    void addCounter(const std::string& card, const std::string& field, double delta = 1);
    void setTime(const std::string& card, const std::string& field, double msSinceEpoch);
    // Replaces all rows of `card`.
    void setRows(const std::string& card, std::vector<Row> rows);

    // A copy of every card, in the order first posted.
    std::vector<Card> snapshot() const;
    // Counts every change; readers copy only when it moved.
    uint64_t version() const;
    void clear();

    // Field helpers for rows.
    static Field text(std::string name, std::string value);
    static Field gauge(std::string name, double value);
    static Field counter(std::string name, double value);
    static Field time(std::string name, double msSinceEpoch);

private:
    Field& field(const std::string& card, const std::string& name, Kind kind);

    mutable std::mutex mutex_;
    std::vector<Card> cards_;
    uint64_t version_ = 0;
};

}  // namespace ot
