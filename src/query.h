// One NTP exchange with one server over IPv4 UDP.
//
// check() resolves the server, sends a client request whose transmit time
// stamp is 64 random bits, keeping its own clock reading for the request,
// and waits for the one datagram that is the reply (judge() in verdict.h):
// from the address and port the request went to, a full header that
// echoes those 64 bits as its origin, a server's mode, its time stamps set.
// Every other datagram is dropped; the wait has one deadline on the
// monotonic clock, so no number of them stretches it. The socket is left
// unconnected: Linux reports no ICMP errors to an unconnected UDP socket,
// so a port-unreachable from the server's host cannot end the wait early.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "ntppacket.h"
#include "verdict.h"

// No reply within the time limit. It carries no text: the run loop turns it
// into its own line.
class TimeoutError : public std::exception {
public:
    const char* what() const noexcept override { return "no reply in time"; }
};

// The kernel would not send the request at all, for the reason why says
// (Unsent in verdict.h): it refused it (EACCES, an address that a socket
// may not send to without asking for broadcast), or it has no route to the
// server (ENETUNREACH, EHOSTUNREACH: on a machine without a default route,
// say).
class RequestUnsent : public std::runtime_error {
public:
    RequestUnsent(Unsent why_unsent, const std::string& what)
        : std::runtime_error(what), why(why_unsent) {}
    Unsent why;
};

struct Reply {
    NTPPacket packet;     // time stamps as Unix time values
    double request_time;  // our clock's reading for the request, just before the send
    double arrive_time;   // when the reply arrived, on the same clock
    Endpoint server;      // the address and port the request went to
};

// The wall clock as a Unix time value.
double wall_clock();

// One exchange: a request to server:port, and the reply within waiting_time
// seconds. Throws TimeoutError when none comes; when none comes but the
// server sent something that was no reply, std::runtime_error with what
// deadline_failure() says of it. Throws std::runtime_error at once for a
// negative time limit or a port outside 1 to 65535 (before any lookup), a
// name that does not resolve (or has no IPv4 address), no random numbers
// for the request (before anything is sent), a failed send, and after the
// send for a time limit of 0; RequestUnsent when the kernel refuses the
// send or has no route to the server; std::runtime_error for a
// reply across a step of the local clock.
Reply check(const std::string& server, long long port, long long waiting_time);

// ---- The wait for the reply, with its clock and its datagrams as a seam --

using SteadyClock = std::chrono::steady_clock;

// One datagram as the wait receives it.
struct Received {
    std::size_t size = 0;  // the bytes read into the buffer, at most its size
    Endpoint source;
    double arrive_time = 0;  // Unix time, on the request's clock
    // The wall clock (Unix time) and the monotonic clock read together just
    // after the receive, for the check that the wall clock was not stepped.
    double wall = 0;
    SteadyClock::time_point steady{};
};

// Where the wait gets its datagrams and its time: the socket and the
// monotonic clock in a run, a test's own source and clock in a test.
class DatagramSource {
public:
    virtual ~DatagramSource() = default;
    virtual SteadyClock::time_point now() = 0;
    // Returns once a datagram may be waiting, or at until at the latest.
    virtual void wait_until(SteadyClock::time_point until) = 0;
    // The next datagram waiting, at most buffer.size() bytes of it;
    // nullopt when none waits.
    virtual std::optional<Received> receive(std::span<std::uint8_t> buffer) = 0;
};

// What the wait knows of the request.
struct Request {
    std::string server;                // as the run names it, for a failure's text
    Endpoint peer;                     // where it went
    WireTimestamp transmit;            // its transmit time stamp, as sent
    double time = 0;                   // our clock's reading for it (Unix time)
    std::int64_t near = 0;             // NTP seconds: replies are decoded in the era nearest
    SteadyClock::time_point steady{};  // the monotonic clock, read with time
};

// The most that the wall clock's interval over the exchange may differ
// from the monotonic clock's, in seconds. Slewing and frequency changes
// move both alike; only a step of the wall clock (by ntpd or chronyd, or a
// leap second's repeated second) parts them.
inline constexpr double MAX_CLOCK_DISAGREEMENT = 0.001;

// The step of the wall clock between the request's readings and a
// datagram's: the wall clock's interval less the monotonic clock's, in
// seconds (negative for a step back).
double clock_step(const Request& request, const Received& datagram);

// Waits for the reply to request until deadline, draining source, and
// judges each datagram; throws as check() does when no reply comes. A
// reply across a step of the wall clock of more than
// MAX_CLOCK_DISAGREEMENT fails (std::runtime_error, "the local clock was
// stepped by S s during the exchange with SERVER: ..."): no offset can be
// measured across it.
Reply wait_for_reply(DatagramSource& source, const Request& request,
                     SteadyClock::time_point deadline);
