/*
 * Holds a process-wide board of named cards, each with named fields (text, gauge, counter or time)
 * and a table of rows. Every setter takes the single mutex and then finds or creates the card and
 * field. Every change increments version_, so a reader can compare version() with its last value
 * before taking a snapshot. The static builders text, gauge, counter and time only make Field
 * values and never touch the board.
 */
#include "ot/StatusBoard.h"

#include <algorithm>

namespace ot {

StatusBoard& StatusBoard::global() {
    // Never destroyed: device threads may still post while the process exits.
    static StatusBoard* board = new StatusBoard;
    return *board;
}

// The caller must hold mutex_. The returned reference is valid only under that lock, because a
// later push_back may reallocate the card or field vectors. Cards and fields are found by linear
// search on their name and kept in the order they were first set.
StatusBoard::Field& StatusBoard::field(const std::string& card, const std::string& name,
                                       Kind kind) {
    auto c =
        std::find_if(cards_.begin(), cards_.end(), [&](const Card& x) { return x.name == card; });
    if (c == cards_.end()) {
        cards_.push_back(Card{card, {}, {}});
        c = cards_.end() - 1;
    }
    auto f = std::find_if(c->fields.begin(), c->fields.end(),
                          [&](const Field& x) { return x.name == name; });
    if (f == c->fields.end()) {
        c->fields.push_back(Field{name, kind, 0, {}});
        f = c->fields.end() - 1;
    }
    // The kind follows the latest setter. A field set as a gauge and then as text keeps its old
    // number but now reports Text.
    f->kind = kind;
    // The count rises before the caller stores the value. Readers take the same lock, so they
    // never see the new version with the old value.
    ++version_;
    return *f;
}

void StatusBoard::setText(const std::string& card, const std::string& name,
                          const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    field(card, name, Kind::Text).text = text;
}

void StatusBoard::setGauge(const std::string& card, const std::string& name, double value) {
    std::lock_guard<std::mutex> guard(mutex_);
    field(card, name, Kind::Gauge).number = value;
}

void StatusBoard::setCounter(const std::string& card, const std::string& name, double total) {
    std::lock_guard<std::mutex> guard(mutex_);
    field(card, name, Kind::Counter).number = total;
}

void StatusBoard::addCounter(const std::string& card, const std::string& name, double delta) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A counter that does not exist yet starts at 0, so adding 3 to it gives 3.
    field(card, name, Kind::Counter).number += delta;
}

void StatusBoard::setTime(const std::string& card, const std::string& name, double msSinceEpoch) {
    std::lock_guard<std::mutex> guard(mutex_);
    field(card, name, Kind::Time).number = msSinceEpoch;
}

void StatusBoard::setRows(const std::string& card, std::vector<Row> rows) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto c =
        std::find_if(cards_.begin(), cards_.end(), [&](const Card& x) { return x.name == card; });
    if (c == cards_.end()) {
        cards_.push_back(Card{card, {}, {}});
        c = cards_.end() - 1;
    }
    // Replaces the whole rows table and leaves the card's fields as they were.
    c->rows = std::move(rows);
    ++version_;
}

std::vector<StatusBoard::Card> StatusBoard::snapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy, so the caller can read every card without holding the lock while setters go
    // on.
    return cards_;
}

uint64_t StatusBoard::version() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return version_;
}

void StatusBoard::clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    cards_.clear();
    ++version_;
}

StatusBoard::Field StatusBoard::text(std::string name, std::string value) {
    return Field{std::move(name), Kind::Text, 0, std::move(value)};
}

StatusBoard::Field StatusBoard::gauge(std::string name, double value) {
    return Field{std::move(name), Kind::Gauge, value, {}};
}

StatusBoard::Field StatusBoard::counter(std::string name, double value) {
    return Field{std::move(name), Kind::Counter, value, {}};
}

StatusBoard::Field StatusBoard::time(std::string name, double msSinceEpoch) {
    return Field{std::move(name), Kind::Time, msSinceEpoch, {}};
}

}  // namespace ot
