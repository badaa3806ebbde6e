// The wait for the reply in-process, through its seam: datagrams and a
// clock of the test's own, so that no machine is too slow for a deadline
// and a clock can be stepped at will. check() itself, over real sockets,
// is tested in check_e2e_test.cc.
#include "query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

#include "failure.h"
#include "wire.h"

namespace {

const Endpoint PEER{0x7F000002, 123};
const WireTimestamp SENT{0x12345678, 0x9ABCDEF0};

struct Given {
    Bytes bytes;
    Endpoint source = PEER;
};

// Datagrams handed out in order, then none (the wait's clock jumps to where
// it was told to wait until) or, with flood, the same one for ever. Every
// receive moves the clock on by a step. It refuses to be drained far past
// the deadline, so that a wait that would go on for ever fails instead.
class ScriptedSource final : public DatagramSource {
public:
    explicit ScriptedSource(std::deque<Given> script, std::optional<Given> flood = std::nullopt)
        : script_(std::move(script)), flood_(std::move(flood)) {}

    SteadyClock::time_point now() override { return clock_; }
    void wait_until(SteadyClock::time_point until) override {
        if (script_.empty() && !flood_)
            clock_ = std::max(clock_, until);
    }
    std::optional<Received> receive(std::span<std::uint8_t> buffer) override {
        if (++receives_ > 100000)
            throw std::logic_error("the wait went on past its deadline");
        clock_ += STEP;
        std::optional<Given> next;
        if (!script_.empty()) {
            next = script_.front();
            script_.pop_front();
        } else if (flood_) {
            next = flood_;
        } else {
            return std::nullopt;
        }
        std::size_t size = std::min(next->bytes.size(), buffer.size());
        std::copy_n(next->bytes.begin(), size, buffer.begin());
        // The wall clock runs with the monotonic one, from the request's
        // reading on, but for the step the test gave it.
        double wall = REQUEST_TIME + std::chrono::duration<double>(clock_ - start).count() + step_;
        return Received{size, next->source, 1704067200.5, wall, clock_};
    }
    // Steps the wall clock by seconds, from the next datagram on.
    void step_wall_clock(double seconds) { step_ += seconds; }

    static constexpr std::chrono::milliseconds STEP{1};
    static constexpr double REQUEST_TIME = 1704067200.25;
    const SteadyClock::time_point start{};
    int receives() const { return receives_; }

private:
    double step_ = 0;
    std::deque<Given> script_;
    std::optional<Given> flood_;
    SteadyClock::time_point clock_{};
    int receives_ = 0;
};

Request request() {
    return {"S", PEER, SENT, ScriptedSource::REQUEST_TIME, NTP_2024, ScriptedSource{{}}.start};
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
    const struct {
        const char* name;
        Given flood;
        std::string failure;  // empty: the timeout
    } cases[] = {
        {"strays from another port", {decoy.bytes(), {PEER.address, 124}}, ""},
        {"short datagrams from the server",
         {short_one},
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
            EXPECT_EQ(got.arrive_time, 1704067200.5);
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

}  // namespace
