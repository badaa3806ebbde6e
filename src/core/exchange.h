// One NTP exchange with one server over UDP, IPv4 or IPv6.
//
// check() resolves the server, sends a client request whose transmit time
// stamp is 64 random bits, keeping its own clock reading for the request,
// and waits for the one datagram that is the reply (judge() in verdict.h):
// from the address and port the request went to, a full header that
// echoes those 64 bits as its origin, a server's mode, its time stamps set
// and agreeing with each other and with our round trip.
// Every other datagram is dropped; the wait has one deadline on the
// monotonic clock, so no number of them stretches it.
//
// Every effect on the machine goes through the Machine it is given: the
// lookup and the socket (network.h), the clocks (clocks.h) and the random
// bits (random.h). A run gives it the system's; a test its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clocks.h"
#include "core/failures.h"
#include "core/network.h"
#include "core/ntppacket.h"
#include "core/random.h"
#include "core/verdict.h"

// What the kernel's time stamps did not time of an exchange, which widens
// the bound on the offset's error past what the stamps leave of it.
struct Untimed {
    // The send's wait, in seconds: from the request's clock reading to the
    // reading after the send, where no kernel transmit stamp on the
    // process's clock says when the datagram left and the send took longer
    // than CLOCK_PAIR_BOUND; 0 otherwise. The datagram left at some moment
    // of it, so the offset may be high by up to half of it.
    double send_wait = 0;
    // Whether the arrival is the clocks' reading after the receive because
    // the kernel's receive stamp was the receive's own (the datagram came
    // in before the kernel's stamps were on): the datagram came in at some
    // moment of the round trip, so the offset may be low by up to half of
    // it.
    bool arrival = false;
};

// A reply and its verdict (read_reply in verdict.h), decided once when it
// is made.
struct Reply {
    Reply() = default;
    // The reply with its kiss code, as judge() read it (Judgement).
    Reply(NTPPacket reply, std::optional<std::string> kiss, double request, double arrival,
          Endpoint to);
    // A decoded reply that no judgement came with: its kiss code read here.
    Reply(const NTPPacket& reply, double request, double arrival, Endpoint to);

    NTPPacket packet;         // time stamps as Unix time values
    double request_time = 0;  // when the request left, on our clock (send_time())
    double arrive_time = 0;   // when the reply arrived, on the same clock
    Endpoint server;          // the address and port the request went to
    Verdict verdict;          // what the reply means
    Untimed untimed;          // what the kernel's stamps left untimed
};

// The bound on the offset's error where the kernel's stamps did not time
// the send or the arrival: half the round trip, as for every NTP offset
// (RFC 5905, section 8: a path of any asymmetry), which then holds what
// was not timed (a send's wait or a late reading of the arrival) and is
// that much wider; at least half the send's wait, should the send have
// returned after the reply came. 0 where the stamps timed both ends, and
// for a kiss, which has no offset.
double untimed_bound(const Reply& reply);

// Every effect of an exchange on the machine.
struct Machine {
    Network& network;
    Clocks& clocks;
    RandomSource random;
};
// The system's network, clocks and random source.
Machine& system_machine();

// The time limit of an exchange that is given none, in seconds.
inline constexpr long long DEFAULT_WAIT_SECONDS = 5;
// How long an exchange waits for its reply: seconds after the send (0:
// send, then fail), and never past until on the monotonic clock, which
// bounds the lookup too.
struct Wait {
    long long seconds = DEFAULT_WAIT_SECONDS;
    std::optional<SteadyClock::time_point> until;
};

// The time seconds after now, saturated rather than overflowed for limits
// of centuries.
SteadyClock::time_point seconds_after(SteadyClock::time_point now, long long seconds);

// What a program asks of the network beyond ntpcheck's own: the families
// of the server's address (ntpcheck's IPv4 alone by default), and whether
// an ICMP error about the request ends the wait at once (ServerFailure,
// "port P of SERVER unreachable (ICMP): the port is closed", or "SERVER
// unreachable (ICMP): REASON", "administratively prohibited" among them),
// where without it the wait lasts its whole time.
struct Reach {
    Families families = Families::ipv4;
    bool icmp_errors = false;
};

// One exchange: a request to server:port, and the reply within wait.
// Throws TimeoutError when none comes; when none comes but the server sent
// something that was no reply, ServerFailure with what deadline_failure()
// says of it. Throws ServerFailure for a name that does not resolve (or has
// no IPv4 address); MachineFailure for no random numbers for the request
// (before anything is sent), no socket, a failed send or receive, and a
// reply across a step of the local clock; RequestUnsent when the kernel
// refuses the send or has no route to the server; and after the send
// std::invalid_argument, the caller's failure, for a time limit of 0.
Reply check(const std::string& server, std::uint16_t port, const Wait& wait, Machine& machine);
// check() as reach asks: server's first address of its families (a name's,
// or an IPv6 literal's), with "no IPv6 address" and their kin where it
// has none.
Reply check(const std::string& server, std::uint16_t port, const Wait& wait, Machine& machine,
            const Reach& reach);

// One exchange as a loop over servers asks for it: check() on a machine in
// a run, a scripted one in a test. It throws as check() does.
using Exchange =
    std::function<Reply(const std::string& server, std::uint16_t port, const Wait& wait)>;
// check() on machine; as reach asks.
Exchange exchange_on(Machine& machine);
Exchange exchange_on(Machine& machine, Reach reach);

// "SERVER:PORT", an IPv6 address in brackets ("[fd00::1]:123").
std::string host_port_text(const std::string& server, std::uint16_t port);

// ---- The wait for the reply, over its source of datagrams ---------------

// What the wait knows of the request.
struct Request {
    std::string server;      // as the run names it, for a failure's text
    Endpoint peer;           // where it went
    WireTimestamp transmit;  // its transmit time stamp, as sent
    ClockPair clocks;        // our clocks' reading for it, just before the send
    std::int64_t near = 0;   // NTP seconds: replies are decoded in the era nearest
    double sent_at = 0;      // its time (send_time()), as a Unix time value
    double send_wait = 0;    // what the kernel left untimed of its send (unstamped_wait())
};

// The request's time, of the clocks' reading just before the send
// (before), their reading just after it (after) and the kernel's transmit
// time stamp of the datagram: the first reading, unless the kernel's stamp
// lies between the two readings and later than the first by more than
// CLOCK_PAIR_BOUND, the mark of a process held between its reading and the
// send (a stop, a preemption), where the stamp is. A stamp some
// microseconds into the send, as every send's is, leaves the reading,
// whose path out matches the server's transmit time stamp, read before its
// own send. Without such a stamp (none, or off the process's clock, as in
// an emulator or under a clock of the process's own) the first reading: a
// hold then moves the offset by half of itself, and lengthens the round
// trip, whose half bounds the offset's error, by all of it.
double send_time(const ClockPair& before, std::optional<double> kernel_stamp,
                 const ClockPair& after);

// What the kernel left untimed of the send, of the same three (Untimed's
// send_wait): the span between the two readings, in seconds, where it is
// longer than CLOCK_PAIR_BOUND and the kernel's stamp is none or not
// between them; 0 otherwise.
double unstamped_wait(const ClockPair& before, std::optional<double> kernel_stamp,
                      const ClockPair& after);

// Whether a datagram's arrival time is the reading after its receive for
// want of the kernel's stamp of its arrival: the stamp, later than the wall
// clock's reading just before the receive and no later than the reading
// after it, is the receive's own (Untimed's arrival). A stamp off the
// process's clock (faketime's), or none (an emulator that passes none on),
// is not this.
bool stamped_by_receive(std::optional<double> kernel_stamp, double before_receive, double now);

// The arrival time of a datagram: the kernel's receive time stamp, which
// keeps the process's wake-up latency out of it, when it lies between the
// request's time (sent_at) and the wall clock read after the wait, just
// before the receive (before_receive). A later stamp is the receive's own,
// made as it read a datagram that came in before the kernel's stamps were
// on; a stamp outside the span is off the process's clock, or the clock
// was stepped during the wait: then the reading after the receive (now).
double arrival_time(std::optional<double> kernel_stamp, double sent_at, double before_receive,
                    double now);

// Waits for the reply to request until deadline, draining source, and
// judges each datagram with our clock's readings of the exchange (none
// across a step of the wall clock); once the deadline is found passed, it
// looks once more, and a datagram that had come in by the deadline (by its
// arrival time) is judged as in the wait. Throws as check() does when no reply
// comes. A
// reply across a step of the wall clock (clock_stepped()) fails
// (MachineFailure, "the local clock was stepped by S s during the exchange
// with SERVER: no offset can be measured"). An ICMP error about the
// request that the source reports (undelivered()) ends the wait once what
// had come in before it is judged, as Reach says.
Reply wait_for_reply(DatagramSource& source, const Request& request,
                     SteadyClock::time_point deadline);
