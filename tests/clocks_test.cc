// How a pair of the clocks is read, on a clock of the test's own
// (tests/support/fake_machine.h): every reading moves its time line on by
// a tick, and a stop of the process can fall before any reading. A pair
// takes three readings: the monotonic clock, the wall clock, the monotonic
// clock again.
#include "core/clocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "fake_machine.h"

namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t TICK = FakeClocks::TICK_NS;

// A stop between the first monotonic reading and the wall clock's widens
// the bracket by its length: up to CLOCK_PAIR_BOUND the pair is taken as
// it is, beyond it the pair is read again.
TEST(ClockPair, ABracketBeyondTheBoundIsReadAgain) {
    const struct {
        std::int64_t stop_ns;
        int readings;
        std::int64_t width_ns;
    } cases[] = {
        {0, 3, 2 * TICK},
        {100000 - 2 * TICK, 3, 100000},  // the bound itself
        {100000 - TICK, 6, 2 * TICK},    // a tick past it
        {900000, 6, 2 * TICK},
        {50000000, 6, 2 * TICK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("a stop of " + std::to_string(c.stop_ns) + " ns");
        FakeClocks clocks;
        clocks.stop_at(1, c.stop_ns);
        ClockPair pair = read_clock_pair(clocks);
        EXPECT_EQ(clocks.readings(), c.readings);
        EXPECT_EQ(pair.width, nanoseconds(c.width_ns));
    }
}

// A stop in every pair read: the narrowest of them is kept, its wall
// reading and its bracket's middle alike, wherever it falls among them.
TEST(ClockPair, TheNarrowestOfThePairsIsKept) {
    const std::int64_t stops_ns[CLOCK_PAIR_READINGS] = {3000000, 200000, 5000000, 2000000, 1000000};
    FakeClocks clocks;
    for (int reading = 0; reading < CLOCK_PAIR_READINGS; ++reading)
        clocks.stop_at(3 * reading + 1, stops_ns[reading]);
    ClockPair pair = read_clock_pair(clocks);
    EXPECT_EQ(clocks.readings(), 3 * CLOCK_PAIR_READINGS);
    EXPECT_EQ(pair.width, nanoseconds(200000 + 2 * TICK));
    // The second pair: its wall clock read at the fifth reading, after the
    // first two stops; the middle of its bracket half its stop before.
    const std::int64_t wall_ns = FakeClocks::START_NS + 5 * TICK + 3000000 + 200000;
    EXPECT_EQ(pair.wall.tv_sec, wall_ns / 1000000000);
    EXPECT_EQ(pair.wall.tv_nsec, wall_ns % 1000000000);
    EXPECT_EQ(pair.steady, clocks.steady_of(wall_ns - 100000));
}

// A pair's monotonic reading is its bracket's middle, where the wall
// reading is when no stop widens it. A stop of 3 ms in every reading of
// a pair, before the wall clock's reading or after it, leaves the wall
// reading half the stop off the middle, which the pairs' brackets allow
// for: no step, though the stop is beyond MAX_CLOCK_DISAGREEMENT.
TEST(ClockPair, ThePairsMonotonicReadingIsItsBracketsMiddle) {
    FakeClocks plain;
    ClockPair pair = read_clock_pair(plain);
    EXPECT_EQ(pair.steady, plain.steady_of(FakeClocks::START_NS + 2 * TICK));

    constexpr std::int64_t STOP_NS = 3000000;
    const struct {
        const char* where;
        int reading;  // of the three of a pair
        double step;
    } cases[] = {
        {"before the wall clock's reading", 1, 1.5e-3},
        {"after it", 2, -1.5e-3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("a stop of 3 ms ") + c.where);
        FakeClocks clocks;
        ClockPair first = read_clock_pair(clocks);
        for (int reading = 0; reading < CLOCK_PAIR_READINGS; ++reading)
            clocks.stop_at(3 * (1 + reading) + c.reading, STOP_NS);
        ClockPair second = read_clock_pair(clocks);
        EXPECT_EQ(second.width, nanoseconds(STOP_NS + 2 * TICK));
        EXPECT_NEAR(clock_step(first, second), c.step, 1e-6);
        EXPECT_FALSE(clock_stepped(first, second));
    }
}

}  // namespace
