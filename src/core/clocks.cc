/*
 * Samples the wall and monotonic clocks together and compares two samples to detect a step of the
 * wall clock. Pairs come from whichever Clocks the caller passes; wall_clock() reads the shared
 * system instance. clock_stepped() tests the size of what clock_step() measures.
 */
#include "core/clocks.h"

#include <cmath>

namespace {

class SystemClocks final : public Clocks {
public:
    timespec wall() override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return now;
    }
    SteadyClock::time_point steady() override { return SteadyClock::now(); }
};

double seconds(SteadyClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

Clocks& system_clocks() {
    static SystemClocks clocks;
    return clocks;
}

double unix_time(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wall_clock() {
    return unix_time(system_clocks().wall());
}

ClockPair read_clock_pair(Clocks& clocks) {
    ClockPair best;
    for (int reading = 0; reading < CLOCK_PAIR_READINGS; ++reading) {
        auto before = clocks.steady();
        timespec wall = clocks.wall();
        auto after = clocks.steady();
        ClockPair pair{wall, before + (after - before) / 2, after - before};
        // The first reading must be taken unconditionally: best starts with width zero, which no
        // bracket could beat.
        if (reading == 0 || pair.width < best.width)
            best = pair;
        if (best.width <= CLOCK_PAIR_BOUND)
            break;
    }
    return best;
}

// The nanosecond difference may be negative: from 10.9 s to 12.1 s gives 2 - 0.8 = 1.2 s.
double clock_step(const ClockPair& before, const ClockPair& after) {
    // Each interval in exact integers first: a double of Unix seconds
    // resolves only some hundred nanoseconds.
    double wall = static_cast<double>(after.wall.tv_sec - before.wall.tv_sec) +
                  static_cast<double>(after.wall.tv_nsec - before.wall.tv_nsec) / 1e9;
    return wall - seconds(after.steady - before.steady);
}

// Brackets of 100 and 300 microseconds add 200, so only a step beyond 1.2 ms counts.
bool clock_stepped(const ClockPair& before, const ClockPair& after) {
    double uncertain = (seconds(before.width) + seconds(after.width)) / 2;
    return std::fabs(clock_step(before, after)) > MAX_CLOCK_DISAGREEMENT + uncertain;
}
