// The exchange of a script, for every in-process test of the walk and of
// both programs: each server does what the test says when asked (answers
// with a reply made field by field, on our own clock; times out; fails on
// either side; meets a send the kernel refuses; or answers through check()
// on a fake machine whose server holds the request), and the exchange
// notes whom it was asked of, on which port and within which wait. The
// core's own walk over the same script says how a walk there ends.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/exchange.h"
#include "core/walk.h"
#include "fake_machine.h"
#include "wire.h"

// Our clock's reading for the request and for the arrival of every
// scripted reply: 2024-01-01 00:00:00 UTC, the time stamps NtpReply has
// unless a test moves them, so that a scripted server is on our clock
// (offset 0, delay 0).
inline constexpr double T2024 = 1704067200.0;

inline constexpr std::array<std::uint8_t, 4> GPS{'G', 'P', 'S', 0};
inline constexpr std::array<std::uint8_t, 4> ip(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                                std::uint8_t d) {
    return {a, b, c, d};
}

// The address a server text stands for: its dotted text; localhost
// 127.0.0.1; any other name 192.0.2.1 (RFC 5737's documentation block),
// off loopback.
inline std::uint32_t address_of(const std::string& server) {
    in_addr address{};
    if (inet_pton(AF_INET, server.c_str(), &address) == 1)
        return ntohl(address.s_addr);
    return server == "localhost" ? 0x7F000001 : 0xC0000201;
}

// What a scripted server does when asked: the reply it gives, or the
// failure check() would throw.
using Behaviour =
    std::function<Reply(const std::string& server, std::uint16_t port, const Wait& wait)>;

// A reply of stratum, reference identifier and first byte (leap
// indicator, version, mode).
inline NtpReply reply_of(std::uint8_t stratum, std::array<std::uint8_t, 4> id,
                         std::uint8_t first = 0x24) {
    NtpReply reply;
    reply.first = first;
    reply.stratum = stratum;
    reply.ref_id = id;
    return reply;
}
inline Behaviour answers(NtpReply reply) {
    return [reply](const std::string& server, std::uint16_t port, const Wait&) -> Reply {
        return {decode(reply), T2024, T2024, {address_of(server), port}};
    };
}
inline Behaviour answers(std::uint8_t stratum, std::array<std::uint8_t, 4> id,
                         std::uint8_t first = 0x24) {
    return answers(reply_of(stratum, id, first));
}
inline Behaviour times_out() {
    return [](const std::string&, std::uint16_t, const Wait&) -> Reply { throw TimeoutError(); };
}
// Fails with Failure (ServerFailure, MachineFailure) saying what.
template <typename Failure>
Behaviour fails(std::string what) {
    return [what](const std::string&, std::uint16_t, const Wait&) -> Reply { throw Failure(what); };
}
// The kernel refuses the send (a broadcast address, a prohibit route) or
// has no route to the server.
inline Behaviour unsent(Unsent why) {
    return [why](const std::string& server, std::uint16_t port, const Wait&) -> Reply {
        const char* error =
            why == Unsent::no_route ? "Network is unreachable" : "Permission denied";
        throw RequestUnsent(why,
                            "cannot send to " + server + ":" + std::to_string(port) + ": " + error);
    };
}
// check() on a fake machine whose server's transmit time stamp is hold_ns
// after its receive time stamp (exchange_held).
inline Behaviour holds(std::int64_t hold_ns) {
    return [hold_ns](const std::string& server, std::uint16_t port, const Wait& wait) {
        return exchange_held(server, port, wait, hold_ns);
    };
}
// check() on a fake machine whose send holds the process send_hold_ns,
// with or without the kernel's transmit stamp, and whose receive stamps
// are as given (exchange_timed).
inline Behaviour timed(std::int64_t send_hold_ns, bool transmit_stamps,
                       FakeNetwork::ReceiveStamps receive_stamps) {
    return [=](const std::string& server, std::uint16_t port, const Wait& wait) {
        return exchange_timed(server, port, wait, send_hold_ns, transmit_stamps, receive_stamps);
    };
}

// The exchange of a script: each server's behaviour, and what it was
// asked, in order. A server the script has not is the test's mistake
// (std::logic_error). Handed to a program as std::ref(exchange), so that
// what it notes stays the test's.
class ScriptedExchange {
public:
    explicit ScriptedExchange(std::map<std::string, Behaviour> servers)
        : servers_(std::move(servers)) {}
    // Every server does the same.
    static ScriptedExchange every_server(Behaviour behaviour) {
        ScriptedExchange exchange({});
        exchange.every_server_ = std::move(behaviour);
        return exchange;
    }

    Reply operator()(const std::string& server, std::uint16_t port, const Wait& wait) {
        asked_.push_back(server);
        ports_.insert(port);
        waits_.push_back(wait);
        if (every_server_)
            return every_server_(server, port, wait);
        auto found = servers_.find(server);
        if (found == servers_.end())
            throw std::logic_error("asked " + server + ", which the script has not");
        return found->second(server, port, wait);
    }

    // The servers asked, in order.
    const std::vector<std::string>& asked() const { return asked_; }
    // The ports asked on.
    const std::set<long long>& ports() const { return ports_; }
    // Each exchange's wait, in order.
    const std::vector<Wait>& waits() const { return waits_; }

private:
    std::map<std::string, Behaviour> servers_;
    Behaviour every_server_;
    std::vector<std::string> asked_;
    std::set<long long> ports_;
    std::vector<Wait> waits_;
};

// How the core's walk (walk_from) from host over script ends, going on
// after every reply: the kind of its Stop, or nullopt where it reaches a
// reference source or an exchange fails.
inline std::optional<Stop::Why> walk_ending(const std::string& host,
                                            const std::map<std::string, Behaviour>& script) {
    class Ending final : public Walker {
    public:
        bool reply(const ChainWalk&, const Reply&) override { return true; }
        void end(const ChainWalk&, const Step& step) override {
            if (const auto* stop = std::get_if<Stop>(&step))
                why = stop->why;
        }
        void failed(const ChainWalk&) override {}
        std::optional<Stop::Why> why;
    } ending;
    ScriptedExchange exchange(script);
    walk_from(host, 123, Wait{}, std::ref(exchange), ending);
    return ending.why;
}
