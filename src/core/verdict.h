// What a datagram and a decoded reply mean: which datagram is the reply to
// our request, whether it carries the server's time, what every report may
// show of it, and in a chain walk what comes after its row. Pure functions
// of the datagram, the reply and what the request knows (where it went,
// the transmit time stamp it carried, the servers queried before); the
// exchange, the run loop and the reports only act on what they return.
//
// Each rule of the protocol is one function with its reason; judge()
// combines the rules of the datagram once, in their order,
// deadline_failure() says what the run reports when no reply came, and
// read_reply() gives a reply its one Verdict, which every program reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/endpoint.h"
#include "core/failures.h"
#include "core/kiss.h"
#include "core/ntppacket.h"

// ---- Which datagram is the reply ----------------------------------------

// A unicast reply comes back from the address and port that the request
// went to; the socket is not connected, so nothing else filters what
// arrives.
bool from_server(Endpoint source, Endpoint server);

// RFC 5905, section 7.3: nothing shorter than the 48-byte header can be a
// reply, nor be matched to the request.
bool full_header(std::size_t size);

// RFC 5905, section 8: the reply's origin time stamp is the request's
// transmit time stamp, all 64 bits of it; anything else answers another
// request or is forged. datagram holds at least the header.
bool echoes_request(std::span<const std::uint8_t> datagram, WireTimestamp sent);

// RFC 5905, section 8: a server's reply has mode 4 (SERVER_MODE); our own
// request reflected (3), a peer (1, 2), a broadcast (5) or a control
// message (6) is none.
bool server_mode(const NTPPacket& reply);

// RFC 5905, section 7.4: the kiss code of a reply of stratum 0, its
// reference identifier when all four bytes are printable ASCII
// (KISS_CODE_FIRST_BYTE to KISS_CODE_LAST_BYTE), such as "RATE" or "INIT";
// nullopt otherwise. A kiss carries no
// time: its time stamps may be our own request's, copied back (ntpsec's
// RATE). It is decided before every rule about a reply's time, which a
// kiss is exempt from, so that none of them asks again.
std::optional<std::string> kiss_code(const NTPPacket& reply);

// RFC 5905, section 8: a reply whose receive or transmit time stamp the
// server left unset carries no time, said as "no transmit time stamp";
// nullopt when both are set. A kiss is exempt (judge() asks this of no
// kiss).
std::optional<std::string> missing_time(const NTPPacket& reply);

// Our clock's two readings of an exchange, as Unix time values: the
// request's, just before the send, and the arrival of a datagram.
struct LocalTimes {
    double request_time = 0;
    double arrive_time = 0;
};

// RFC 5905, section 8: the server reads its receive time stamp (T2) as the
// request comes in and its transmit time stamp (T3) as the reply leaves,
// on one clock; a transmit before the receive is no reading of a clock.
bool transmit_before_receive(const NTPPacket& reply);

// RFC 5905, section 7.3: the precision of this side's readings, in log2
// seconds as the header's field says a precision. Our reading for the
// request comes before the send and the arrival's after the datagram came,
// so neither shortens the round trip; what can is the rounding of the four
// time stamps as Unix time values (doubles: the server's two decoded to
// within 2^-22 s each, our two read to within 2^-23 s each at today's
// dates), under 2^-20 s in all.
inline constexpr int LOCAL_PRECISION = -20;

// The most that the two clocks' precisions let a round-trip delay fall
// below zero, in seconds: the reply's precision and LOCAL_PRECISION. A
// server's claim counts for no more than MAX_DISPERSION, past which RFC
// 5905 trusts no sample's time at all, so that no precision byte turns the
// rule off.
double delay_tolerance(const NTPPacket& reply);

// RFC 5905, section 8: a round-trip delay (round_trip_delay) below zero by
// more than delay_tolerance: the server says that it held the request
// longer than the whole exchange took on our clock (Appendix A.5.1.1's
// packet() takes no delay below the precision).
bool held_longer_than_exchange(const NTPPacket& reply, const LocalTimes& ours);

// A reply whose time stamps contradict each other is no clock reading,
// said as "a transmit time stamp before its receive time stamp" or "a
// negative round-trip delay: ..."; nullopt when they agree. Without ours
// (no round trip is known on our clock: across a step of it, which fails
// the exchange by itself) only the server's own two are compared. Asked of
// no kiss, and of no reply that missing_time() finds a time stamp missing
// from.
std::optional<std::string> contradictory_time(const NTPPacket& reply,
                                              const std::optional<LocalTimes>& ours);

// What one datagram is to the wait for the reply: the rules above, in
// their order. Only a reply ends the wait; what else came from the server
// is what the run fails with if no reply comes (deadline_failure).
struct Judgement {
    enum class Kind {
        stray,         // not from the server, or no echo of the request
        short_header,  // from the server, shorter than the header
        no_reply,      // echoes the request, yet is no reply: fault says why
        reply,
    };
    Kind kind = Kind::stray;
    std::size_t size = 0;  // of a short datagram
    std::string fault;     // "mode 3, not a server's", "no receive time stamp"
    NTPPacket packet;      // the reply, decoded
    // Of a reply, its kiss code (kiss_code), read once here; read_reply()
    // takes it from here.
    std::optional<std::string> kiss;
};
// datagram is what was read of it (at most the header's 48 bytes), from
// source; the request went to server carrying the transmit time stamp
// sent. Each time stamp of the reply is decoded in the era nearest near
// (NTP seconds). ours are our clock's readings for the request and the
// datagram's arrival, where they make a round trip (contradictory_time).
Judgement judge(std::span<const std::uint8_t> datagram, Endpoint source, Endpoint server,
                WireTimestamp sent, std::int64_t near, const std::optional<LocalTimes>& ours);

// What the wait saw from the server that was not the reply.
struct NotTheReply {
    std::optional<std::string> fault;       // the last echo that was no reply
    std::optional<std::size_t> short_size;  // the last datagram too short
    void note(const Judgement& judgement);  // strays leave it as it is
};
// What the run says when the deadline passes without a reply: the
// failure's text, or nullopt for the timeout line. An echo of the request
// that was no reply comes first ("the reply of SERVER has mode 3, not a
// server's"), then a datagram too short to be matched; without either the
// server did not answer.
std::optional<std::string> deadline_failure(const NotTheReply& seen, std::string_view server);

// ---- What a reply means --------------------------------------------------

// RFC 5905, sections 7.3 and 7.4: a server that declares its own clock
// unreliable: leap indicator 3 (ALARM_LEAP_INDICATOR), stratum 0
// (unspecified) or above HIGHEST_SYNCHRONISED_STRATUM (MAX_STRATUM,
// unsynchronised, and the reserved ones). Asked of no kiss, which is no
// clock. Its two parts, for the words that name which holds: the leap
// indicator's alarm, and a stratum that no synchronised server has.
bool declares_unsynchronised(const NTPPacket& reply);
bool leap_alarm(const NTPPacket& reply);
bool unsynchronised_stratum(const NTPPacket& reply);

// RFC 5905, section 7.3 (root delay, root dispersion) and Appendix A.5.1.1:
// the root distance, the bound on the error of the server's clock against
// its source, root delay / 2 + root dispersion.
double root_distance(const NTPPacket& reply);
// RFC 5905, Appendix A.5.1.1 (packet()): a root distance of MAX_DISPERSION
// or more is an invalid header value: a server that still claims to be
// synchronised, whose time nothing vouches for any more.
bool beyond_max_distance(const NTPPacket& reply);

// The clock offset of the NTP standard, positive when the server is ahead:
// ((receive - request_time) + (transmit - arrive_time)) / 2, where
// request_time is our clock's reading for the request and arrive_time its
// reading of the reply's arrival.
double clock_offset(const NTPPacket& reply, double request_time, double arrive_time);

// RFC 5905, section 8: the round-trip delay, (arrive_time - request_time) -
// (transmit - receive): the time on the way there and back, less the time
// the server held the request.
double round_trip_delay(const NTPPacket& reply, double request_time, double arrive_time);

// ---- What a reply's reference identifier names ---------------------------

// A reference source: that of a stratum-1 server, or one named where an
// upstream server belongs. name is the identifier as the reports show it
// (a code, each byte read as the Latin-1 character of its value, or a
// reference clock's dotted pseudo-address); bytes are the identifier's
// own, its zero bytes left out, where a line allows only ASCII.
struct Source {
    std::string name;
    std::string description;
    std::string bytes;
};
// Strata 2 to 15: the upstream server, to be queried (a dotted IPv4
// address, and its word).
struct Upstream {
    std::string address;
    std::uint32_t word = 0;
};
// Strata 2 to 15 naming 0.0.0.0: no upstream at all.
struct NoUpstream {
    std::string address;
};
// Strata 2 to 15: an address that can be no server to query.
struct Unqueried {
    enum class Why {
        reserved_or_group,  // 0/8, multicast, reserved (RFC 6890)
        server_loopback,    // a loopback address named by a server off loopback: its own host
    };
    Why why;
    std::string address;
};
using Reference = std::variant<Source, Upstream, NoUpstream, Unqueried>;

// A reference source that a reply of stratum 2 to 15 names where an
// upstream server's address belongs: a key of REF_ID_TABLE other than the
// all-zero one (LOCL, GPS, ...), as some servers send for a local or
// reference clock, or ntpd's 127.127.t.u; nullopt for any other
// identifier.
std::optional<Source> source_named_as_upstream(std::uint32_t word);

// What the identifier of reply names by its stratum: a stratum-1 server its
// source, one of strata 2 to 15 its upstream or a source in its place;
// nullopt for the other strata (0, 16 to 255), whose identifier names
// nothing. request_address is where the request went (an IPv4 address,
// first byte most significant).
std::optional<Reference> named_reference(const NTPPacket& reply, std::uint32_t request_address);

// ---- The verdict on a reply ----------------------------------------------

// RFC 5905, section 7.4: a kiss-o'-death, which is no clock and carries no
// time, with its code.
struct Kiss {
    std::string code;
};
// What a reply that carries time measured.
struct Measured {
    int stratum = 0;
    double offset = 0;
    double delay = 0;
    double root_distance = 0;
};
// A server whose time nothing vouches for: by its own word (leap_alarm,
// unsynchronised_stratum, either or both), else by its root distance of
// MAX_DISPERSION or more. Its identifier names a reference at strata 1 to
// 15 alone.
struct Unsynchronised {
    Measured measured;
    std::optional<Reference> reference;
    bool leap_alarm = false;
    bool unsynchronised_stratum = false;
    // By its own word; else by its root distance.
    bool declared() const { return leap_alarm || unsynchronised_stratum; }
};
// A synchronised server of strata 1 to 15, and what it names for its time.
struct Synchronised {
    Measured measured;
    Reference reference;
};
// What a reply means, decided once: the exchange carries it with the reply,
// and the walk, ntpcheck's reports and the plugin only read it.
using Verdict = std::variant<Kiss, Unsynchronised, Synchronised>;

// The verdict on reply, to which the request went at request_address; its
// clock readings as clock_offset() takes them. A kiss is decided first, by
// kiss, the reply's kiss code as judge() read it, and is asked no rule
// about time.
Verdict read_reply(const NTPPacket& reply, std::optional<std::string> kiss, double request_time,
                   double arrive_time, std::uint32_t request_address);
// The same of a reply that no judgement came with: its kiss code read
// here.
Verdict read_reply(const NTPPacket& reply, double request_time, double arrive_time,
                   std::uint32_t request_address);

// What a verdict measured; nullptr for a kiss.
const Measured* measured(const Verdict& verdict);

// ---- Where a chain walk goes ---------------------------------------------

// The most servers that one chain walk queries. A synchronised chain has at
// most HIGHEST_SYNCHRONISED_STRATUM hops, so one server more reaches any
// stratum-1 source there is.
inline constexpr std::size_t MAX_CHAIN_SERVERS = HIGHEST_SYNCHRONISED_STRATUM + 1;

// After a reply's row in a chain walk, one of three things comes next.
// Query this server (a dotted IPv4 address).
struct Follow {
    std::string server;
};
// Or the reference source's closing row (Source, above), or one line that
// ends the walk.
struct Stop {
    enum class Why {
        kiss,               // a kiss code
        no_reference,       // stratum 2 to 15 naming 0.0.0.0
        unsynchronised,     // unsynchronised says why
        reserved_or_group,  // next is the address named
        server_loopback,    // next is the address named
        loop,               // next was queried before
        too_long,           // next would be one more than MAX_CHAIN_SERVERS
        no_route,           // next is the address named, which the kernel has no route to
        prohibited,         // next is the address named, to which the kernel refused to send
    };
    Why why;
    // The server whose reply ends the walk: the one that named next.
    std::string server{};
    // The server it named and the walk would ask next; empty where it
    // names none (kiss, no_reference, unsynchronised).
    std::string next{};
    // Of server's reply; 0 where the walk ends at a send that was not made.
    int stratum = 0;
    // Of a kiss: its code.
    std::string kiss{};
    // Of an unsynchronised server: why, and its root distance.
    Unsynchronised unsynchronised{};
};
using Step = std::variant<Follow, Source, Stop>;

// What follows the row of the reply of server, whose verdict is verdict.
// queried holds the addresses of the servers queried so far, this one
// among them.
Step next_step(std::string_view server, const Verdict& verdict,
               const std::set<std::uint32_t>& queried);

// Why a send that failed with error (an errno) was not made: the kernel's
// refusal (EACCES, EPERM) of a broadcast address of one of this machine's
// interfaces (interface_broadcast) or of any other, or no route to it
// (ENETUNREACH, EHOSTUNREACH, and EINVAL, which a blackhole route gives);
// nullopt for any other error, a failure of this machine.
std::optional<Unsent> unsent_reason(int error, bool interface_broadcast);

// The walk's end when the request to address, which the reply of named_by
// named, could not be sent: an upstream that cannot be queried. nullopt for
// the host on the command line (named_by empty), whose run fails as any
// failed send does.
std::optional<Stop> unsent_upstream(std::string_view named_by, std::string_view address,
                                    Unsent why);
