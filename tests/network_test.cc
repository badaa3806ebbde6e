// The kernel's receive time stamps switched on before the request leaves,
// in-process through the echo's seam: datagrams back on a time line of the
// test's own, stamped at their arrival, by the receive that reads them, or
// not at all. The system's echo on loopback is the one the end-to-end
// tests run.
#include "core/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using std::chrono::nanoseconds;

// How a datagram of the echo comes back.
enum class Back {
    stamped_at_arrival,  // the switch was on when it came in
    stamped_at_receive,  // it came in before the switch was on
    unstamped,           // a kernel that gives no receive stamps
    off_the_clock,       // stamped on the kernel's clock, 3 s from the process's
    not_at_all,          // lost: a loopback that takes it and delivers nothing
};

// An echo on a time line that each step moves on by TICK_NS: the send, the
// wake-up after the wait, each reading. A datagram comes back as the
// script says, the last row for ever after it; a receive can take long,
// as on a loaded machine; a pause takes its time, or none where the
// script's clock does not move in it.
class ScriptedEcho final : public LoopbackEcho {
public:
    static constexpr std::int64_t TICK_NS = 1000;
    static constexpr std::int64_t WALL_NS = 1704067200000000000;  // the wall clock at 0

    ScriptedEcho(std::vector<Back> script, bool sends, std::int64_t receive_ns,
                 bool pauses_take_time = true)
        : script_(std::move(script)),
          sends_(sends),
          receive_ns_(receive_ns),
          pauses_take_time_(pauses_take_time) {}

    SteadyClock::time_point now() override { return SteadyClock::time_point(nanoseconds(t_)); }
    bool send() override {
        ++sent;
        t_ += TICK_NS;
        arrived_ = t_;
        return sends_;
    }
    std::optional<Received> back(SteadyClock::time_point until) override {
        Back how = script_[std::min(static_cast<std::size_t>(sent - 1), script_.size() - 1)];
        if (how == Back::not_at_all) {
            t_ = std::max(t_, until.time_since_epoch().count() + TICK_NS);
            return std::nullopt;
        }
        t_ += receive_ns_;
        Received received;
        received.size = 1;
        received.before_receive = wall(t_ += TICK_NS);
        t_ += TICK_NS;
        if (how == Back::stamped_at_arrival)
            received.kernel_stamp = wall(arrived_);
        if (how == Back::stamped_at_receive)
            received.kernel_stamp = wall(t_);
        if (how == Back::off_the_clock)
            received.kernel_stamp = wall(t_) + 3;
        t_ += TICK_NS;
        received.clocks.wall = {static_cast<time_t>((WALL_NS + t_) / 1000000000),
                                static_cast<long>((WALL_NS + t_) % 1000000000)};
        received.clocks.steady = now();
        return received;
    }
    void pause(SteadyClock::duration duration) override {
        ++pauses;
        if (pauses_take_time_)
            t_ += std::chrono::duration_cast<nanoseconds>(duration).count();
    }

    int sent = 0;
    int pauses = 0;

private:
    static double wall(std::int64_t t) { return static_cast<double>(WALL_NS + t) / 1e9; }

    std::vector<Back> script_;
    bool sends_;
    std::int64_t receive_ns_;
    bool pauses_take_time_;
    std::int64_t t_ = 0;
    std::int64_t arrived_ = 0;
};

TEST(ReceiveStamps, SwitchedOnBeforeTheRequestWithinItsBounds) {
    using B = Back;
    const auto late = B::stamped_at_receive;
    // Stamped by their receive, then on: n datagrams in all.
    auto on_after = [](int n) {
        std::vector<Back> script(static_cast<std::size_t>(n - 1), B::stamped_at_receive);
        script.push_back(B::stamped_at_arrival);
        return script;
    };
    struct Case {
        std::string name;
        std::vector<Back> script;
        bool sends;
        bool pauses_take_time;
        bool on;
        int sent;  // datagrams sent
    };
    const std::vector<Case> cases = {
        {"on already", {B::stamped_at_arrival}, true, true, true, 1},
        {"on after two stamped by their receive", on_after(3), true, true, true, 3},
        // As the switch came on under 2 x nproc busy loops, at the most
        // that was measured.
        {"on after 132 ms", on_after(133), true, true, true, 133},
        {"on at the last try, a clock that stands still in the pauses",
         on_after(MAX_STAMP_SWITCH_TRIES), true, false, true, MAX_STAMP_SWITCH_TRIES},
        {"never on, a clock that stands still in the pauses",
         {late},
         true,
         false,
         false,
         MAX_STAMP_SWITCH_TRIES},
        {"loopback down: the send fails", {B::stamped_at_arrival}, false, true, false, 1},
        {"the datagram never comes back", {B::not_at_all}, true, true, false, 1},
        {"no receive stamps at all", {B::unstamped}, true, true, false, 1},
        {"stamps off the process's clock", {B::off_the_clock}, true, true, false, 1},
    };
    // What one try can take past the bound: its send, its receive and the
    // readings around it.
    const auto one_try = nanoseconds(4 * ScriptedEcho::TICK_NS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEcho echo(c.script, c.sends, 0, c.pauses_take_time);
        const auto start = echo.now();
        EXPECT_EQ(switch_receive_stamps_on(echo), c.on);
        EXPECT_EQ(echo.sent, c.sent);
        EXPECT_LE(echo.now() - start, MAX_STAMP_SWITCH_TIME + one_try)
            << "sent " << echo.sent << ", paused " << echo.pauses;
        // A pause after each datagram stamped by its receive but the last.
        EXPECT_LE(echo.pauses, echo.sent - 1);
    }
}

// A switch that never comes on: the time bound ends the tries, past the
// last receive that began within it, whether each receive is quick or slow
// (2 ms, as on a loaded machine).
TEST(ReceiveStamps, GivesUpAtItsTimeBound) {
    for (std::int64_t receive_ns : {std::int64_t{0}, std::int64_t{2000000}}) {
        SCOPED_TRACE(receive_ns);
        ScriptedEcho echo({Back::stamped_at_receive}, true, receive_ns);
        EXPECT_FALSE(switch_receive_stamps_on(echo));
        EXPECT_LE(echo.sent, MAX_STAMP_SWITCH_TRIES);
        const auto took = echo.now() - SteadyClock::time_point{};
        EXPECT_GE(took, MAX_STAMP_SWITCH_TIME);
        EXPECT_LE(took, MAX_STAMP_SWITCH_TIME + nanoseconds(receive_ns + 4 * ScriptedEcho::TICK_NS))
            << "sent " << echo.sent << ", paused " << echo.pauses;
    }
}

}  // namespace

namespace {

Endpoint ipv6_endpoint(std::initializer_list<std::uint8_t> last, std::uint8_t first = 0) {
    Ipv6Address address;
    address.bytes[0] = first;
    std::copy(last.begin(), last.end(), address.bytes.end() - static_cast<long>(last.size()));
    return {0, 123, address};
}

// An IPv6 endpoint's text as a resolver reads it back, and the address the
// rules of a reply see it as: ::1 is on this host's loopback, as 127/8 is
// (a loopback upstream it names is followed), and any other IPv6 address
// is off it (a loopback upstream it names is its own host).
TEST(Endpoint, AnIPv6EndpointAsTheRulesSeeIt) {
    const struct {
        const char* name;
        Endpoint endpoint;
        std::string text;
        std::uint32_t rule;
    } cases[] = {
        {"IPv4", {0x7F000002, 123}, "127.0.0.2", 0x7F000002},
        {"::1", ipv6_endpoint({1}), "::1", 0x7F000001},
        {"fd00::12", ipv6_endpoint({0x12}, 0xFD), "fd00::12", 0},
        {"::ffff:127.0.0.1, no loopback of IPv6's", ipv6_endpoint({0xFF, 0xFF, 127, 0, 0, 1}),
         "::ffff:127.0.0.1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(address_text(c.endpoint), c.text);
        EXPECT_EQ(rule_address(c.endpoint), c.rule);
    }
}

}  // namespace
