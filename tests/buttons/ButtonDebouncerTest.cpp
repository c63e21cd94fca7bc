/*
 * Tests the button debouncer by feeding it timed readings of a button bit mask and recording what
 * sample() publishes. The first reading, and the first after reset(), is published at once. A
 * changed reading is published by the first sample that sees it unchanged for at least the
 * debounce time, and stableSince() gives when it was first read. pending() and confirmAt() expose
 * a change still waiting for that sample.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ButtonDebouncer.h"

using ot::ButtonDebouncer;

namespace {

struct Reading {
    double t;
    int mask;
};
struct Published {
    double t;  // time of the reading that published
    int mask;
    double since;  // when that state was first read
    bool operator==(const Published& o) const {
        return t == o.t && mask == o.mask && since == o.since;
    }
};

// gtest calls this to print a Published in failure messages.
void PrintTo(const Published& p, std::ostream* os) {
    *os << "{t " << p.t << ", mask " << p.mask << ", since " << p.since << "}";
}

TEST(ButtonDebouncer, PublishesStatesThatHoldForTheDebounceTime) {
    struct Case {
        const char* what;
        double debounceMs;
        std::vector<Reading> readings;
        std::vector<Published> published;
    } cases[] = {
        {"the first reading at once, repeats of it never",
         20,
         {{0, 5}, {1, 5}, {100, 5}},
         {{0, 5, 0}}},
        {"a press held exactly the debounce time",
         20,
         {{0, 0}, {10, 1}, {29, 1}, {30, 1}, {31, 1}},
         {{0, 0, 0}, {30, 1, 10}}},
        {"a press and a release",
         20,
         {{0, 0}, {10, 1}, {40, 1}, {50, 0}, {69, 0}, {70, 0}},
         {{0, 0, 0}, {40, 1, 10}, {70, 0, 50}}},
        {"a bounce back to the stable state is no change",
         20,
         {{0, 0}, {10, 1}, {25, 0}, {50, 0}, {100, 0}},
         {{0, 0, 0}}},
        {"every change of the reading restarts the time",
         20,
         {{0, 0}, {10, 1}, {15, 3}, {20, 1}, {39, 1}, {40, 1}},
         {{0, 0, 0}, {40, 1, 20}}},
        {"a reading long after the change confirms it at once",
         20,
         {{0, 8}, {5, 0}, {500, 0}},
         {{0, 8, 0}, {500, 0, 5}}},
        {"no debounce: every change",
         0,
         {{0, 0}, {1, 1}, {2, 0}, {3, 0}, {4, 2}},
         {{0, 0, 0}, {1, 1, 1}, {2, 0, 2}, {4, 2, 4}}},
    };
    // For example, in "a press held exactly the debounce time", the change to 1 at 10 can be
    // confirmed from 10 + 20 = 30. The reading at 29 is too early, the one at 30 publishes {30, 1,
    // 10}, and 31 repeats an already published state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ButtonDebouncer debouncer(c.debounceMs);
        std::vector<Published> got;
        for (const Reading& r : c.readings)
            if (debouncer.sample(r.mask, r.t))
                got.push_back({r.t, debouncer.stable(), debouncer.stableSince()});
        EXPECT_EQ(got, c.published);
    }
}

TEST(ButtonDebouncer, TellsWhenAPendingChangeCanBeConfirmed) {
    ButtonDebouncer debouncer(20);
    EXPECT_FALSE(debouncer.pending()) << "nothing read yet";
    debouncer.sample(0, 100);
    EXPECT_FALSE(debouncer.pending());
    debouncer.sample(4, 110);
    ASSERT_TRUE(debouncer.pending());
    // 130 is the time of the change, 110, plus the debounce time of 20.
    EXPECT_EQ(debouncer.confirmAt(), 130);
    debouncer.sample(0, 115);
    EXPECT_FALSE(debouncer.pending()) << "bounced back";
    // The change at 120 restarts the wait: it publishes nothing and now confirms at 120 + 20 =
    // 140.
    EXPECT_TRUE(debouncer.sample(4, 120) == false && debouncer.pending());
    EXPECT_EQ(debouncer.confirmAt(), 140);
}

TEST(ButtonDebouncer, ResetPublishesTheNextReadingAgain) {
    ButtonDebouncer debouncer(20);
    EXPECT_TRUE(debouncer.sample(3, 0));
    debouncer.sample(1, 5);
    debouncer.reset();
    EXPECT_FALSE(debouncer.pending()) << "a change seen before the reset is forgotten";
    // Without the reset, 3 would equal the stable state and would not be published.
    EXPECT_TRUE(debouncer.sample(3, 1000)) << "same state as before, published for the new start";
    EXPECT_EQ(debouncer.stable(), 3);
    EXPECT_EQ(debouncer.stableSince(), 1000);
}

}  // namespace
