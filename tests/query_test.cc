// The wait for the reply in-process, through its seam: datagrams and a
// clock of the test's own, so that no machine is too slow for a deadline
// and a clock can be stepped at will. check() itself, over real sockets,
// is tested in check_e2e_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/exchange.h"
#include "failure.h"
#include "fake_machine.h"
#include "wire.h"

namespace {

const Endpoint PEER{0x7F000002, 123};
const WireTimestamp SENT{0x12345678, 0x9ABCDEF0};

struct Given {
    Bytes bytes;
    Endpoint source = PEER;
    // The kernel's receive time stamp: a moment after the request, as for
    // what had come in before the wait first looked.
    std::optional<double> stamp = 1704067200.2505;
};

// Datagrams handed out in order, then none (the wait's clock jumps to where
// it was told to wait until) or, with flood, the same one for ever. Every
// receive moves the clock on by a step. It refuses to be drained far past
// the deadline, so that a wait that would go on for ever fails instead.
class ScriptedSource final : public DatagramSource {
public:
    explicit ScriptedSource(std::deque<Given> script, std::optional<Given> flood = std::nullopt)
        : script_(std::move(script)), flood_(std::move(flood)) {}

    SteadyClock::time_point now() override {
        if (!looked_) {
            looked_ = true;
            clock_ += stop_;
        }
        return clock_;
    }
    // The process stops for this before the wait first looks at the clock:
    // after the deadline was set.
    void stop_before_the_first_look(std::chrono::nanoseconds stop) { stop_ = stop; }
    void wait_until(SteadyClock::time_point until) override {
        if (script_.empty() && !flood_)
            clock_ = std::max(clock_, until);
    }
    std::optional<Received> receive(std::span<std::uint8_t> buffer) override {
        if (++receives_ > 100000)
            throw std::logic_error("the wait went on past its deadline");
        // A receive takes a step: the reading before it at three quarters
        // of it, the reading after it at its end; a datagram of the flood
        // came in half way.
        const auto begun = clock_;
        clock_ += STEP;
        std::optional<Given> next;
        if (!script_.empty()) {
            next = script_.front();
            script_.pop_front();
        } else if (flood_) {
            next = flood_;
            next->stamp = unix_time(wall_at(begun + STEP_NS / 2));
        } else {
            return std::nullopt;
        }
        std::size_t size = std::min(next->bytes.size(), buffer.size());
        std::copy_n(next->bytes.begin(), size, buffer.begin());
        Received received{size, next->source, next->stamp, {}};
        received.before_receive = unix_time(wall_at(begun + STEP_NS * 3 / 4));
        received.clocks.wall = wall_at(clock_);
        received.clocks.steady = clock_;
        return received;
    }
    // The wall clock runs with the monotonic one, from the request's
    // reading on, but for the step the test gave it.
    timespec wall_at(SteadyClock::time_point t) const {
        auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t - start);
        std::int64_t ns = REQUEST_NS + since.count() + step_ns_;
        return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    // Steps the wall clock by seconds, from the next datagram on.
    void step_wall_clock(double seconds) { step_ns_ += std::llround(seconds * 1e9); }

    static constexpr std::chrono::milliseconds STEP{1};
    static constexpr std::chrono::nanoseconds STEP_NS{STEP};
    static constexpr std::int64_t REQUEST_NS = 1704067200250000000;
    const SteadyClock::time_point start{};
    int receives() const { return receives_; }

private:
    std::int64_t step_ns_ = 0;
    std::deque<Given> script_;
    std::optional<Given> flood_;
    SteadyClock::time_point clock_{};
    std::chrono::nanoseconds stop_{};
    bool looked_ = false;
    int receives_ = 0;
};

Request request() {
    ClockPair sent{{1704067200, 250000000}, ScriptedSource{{}}.start, {}};
    return {"S", PEER, SENT, sent, NTP_2024, sent.wall_time()};
}

NtpReply answer() {
    NtpReply reply;
    reply.originate = {SENT.seconds, SENT.fraction};
    return reply;
}

// A source that never runs dry, with the clock moving as it is drained:
// the wait ends at its deadline all the same, with the timeout, or with
// what the server sent that was no reply.
TEST(WaitForReply, AFloodThatNeverRunsDryEndsAtTheDeadline) {
    NtpReply decoy = answer();
    Bytes short_one = answer().bytes();
    short_one.resize(47);
    const Given strays{decoy.bytes(), {PEER.address, 124}};
    const Given short_datagrams{short_one};
    const struct {
        const char* name;
        const Given& flood;
        std::string failure;  // empty: the timeout
    } cases[] = {
        {"strays from another port", strays, ""},
        {"short datagrams from the server", short_datagrams,
         "reply of 47 bytes is shorter than the 48-byte NTP header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source({}, c.flood);
        auto deadline = source.start + std::chrono::seconds(1);
        if (c.failure.empty())
            EXPECT_THROW(wait_for_reply(source, request(), deadline), TimeoutError);
        else
            EXPECT_EQ(failure_of([&] { wait_for_reply(source, request(), deadline); }), c.failure);
        EXPECT_GE(source.now(), deadline);
        EXPECT_LE(source.receives(), 1000 + 1);
    }
}

// What comes before the deadline, combined in the loop: a genuine reply
// after any datagram that is none is the reply; without one, the failure
// that the deadline's rule names.
TEST(WaitForReply, WhatCameDecidesTheOutcome) {
    NtpReply no_time = answer();
    no_time.transmit = {0, 0};
    NtpReply mode_3 = answer();
    mode_3.first = 0x1B;
    // The server says it held the request a second, in an exchange of a
    // millisecond on our clocks; or that it sent before it received.
    NtpReply held = answer();
    held.transmit.seconds += 1;
    NtpReply backwards = answer();
    backwards.receive.seconds += 1;
    Bytes short_one = answer().bytes();
    short_one.resize(20);
    const Given reply{answer().bytes()};
    const struct {
        const char* name;
        std::deque<Given> script;
        std::string outcome;
    } cases[] = {
        {"the reply", {reply}, "reply"},
        {"no time, a short one, then the reply", {{no_time.bytes()}, {short_one}, reply}, "reply"},
        {"mode 3, then the reply", {{mode_3.bytes()}, reply}, "reply"},
        {"no time and a short one",
         {{no_time.bytes()}, {short_one}},
         "the reply of S has no transmit time stamp"},
        {"a short one", {{short_one}}, "reply of 20 bytes is shorter than the 48-byte NTP header"},
        {"mode 3", {{mode_3.bytes()}}, "the reply of S has mode 3, not a server's"},
        {"held longer than the exchange",
         {{held.bytes()}},
         "the reply of S has a negative round-trip delay: the server held the request longer "
         "than the exchange took"},
        {"transmit before receive",
         {{backwards.bytes()}},
         "the reply of S has a transmit time stamp before its receive time stamp"},
        {"held longer, then the reply", {{held.bytes()}, reply}, "reply"},
        {"nothing", {}, "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source(c.script);
        auto deadline = source.start + std::chrono::seconds(5);
        std::string outcome;
        try {
            Reply got = wait_for_reply(source, request(), deadline);
            outcome = "reply";
            EXPECT_EQ(got.request_time, 1704067200.25);
            EXPECT_EQ(got.arrive_time, 1704067200.2505);
            EXPECT_EQ(got.server, PEER);
            EXPECT_EQ(got.packet.transmit, 1704067200.0);
            EXPECT_LT(source.now(), deadline);
        } catch (const TimeoutError&) {
            outcome = "timeout";
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

// A kiss is the reply whatever its time stamps, here none, and its verdict
// is the kiss with the code that the judgement read.
TEST(WaitForReply, AKissIsTheReplyWithItsCode) {
    NtpReply kiss = answer();
    kiss.stratum = 0;
    kiss.ref_id = {'R', 'A', 'T', 'E'};
    kiss.receive = kiss.transmit = {0, 0};
    ScriptedSource source({Given{kiss.bytes()}});
    Reply got = wait_for_reply(source, request(), source.start + std::chrono::seconds(5));
    const auto* verdict = std::get_if<Kiss>(&got.verdict);
    ASSERT_NE(verdict, nullptr);
    EXPECT_EQ(verdict->code, "RATE");
}

// A step of the wall clock during the wait, either way, as ntpd or chronyd
// steps it (or a leap second repeats a second): no offset can be measured
// across it, and the run fails with the step. Slewing moves the monotonic
// clock alike; what parts them by no more than a millisecond is no step.
TEST(WaitForReply, AStepOfTheWallClockFailsTheExchange) {
    const struct {
        double step;
        bool fails;
    } cases[] = {{-3600, true},   {-10, true},     {10, true},       {0.0015, true},
                 {-0.0015, true}, {0.0005, false}, {-0.0005, false}, {0, false}};
    const std::string before = "the local clock was stepped by ";
    const std::string after = " s during the exchange with S: no offset can be measured";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ScriptedSource source({Given{answer().bytes()}});
        source.step_wall_clock(c.step);
        auto deadline = source.start + std::chrono::seconds(5);
        std::string failure = failure_of([&] { wait_for_reply(source, request(), deadline); });
        if (!c.fails) {
            EXPECT_EQ(failure, "(none)");
            continue;
        }
        ASSERT_EQ(failure.substr(0, before.size()), before) << failure;
        ASSERT_GE(failure.size(), before.size() + after.size()) << failure;
        EXPECT_EQ(failure.substr(failure.size() - after.size()), after);
        std::string number =
            failure.substr(before.size(), failure.size() - before.size() - after.size());
        EXPECT_NEAR(std::stod(number), c.step, 1e-6) << failure;
    }
}

// A source that has heard an ICMP error about the request, as the request
// left or after the wait's first look: the wait ends there, before its
// deadline, with what the error says; a source that hears none (every
// source but a socket that asked for them) waits as ever.
class HearsIcmp final : public DatagramSource {
public:
    HearsIcmp(std::optional<int> at_once, std::optional<int> after_a_wait)
        : error_(at_once), later_(after_a_wait) {}
    SteadyClock::time_point now() override { return clock_; }
    void wait_until(SteadyClock::time_point until) override {
        ++waits;
        if (later_)
            error_ = later_;
        else
            clock_ = until;
    }
    std::optional<Received> receive(std::span<std::uint8_t>) override { return std::nullopt; }
    std::optional<int> undelivered() override { return error_; }
    int waits = 0;

private:
    SteadyClock::time_point clock_{};
    std::optional<int> error_, later_;
};

TEST(WaitForReply, AnIcmpErrorAboutTheRequestEndsItAtOnce) {
    const struct {
        const char* name;
        std::optional<int> at_once, after_a_wait;
        int waits;
        std::string failure;  // empty: the timeout
    } cases[] = {
        {"a closed port, as the request left", ECONNREFUSED, std::nullopt, 0,
         "port 123 of S unreachable (ICMP): the port is closed"},
        {"no way to the host, after a wait", std::nullopt, EHOSTUNREACH, 1,
         "S unreachable (ICMP): " + std::string(std::strerror(EHOSTUNREACH))},
        {"none", std::nullopt, std::nullopt, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HearsIcmp source(c.at_once, c.after_a_wait);
        try {
            (void)wait_for_reply(source, request(),
                                 SteadyClock::time_point{} + std::chrono::seconds(5));
            ADD_FAILURE() << "a reply";
        } catch (const Undelivered& e) {
            EXPECT_EQ(e.what(), c.failure);
        } catch (const TimeoutError&) {
            EXPECT_EQ(c.failure, "");
        }
        EXPECT_EQ(source.waits, c.waits);
    }
}

// The kernel's receive time stamp is the arrival time where it lies
// between the request's time and our clock's reading just before the
// receive; a later one the receive made, as it read a datagram that came
// in before the kernel's stamps were on. Outside, or missing, the reading
// after the receive is.
TEST(ArrivalTime, TheKernelsStampWhereItCanBeOurs) {
    const struct {
        const char* name;
        std::optional<double> kernel;
        double arrival;
    } cases[] = {
        {"inside", 10.5, 10.5},
        {"at the request", 10.0, 10.0},
        {"at the reading before the receive", 10.9, 10.9},
        {"made by the receive", 10.95, 11.0},
        {"at the reading after the receive", 11.0, 11.0},
        {"before the request", 9.99, 11.0},
        {"after the reading", 11.01, 11.0},
        {"none", std::nullopt, 11.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(arrival_time(c.kernel, 10.0, 10.9, 11.0), c.arrival);
    }
}

// A pair whose bracket a stop widened is read again, and the narrowest of
// CLOCK_PAIR_READINGS is kept; two pairs part by a step only beyond what
// their brackets leave uncertain.
TEST(ClockPair, AStopWidensTheBracketAndIsReadAgain) {
    FakeClocks clocks;
    clocks.stop_at(1, 50000000);  // between the first monotonic reading and the wall clock
    ClockPair pair = read_clock_pair(clocks);
    EXPECT_EQ(clocks.readings(), 6) << "one pair read again";
    EXPECT_EQ(pair.width, std::chrono::nanoseconds(2 * FakeClocks::TICK_NS));

    // Stops in every reading of two pairs, before the wall clock's reading
    // in the first and after it in the second: each wall reading lies off
    // its bracket's middle by half the stop, and the pairs part by 2 ms
    // where the clocks never did. What their brackets leave uncertain
    // allows for it.
    FakeClocks stopping;
    constexpr std::int64_t STOP_NS = 2000000;
    for (int reading = 0; reading < CLOCK_PAIR_READINGS; ++reading) {
        stopping.stop_at(3 * reading + 1, STOP_NS);
        stopping.stop_at(3 * (CLOCK_PAIR_READINGS + reading) + 2, STOP_NS);
    }
    ClockPair late = read_clock_pair(stopping);
    ClockPair early = read_clock_pair(stopping);
    EXPECT_EQ(stopping.readings(), 6 * CLOCK_PAIR_READINGS) << "read no more than that";
    EXPECT_GT(late.width, CLOCK_PAIR_BOUND);
    EXPECT_GT(early.width, CLOCK_PAIR_BOUND);
    EXPECT_NEAR(clock_step(late, early), -2e-3, 1e-5);
    EXPECT_FALSE(clock_stepped(late, early));
}

// check() in-process on a machine of the test's own, so that the order of
// what it does shows on the clocks: a getrandom() that waits for the
// kernel's pool (3 s, as at boot) comes before the clocks are read for
// the request, so that the offset of a server on our own clock stays 0
// and no step is seen.
TEST(Check, TheRandomBitsComeBeforeTheClocksReadingForTheRequest) {
    FakeMachine fake;
    fake.random.wait_ns = 3000000000;
    Reply reply = fake.check("server", 1123, Wait{5, std::nullopt});
    ASSERT_EQ(fake.seen.sent.size(), 1u);
    EXPECT_EQ(fake.random.calls, 1);
    // The request's 64 bits are getrandom()'s, and the reading kept for it
    // is the one just before the send, after getrandom() returned.
    EXPECT_EQ(request_transmit(fake.seen.sent[0]).seconds, 0xA5A5A5A5u);
    EXPECT_NEAR(reply.request_time, fake.seen.sent_at, 1e-5);
    const Measured* numbers = measured(reply.verdict);
    ASSERT_NE(numbers, nullptr);
    EXPECT_NEAR(numbers->offset, 0, 1e-5);
    EXPECT_EQ(reply.server, (Endpoint{FakeNetwork::SERVER, 1123}));
}

// How many clock readings one exchange takes on the fake machine.
int readings_of_an_exchange() {
    FakeMachine fake;
    fake.check("server", 123, Wait{});
    return fake.clocks.readings();
}

// A stop of the process at any moment of the exchange, of any length, is
// no step of the local clock: the pair it falls into is read again, and
// one that falls between two pairs moves both clocks alike. Of a server
// on our own clock the offset stays within what the stop adds to the
// round trip.
TEST(Check, NoStopOfTheProcessIsAStep) {
    int readings = readings_of_an_exchange();
    ASSERT_GT(readings, 6);
    for (std::int64_t stop : {2000000LL, 50000000LL, 10000000000LL}) {
        for (int at = 0; at < readings; ++at) {
            SCOPED_TRACE("a stop of " + std::to_string(stop) + " ns before reading " +
                         std::to_string(at));
            FakeMachine fake;
            fake.clocks.stop_at(at, stop);
            std::string failure;
            try {
                Reply reply = fake.check("server", 123, Wait{60, std::nullopt});
                const Measured* numbers = measured(reply.verdict);
                ASSERT_NE(numbers, nullptr);
                EXPECT_LE(std::fabs(numbers->offset), static_cast<double>(stop) / 2e9 + 1e-5);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            EXPECT_EQ(failure, "");
        }
    }
}

// A real step of the wall clock during the exchange, of more than
// MAX_CLOCK_DISAGREEMENT either way, is caught, with or without a stop of
// the process beside it; one within it is not.
TEST(Check, ARealStepIsCaughtEitherWay) {
    int readings = readings_of_an_exchange();
    const std::string said = "the local clock was stepped by ";
    const struct {
        std::int64_t step_ns, stop_ns;
        bool caught;
    } cases[] = {
        {1500000, 0, true},        {-1500000, 0, true},        {86400000000000, 0, true},
        {-3600000000000, 0, true}, {1500000, 50000000, true},  {-1500000, 10000000000, true},
        {500000, 0, false},        {-500000, 50000000, false},
    };
    for (const auto& c : cases) {
        // The step falls after the request's pair and before the reply's:
        // between the send and the receive.
        FakeMachine fake;
        int after_send = readings - 3;
        fake.clocks.step_at(after_send, c.step_ns);
        fake.clocks.stop_at(after_send, c.stop_ns);
        SCOPED_TRACE("a step of " + std::to_string(c.step_ns) + " ns with a stop of " +
                     std::to_string(c.stop_ns) + " ns");
        std::string failure = failure_of([&] { fake.check("S", 123, Wait{60, std::nullopt}); });
        if (!c.caught) {
            EXPECT_EQ(failure, "(none)");
            continue;
        }
        ASSERT_EQ(failure.substr(0, said.size()), said) << failure;
        EXPECT_NEAR(std::stod(failure.substr(said.size())), static_cast<double>(c.step_ns) / 1e9,
                    1e-5)
            << failure;
    }
}

// A deadline for the whole run (the plugin's -t) bounds the lookup and the
// wait alike: a silent server's wait ends there, not seconds after the
// send.
TEST(Check, TheRunsDeadlineBoundsTheWait) {
    FakeMachine fake;
    fake.network.silent = true;
    auto until = fake.clocks.steady_of(FakeClocks::START_NS + 2000000000);
    EXPECT_THROW(fake.check("S", 123, Wait{10, until}), TimeoutError);
    EXPECT_EQ(fake.seen.resolve_until, until);
    EXPECT_EQ(fake.seen.sent.size(), 1u);
    EXPECT_GE(fake.clocks.true_ns(), FakeClocks::START_NS + 2000000000);
    EXPECT_LT(fake.clocks.true_ns(), FakeClocks::START_NS + 2100000000);
}

// check() on a link whose kernel stamps the reply as it arrives, or only
// as the receive reads it, with the process stopped for 50 ms between the
// wait and the receive: the stamp of the arrival is the arrival, and a
// server on our clock is 0 off; the receive's own stamp never is.
TEST(Check, AReceiveStampIsTheArrivalOnlyWhereTheKernelStampedTheArrival) {
    using Stamps = FakeNetwork::ReceiveStamps;
    for (Stamps stamps : {Stamps::at_arrival, Stamps::at_receive, Stamps::none}) {
        SCOPED_TRACE(static_cast<int>(stamps));
        FakeMachine fake;
        fake.network.receive_stamps = stamps;
        // Stopped before the reading that precedes the receive.
        fake.clocks.stop_at(readings_of_an_exchange() - 4, 50000000);
        Reply reply = fake.check("server", 123, Wait{5, std::nullopt});
        ASSERT_NE(measured(reply.verdict), nullptr);
        const Measured& reading = *measured(reply.verdict);
        if (stamps == Stamps::at_arrival) {
            ASSERT_TRUE(fake.seen.receive_stamp);
            EXPECT_EQ(reply.arrive_time, *fake.seen.receive_stamp);
            EXPECT_NEAR(reading.offset, 0, 1e-5);
            continue;
        }
        if (stamps == Stamps::at_receive) {
            ASSERT_TRUE(fake.seen.receive_stamp);
            EXPECT_GT(reply.arrive_time, *fake.seen.receive_stamp);
        }
        // The reading after the receive, 50 ms late: within half the
        // round trip, which shows it.
        EXPECT_NEAR(reading.offset, -0.025, 1e-4);
        EXPECT_NEAR(reading.delay, 0.05, 1e-4);
    }
}

// The request's time of the reading before the send, the kernel's
// transmit stamp and the reading after: the stamp only where it is well
// into the send (a process held before the datagram left) and between the
// readings; without one, the reading before, however long the send.
TEST(SendTime, TheKernelsStampWhereTheSendWasHeld) {
    auto pair = [](std::int64_t ns) {
        return ClockPair{{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)},
                         SteadyClock::time_point(std::chrono::nanoseconds(ns)),
                         {}};
    };
    constexpr std::int64_t READ = 10000000000;  // 10 s
    // wait: what is left untimed of the send (unstamped_wait), in seconds.
    const struct {
        const char* name;
        std::int64_t after_ns;        // the reading after the send, from the first
        std::optional<double> stamp;  // seconds
        double time;
        double wait;
    } cases[] = {
        {"a stamp some microseconds in", 30000, 10.00001, 10.0, 0},
        {"a stamp just within CLOCK_PAIR_BOUND", 300000, 10.00009, 10.0, 0},
        {"a stamp past CLOCK_PAIR_BOUND", 300000, 10.0002, 10.0002, 0},
        {"a stamp 100 ms in", 100100000, 10.1, 10.1, 0},
        {"a stamp at the reading after", 300000000, 10.3, 10.3, 0},
        {"a stamp after the reading after", 300000000, 10.31, 10.0, 0.3},
        {"a stamp before the reading", 300000000, 9.9, 10.0, 0.3},
        {"a stamp off the clock, a short send", 30000, 13.0, 10.0, 0},
        {"no stamp, a short send", 30000, std::nullopt, 10.0, 0},
        {"no stamp, a send just within CLOCK_PAIR_BOUND", 99000, std::nullopt, 10.0, 0},
        {"no stamp, a send just past CLOCK_PAIR_BOUND", 101000, std::nullopt, 10.0, 0.000101},
        {"no stamp, a send of 300 ms", 300000000, std::nullopt, 10.0, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(send_time(pair(READ), c.stamp, pair(READ + c.after_ns)), c.time, 1e-9);
        EXPECT_NEAR(unstamped_wait(pair(READ), c.stamp, pair(READ + c.after_ns)), c.wait, 1e-9);
    }
}

// check() with the process held in its send before the datagram leaves
// (a stop, a preemption) for 100 or 300 ms: where the kernel stamps the
// leaving, a server on our clock is 0 off whatever the hold; where it does
// not, the hold moves the offset by no more than half of itself, and the
// round trip, whose half bounds the offset's error, holds all of it.
TEST(Check, TheRequestsTimeIsWhenItLeft) {
    const struct {
        std::int64_t hold_ns;
        bool stamped;
    } cases[] = {
        {100000000, true}, {300000000, true},  {0, true},
        {20000000, false}, {100000000, false}, {300000000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("held " + std::to_string(c.hold_ns) + " ns, " +
                     (c.stamped ? "stamped" : "no stamp"));
        FakeMachine fake;
        fake.network.send_hold_ns = c.hold_ns;
        fake.network.transmit_stamps = c.stamped;
        Reply reply = fake.check("server", 123, Wait{});
        ASSERT_NE(measured(reply.verdict), nullptr);
        const Measured& reading = *measured(reply.verdict);
        const double held = static_cast<double>(c.hold_ns) / 1e9;
        if (c.stamped) {
            EXPECT_NEAR(reply.request_time, fake.seen.sent_at, 1e-5);
            EXPECT_NEAR(reading.offset, 0, 1e-5);
        } else {
            EXPECT_LE(std::fabs(reading.offset), held / 2 + 1e-5);
            EXPECT_GE(reading.delay, held - 1e-5);
        }
    }
}

// What the kernel's stamps left untimed, said with the reply, and the bound
// it gives the offset: a server on our clock is 0 off, and that 0 lies
// within the bound of the offset check() measured, wherever the process
// was held. The send held 300 ms or 20 ms, stamped by the kernel or not;
// the process stopped 50 ms before the receive, with the arrival stamped
// at its arrival, by the receive, or not at all (an emulator passes no
// stamps on, which is no receive's stamp).
TEST(Check, WhatTheKernelLeftUntimedWidensTheOffsetsBound) {
    using Stamps = FakeNetwork::ReceiveStamps;
    const struct {
        const char* name;
        std::int64_t send_hold_ns;
        bool transmit_stamps;
        Stamps receive_stamps;
        double send_wait;  // Untimed's, to 10 us
        bool arrival;      // Untimed's
        double bound;      // untimed_bound(), to 10 us
    } cases[] = {
        {"stamped both ways", 0, true, Stamps::at_arrival, 0, false, 0},
        {"a quick send, no transmit stamp", 0, false, Stamps::at_arrival, 0, false, 0},
        {"a held send, stamped", 300000000, true, Stamps::at_arrival, 0, false, 0},
        {"a send held 20 ms, no transmit stamp", 20000000, false, Stamps::at_arrival, 0.02, false,
         0.01},
        {"a send held 300 ms, no transmit stamp", 300000000, false, Stamps::at_arrival, 0.3, false,
         0.15},
        {"the arrival stamped by the receive", 0, true, Stamps::at_receive, 0, true, 0.025},
        {"no receive stamps at all", 0, true, Stamps::none, 0, false, 0},
        {"both", 300000000, false, Stamps::at_receive, 0.3, true, 0.175},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClocks clocks;
        FakeExchange seen;
        FakeNetwork network(clocks, seen);
        network.send_hold_ns = c.send_hold_ns;
        network.transmit_stamps = c.transmit_stamps;
        network.receive_stamps = c.receive_stamps;
        FakeRandom random;
        Machine machine{network, clocks, random.source()};
        // Stopped before the reading that precedes the receive.
        clocks.stop_at(readings_of_an_exchange() - 4, 50000000);
        Reply reply = check("server", 123, Wait{5, std::nullopt}, machine);
        ASSERT_NE(measured(reply.verdict), nullptr);
        const Measured& reading = *measured(reply.verdict);
        EXPECT_NEAR(reply.untimed.send_wait, c.send_wait, 1e-5);
        EXPECT_EQ(reply.untimed.arrival, c.arrival);
        EXPECT_NEAR(untimed_bound(reply), c.bound, 1e-5);
        // Where the kernel timed both ends, what the stop moved the offset by
        // is in the round trip alone (the arrival without any stamp: a
        // reading 50 ms late, as before); where it did not, in the bound.
        if (c.bound > 0)
            EXPECT_LE(std::fabs(reading.offset), c.bound + 1e-5) << "offset " << reading.offset;
        else
            EXPECT_LE(std::fabs(reading.offset), reading.delay / 2 + 1e-5)
                << "offset " << reading.offset;
    }
}

// The process stopped for 6 s after the deadline (5 s after the send) was
// set and before the wait first looked: what had come in by the deadline
// is judged by its arrival (the kernel's stamp), as it would have been in
// time; what came after it, or without a stamp to say when, is the
// timeout still.
TEST(WaitForReply, ItLooksOnceMoreAfterTheDeadline) {
    NtpReply mode_3 = answer();
    mode_3.first = 0x1B;
    const double deadline_wall = 1704067205.25;
    const struct {
        const char* name;
        std::deque<Given> script;
        std::string outcome;
    } cases[] = {
        {"a reply that came in time", {{answer().bytes()}}, "reply"},
        {"a stray, then a reply, both in time",
         {{answer().bytes(), {PEER.address, 124}}, {answer().bytes()}},
         "reply"},
        {"mode 3 in time", {{mode_3.bytes()}}, "the reply of S has mode 3, not a server's"},
        {"a reply that came after the deadline",
         {{answer().bytes(), PEER, deadline_wall + 0.5}},
         "timeout"},
        {"mode 3 in time, then a reply after the deadline",
         {{mode_3.bytes()}, {answer().bytes(), PEER, deadline_wall + 0.5}},
         "the reply of S has mode 3, not a server's"},
        {"a reply without the kernel's stamp", {{answer().bytes(), PEER, std::nullopt}}, "timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSource source(c.script);
        source.stop_before_the_first_look(std::chrono::seconds(6));
        auto deadline = source.start + std::chrono::seconds(5);
        std::string outcome;
        try {
            Reply got = wait_for_reply(source, request(), deadline);
            outcome = "reply";
            EXPECT_EQ(got.arrive_time, 1704067200.2505);
        } catch (const TimeoutError&) {
            outcome = "timeout";
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

}  // namespace
