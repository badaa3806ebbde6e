// What a decoded reply means: whether it carries the server's time, what
// every report may show of it, and in a chain walk what comes after its
// row. Pure functions of the reply and of what the request knows (the
// address it went to, the servers queried before); the exchange, the run
// loop and the reports only act on what they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "ntppacket.h"

// The kiss code of a reply of stratum 0 (RFC 5905, section 7.4): its
// reference identifier when all four bytes are printable ASCII (0x21 to
// 0x7E), such as "RATE" or "INIT"; nullopt otherwise. A kiss carries no
// time: its time stamps may be our own request's, copied back (ntpsec's
// RATE).
std::optional<std::string> kiss_code(const NTPPacket& reply);

// What a datagram that answers the request lacks to be the reply: a
// receive or transmit time stamp that the server left unset (RFC 4330,
// section 5, discards such a reply), said as "no transmit time stamp".
// nullopt for a reply that carries time, and for a kiss, whose time stamps
// do not matter.
std::optional<std::string> missing_time(const NTPPacket& reply);

// The clock offset of the NTP standard, positive when the server is ahead:
// ((receive - originate) + (transmit - arrive_time)) / 2.
double clock_offset(const NTPPacket& reply, double arrive_time);

// What the reports show of a reply's time: the clock offset, or for a
// kiss its code in place of any number.
struct Reading {
    std::optional<std::string> kiss;
    double offset = 0;  // only when kiss is empty
};
Reading read_reply(const NTPPacket& reply, double arrive_time);

// The most servers that one chain walk queries. A synchronised chain has at
// most 15 hops (stratum 16 means unsynchronised), so 16 servers reach any
// stratum-1 source there is.
inline constexpr std::size_t MAX_CHAIN_SERVERS = 16;

// After a reply's row in a chain walk, one of three things comes next.
// Query this server (a dotted IPv4 address).
struct Follow {
    std::string server;
};
// The reference source's closing row: that of a stratum-1 server, or a
// source named where an upstream server belongs.
struct Source {
    std::string name;
    std::string description;
};
// One line that ends the walk, naming server.
struct Stop {
    enum class Why {
        kiss,               // a kiss code: detail is the code
        no_reference,       // stratum 0, or 2 to 15 naming 0.0.0.0
        unsynchronised,     // stratum 16 to 255
        reserved_or_group,  // detail is the address named
        server_loopback,    // detail is the address named
        loop,               // server, the next one, was queried before
        too_long,           // server would be one more than MAX_CHAIN_SERVERS
    };
    Why why;
    std::string server;
    std::string detail;
    int stratum = 0;
};
using Step = std::variant<Follow, Source, Stop>;

// What follows the row of reply from server, to which the request went at
// request_address (an IPv4 address, first byte most significant). queried
// holds the addresses of the servers queried so far, this one among them.
Step next_step(std::string_view server, const NTPPacket& reply, std::uint32_t request_address,
               const std::set<std::uint32_t>& queried);
