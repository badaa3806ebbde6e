// The network as one exchange meets it, behind a seam: the lookup of the
// server's name, a UDP socket for the request and the datagrams that come
// back, and what this machine's interfaces say of an address. The system's
// network in a run; a test's own in a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clocks.h"
#include "core/endpoint.h"

// One datagram as the wait receives it.
struct Received {
    std::size_t size = 0;  // the bytes read into the buffer, at most its size
    Endpoint source;
    // The kernel's receive time stamp (SO_TIMESTAMPNS), as a Unix time
    // value, where the kernel gave one.
    std::optional<double> kernel_stamp;
    // The clocks read just after the receive.
    ClockPair clocks;
    // The wall clock read after the wait, just before the receive, as a
    // Unix time value. A datagram that came in before the kernel had
    // switched its receive time stamps on (it does so in deferred work
    // when the first socket asks) is stamped by the receive that reads
    // it, later than this reading: that stamp is no arrival.
    double before_receive = 0;
};

// Where the wait gets its datagrams and its time.
class DatagramSource {
public:
    virtual ~DatagramSource() = default;
    // The monotonic clock.
    virtual SteadyClock::time_point now() = 0;
    // Returns once a datagram may be waiting, or at until at the latest.
    virtual void wait_until(SteadyClock::time_point until) = 0;
    // The next datagram waiting, at most buffer.size() bytes of it;
    // nullopt when none waits.
    virtual std::optional<Received> receive(std::span<std::uint8_t> buffer) = 0;
    // The errno of an ICMP error that says the request did not reach its
    // server (ECONNREFUSED: its port is closed; EHOSTUNREACH, ENETUNREACH,
    // ...: no way to it), where the source was asked to see them and one
    // about the request alone has come; nullopt otherwise.
    virtual std::optional<int> undelivered() { return std::nullopt; }
};

// The socket of one exchange, closed with it.
class Link : public DatagramSource {
public:
    // Meets, before the clock is read for the request, what would cost
    // time on its first use between that reading and the send: the route
    // lookup to peer and the receive path; and it sees that the kernel's
    // receive time stamps are on (switch_receive_stamps_on(), over a
    // socket of its own on loopback). Sends nothing to peer.
    virtual void warm_up(Endpoint peer) = 0;
    // Sends datagram to peer: 0, or the errno of the send that failed.
    virtual int send(std::span<const std::uint8_t> datagram, Endpoint peer) = 0;
    // The kernel's transmit time stamp of the datagram last sent, as a
    // Unix time value: when it left for the device (SO_TIMESTAMPING, the
    // software stamp, from the socket's error queue), where the kernel
    // gave one by now.
    virtual std::optional<double> sent_stamp() = 0;
};

// The socket an exchange asks for: of the peer's family, and whether it
// hears the ICMP errors about its request (IP_RECVERR, IPV6_RECVERR), so
// that a closed port ends the wait at once.
struct LinkKind {
    bool ipv6 = false;
    bool icmp_errors = false;
};

class Network {
public:
    virtual ~Network() = default;
    // The first IPv4 address of server, a host name or a dotted address;
    // until, when given, bounds the lookup on the monotonic clock. Throws
    // ServerFailure ("cannot resolve 'SERVER': ...") when it has none, and
    // MachineFailure when the lookup could not be made for want of
    // descriptors.
    virtual std::uint32_t resolve(const std::string& server,
                                  std::optional<SteadyClock::time_point> until) = 0;
    // Every address of server of the families asked, each once, in the
    // resolver's order (ports 0), within until as resolve() is. Throws as
    // resolve() does, with "no IPv4 address" or "no IPv6 address" (or "no
    // IPv4 or IPv6 address") where the name has none of them.
    virtual std::vector<Endpoint> addresses(const std::string& server,
                                            std::optional<SteadyClock::time_point> until,
                                            Families families) = 0;
    // A UDP socket of kind whose datagrams come with the readings of
    // clocks. Throws MachineFailure ("cannot open a UDP socket: ...").
    virtual std::unique_ptr<Link> open_link(Clocks& clocks, LinkKind kind) = 0;
    // Whether address is the broadcast address of one of this machine's
    // interfaces, as the kernel refuses to send to it.
    virtual bool is_interface_broadcast(std::uint32_t address) = 0;
};

// IPv4 and IPv6 over the system's sockets and resolver.
Network& system_network();

// ---- The kernel's receive time stamps, on before the request leaves ------
//
// Linux stamps an arriving datagram only while some socket on the machine
// asks for receive time stamps, behind one switch for the whole kernel (a
// static key). The first socket to ask turns it on in deferred work, not
// in its setsockopt(): a datagram that comes in before that work has run
// is stamped by the recvmsg() that reads it, as late as the reading after
// the receive. The link's own socket asks; whether the switch is on by
// the time the request leaves is seen by a socket on loopback that sends
// itself a datagram and reads it back until one comes back stamped before
// the receive. Only loopback is sent to.

// A socket on loopback that sends its datagrams to itself.
class LoopbackEcho {
public:
    virtual ~LoopbackEcho() = default;
    // The monotonic clock.
    virtual SteadyClock::time_point now() = 0;
    // Sends one datagram to itself: whether it went.
    virtual bool send() = 0;
    // The datagram back, as the wait receives one (its stamp, the wall
    // clock's reading after the wait and before the receive, the clocks'
    // reading after it), or nullopt when none came by until or the
    // receive failed.
    virtual std::optional<Received> back(SteadyClock::time_point until) = 0;
    // Waits for the duration, for the kernel's deferred work to run.
    virtual void pause(SteadyClock::duration duration) = 0;
};

// The longest the program waits for the switch: beyond it, it carries on,
// a stamp the receive made is still refused as the arrival (arrival_time()
// in exchange.h), and the reply says that its arrival was not timed
// (Untimed). The deferred work patches the kernel's code on every
// processor: measured on an 8-processor virtual machine (Linux 6.18), 5 ms
// of its own and some 10 ms from the request to the stamps on; under
// 2 x nproc busy loops a median of 40 ms and at most 132 ms, under 4 x
// nproc at most 250 ms; a process under a CPU quota waits out its throttle
// too (up to a period, 100 ms by default).
inline constexpr std::chrono::milliseconds MAX_STAMP_SWITCH_TIME{500};
// The pause after each datagram stamped by its receive, for the kernel's
// work to run, and the most datagrams sent to see it: enough for the whole
// time, a bound of its own where a clock does not move.
inline constexpr std::chrono::milliseconds STAMP_SWITCH_PAUSE{1};
inline constexpr int MAX_STAMP_SWITCH_TRIES =
    static_cast<int>(MAX_STAMP_SWITCH_TIME / STAMP_SWITCH_PAUSE) + 1;

// Whether the kernel's receive time stamps are on: true once a datagram
// of echo comes back stamped no later than the reading just before its
// receive. False, at once, where the datagram cannot go or does not come
// back (a loopback that is down, as in a network namespace of its own),
// comes without a stamp, or with one later than the reading after the
// receive too (off the process's clock, as under faketime); false too
// after MAX_STAMP_SWITCH_TRIES datagrams, or MAX_STAMP_SWITCH_TIME, all
// stamped by their receive.
bool switch_receive_stamps_on(LoopbackEcho& echo);
