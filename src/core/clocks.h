// The two clocks of an exchange and how a reading of both is taken: the
// wall clock (CLOCK_REALTIME), whose readings the offset is made of, and
// the monotonic clock (CLOCK_MONOTONIC), which no step moves, for the
// deadline and for the check that the wall clock was not stepped.
//
// A pair is the wall clock read between two readings of the monotonic
// one. A stop of the process between two readings (SIGSTOP, a cgroup
// freezer, a vCPU the host takes away, a page fault) widens the bracket
// instead of passing for a step: a pair read across a stop is read again,
// and what a stop leaves of a bracket is allowed for when two pairs are
// compared.
#pragma once

#include <chrono>
#include <ctime>

using SteadyClock = std::chrono::steady_clock;

// Where the exchange reads its time: the system's clocks in a run, a
// test's own in a test.
class Clocks {
public:
    virtual ~Clocks() = default;
    virtual timespec wall() = 0;
    virtual SteadyClock::time_point steady() = 0;
};

// The system's clocks.
Clocks& system_clocks();

// A timespec as a Unix time value.
double unix_time(const timespec& t);
// The system's wall clock now, as a Unix time value.
double wall_clock();

// The wall clock read between two readings of the monotonic clock.
struct ClockPair {
    timespec wall{};
    SteadyClock::time_point steady{};  // the middle of the bracket
    SteadyClock::duration width{};     // the bracket: how long the reading took
    double wall_time() const { return unix_time(wall); }
};

// A bracket of at most this is taken as it is; a wider one, the mark of a
// stop of the process between its readings, is read again. Two readings of
// the clocks take well under a microsecond natively and some microseconds
// under an emulator.
inline constexpr std::chrono::microseconds CLOCK_PAIR_BOUND{100};
// How many times a pair is read at most; the narrowest is kept.
inline constexpr int CLOCK_PAIR_READINGS = 5;

// A pair from clocks: read again while its bracket is wider than
// CLOCK_PAIR_BOUND, CLOCK_PAIR_READINGS times at most, the narrowest kept.
ClockPair read_clock_pair(Clocks& clocks);

// The step of the wall clock between two pairs: the wall clock's interval
// less the monotonic clock's, in seconds (negative for a step back).
double clock_step(const ClockPair& before, const ClockPair& after);

// The most that the wall clock's interval over the exchange may differ
// from the monotonic clock's, in seconds. Slewing and frequency changes
// move both alike; only a step of the wall clock (by ntpd or chronyd, or a
// leap second's repeated second) parts them.
inline constexpr double MAX_CLOCK_DISAGREEMENT = 0.001;

// Whether the wall clock was stepped between two pairs: their step is
// beyond MAX_CLOCK_DISAGREEMENT and beyond what their brackets leave
// uncertain (half of each, since each wall reading lies somewhere in its
// bracket).
bool clock_stepped(const ClockPair& before, const ClockPair& after);
