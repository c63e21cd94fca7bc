/*
 * Tests StatusBoard, a set of named cards holding named fields of four kinds, and SourceMonitor,
 * which keeps one row per watched event source. The board tests check that cards and fields keep
 * first-seen order while values are overwritten or accumulated, and that snapshots taken while
 * four threads post never see a counter go backwards. The monitor test feeds events through
 * updateObservers and reads rows at chosen times to check counts, newest values, rate per second
 * and which events are kept whole.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ot/Event.h"
#include "ot/SourceMonitor.h"
#include "ot/StatusBoard.h"

using ot::Event;
using ot::Node;
using ot::SourceMonitor;
using ot::StatusBoard;

namespace {

// A Node that reports itself as an event source, so SourceMonitor gives it a row; a plain Node
// gets none.
class Source : public Node {
public:
    int isEventSource() override { return 1; }
};

// Linear search by card name, then field name; returns null when either is missing, and the
// pointer stays valid only while cards lives.
const StatusBoard::Field* field(const std::vector<StatusBoard::Card>& cards,
                                const std::string& card, const std::string& name) {
    for (const auto& c : cards)
        if (c.name == card)
            for (const auto& f : c.fields)
                if (f.name == name) return &f;
    return nullptr;
}

}  // namespace

TEST(StatusBoard, FieldsKeepTheirOrderKindAndLatestValue) {
    StatusBoard board;
    board.setText("NDI", "state", "connected");
    board.addCounter("NDI", "units_lost");
    // The call without an amount added 1 and this one adds 2, so the counter reads 3.
    board.addCounter("NDI", "units_lost", 2);
    board.setGauge("NDI", "poses_per_second", 40);
    board.setTime("NDI", "lost_since", 1.7e12);
    // A second setText replaces the value but keeps the field in first place.
    board.setText("NDI", "state", "lost");
    board.setCounter("MR", "images", 5);
    board.setRows("OpenIGTLink", {{"127.0.0.1:5000", {StatusBoard::time("connected_since", 1.0)}}});
    // Cards come in order of first use: NDI, MR, then the card made by setRows.
    const auto cards = board.snapshot();
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].name, "NDI");
    EXPECT_EQ(cards[1].name, "MR");
    EXPECT_EQ(cards[2].rows.at(0).key, "127.0.0.1:5000");
    struct Row {
        const char* name;
        StatusBoard::Kind kind;
        double number;
        const char* text;
    } expected[] = {
        {"state", StatusBoard::Kind::Text, 0, "lost"},
        {"units_lost", StatusBoard::Kind::Counter, 3, ""},
        {"poses_per_second", StatusBoard::Kind::Gauge, 40, ""},
        {"lost_since", StatusBoard::Kind::Time, 1.7e12, ""},
    };
    ASSERT_EQ(cards[0].fields.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const StatusBoard::Field& f = cards[0].fields[i];
        EXPECT_EQ(f.name, expected[i].name) << i;
        EXPECT_EQ(f.kind, expected[i].kind) << f.name;
        EXPECT_EQ(f.number, expected[i].number) << f.name;
        EXPECT_EQ(f.text, expected[i].text) << f.name;
    }
    const auto before = board.version();
    // clear empties the board and still moves the version forward.
    board.clear();
    EXPECT_GT(board.version(), before);
    EXPECT_TRUE(board.snapshot().empty());
}

// Device threads post while a reader copies: every copy is a consistent
// state (the count never goes back), no count is lost, and TSan sees no race.
TEST(StatusBoard, ThreadsPostWhileOthersRead) {
    StatusBoard board;
    std::vector<std::thread> threads;
    // Four threads add 2000 each to one shared counter, 8000 in all, and each sets a gauge on its
    // own card, ending at 1999.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&board, t] {
            for (int i = 0; i < 2000; ++i) {
                board.addCounter("card", "posts");
                board.setGauge("card" + std::to_string(t), "last", i);
            }
        });
    double seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until the full 8000 is seen or 20 seconds pass; before the first post the card does
    // not exist yet, so a null field is skipped.
    while (seen < 8000 && std::chrono::steady_clock::now() < deadline) {
        const auto cards = board.snapshot();
        const StatusBoard::Field* posts = field(cards, "card", "posts");
        if (!posts) continue;
        EXPECT_GE(posts->number, seen);
        seen = posts->number;
    }
    for (auto& t : threads) t.join();
    const auto cards = board.snapshot();
    ASSERT_NE(field(cards, "card", "posts"), nullptr);
    EXPECT_EQ(field(cards, "card", "posts")->number, 8000);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(field(cards, "card" + std::to_string(t), "last")->number, 1999);
}

TEST(SourceMonitor, CountsEventsKeepsTheNewestAndMeasuresTheRate) {
    Source a, b, unnamed1, unnamed2;
    Node sink;  // not a source: no row
    a.setId("toolA");
    a.setType("AuroraSource");
    b.setId("toolB");
    b.setType("AuroraSource");
    unnamed1.setType("RDSSource");
    unnamed2.setType("RDSSource");
    // Events carrying "keep" are copied whole.
    SourceMonitor monitor([](const Event& e) { return e.hasAttribute("keep"); });
    // sink is not a source and the second a is a duplicate, so four rows remain; the two unnamed
    // sources are labelled by type, the second with " 2".
    monitor.watch({&a, &sink, &b, &unnamed1, &unnamed2, &a});
    const auto& rows0 = monitor.rows(1000);
    ASSERT_EQ(rows0.size(), 4u);
    EXPECT_EQ(rows0[2].label, "RDSSource");
    EXPECT_EQ(rows0[3].label, "RDSSource 2");

    // Thirty events at 1000 to 1725 ms, 25 apart; only the last has confidence 0, and the row
    // shows that newest event's time, position and confidence.
    for (int i = 0; i < 30; ++i) {
        Event e;
        e.time() = 1000 + i * 25;
        e.setPosition({float(i), 2, 3});
        e.getConfidence() = i == 29 ? 0.0f : 1.0f;
        a.updateObservers(e);
    }
    Event kept;
    kept.setAttribute<int>("keep", 7);
    kept.time() = 1500;
    b.updateObservers(kept);
    // At 2000, one second after the first rows call at 1000, toolA's 30 events give 30 per second;
    // only toolB's event carries "keep", so only it is kept whole.
    const auto& rows = monitor.rows(2000);  // one second after the window began
    struct Row {
        const char* label;
        uint64_t events;
        double time;
        float confidence;
        double rate;
        bool whole;
    } expected[] = {
        {"toolA", 30, 1725, 0.0f, 30, false},
        {"toolB", 1, 1500, 1.0f, 1, true},
        {"RDSSource", 0, 0, 0.0f, 0, false},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].label, expected[i].label);
        EXPECT_EQ(rows[i].events, expected[i].events) << rows[i].label;
        EXPECT_EQ(rows[i].time, expected[i].time) << rows[i].label;
        EXPECT_EQ(rows[i].confidence, expected[i].confidence) << rows[i].label;
        EXPECT_DOUBLE_EQ(rows[i].eventsPerSecond, expected[i].rate) << rows[i].label;
        EXPECT_EQ(rows[i].whole != nullptr, expected[i].whole) << rows[i].label;
    }
    EXPECT_EQ(rows[0].position, (std::vector<float>{29, 2, 3}));
    EXPECT_EQ(rows[1].whole->getAttribute<int>("keep"), 7);
    // A quiet second: the rate falls to 0, the counts stay.
    const auto& later = monitor.rows(3000);
    EXPECT_EQ(later[0].eventsPerSecond, 0);
    EXPECT_EQ(later[0].events, 30u);
}
