#include "core/exchange.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/bytes.h"
#include "core/text.h"

namespace {

WireTimestamp request_stamp(const RandomBits& bits) {
    return {get_be32(bits, 0), get_be32(bits, 4)};
}

// The deadline wait's seconds after now, never past its until.
SteadyClock::time_point deadline_after(SteadyClock::time_point now, const Wait& wait) {
    auto deadline = seconds_after(now, wait.seconds);
    return wait.until ? std::min(deadline, *wait.until) : deadline;
}

}  // namespace

Reply::Reply(NTPPacket reply, std::optional<std::string> kiss, double request, double arrival,
             Endpoint to)
    : packet(std::move(reply)),
      request_time(request),
      arrive_time(arrival),
      server(to),
      verdict(
          read_reply(packet, std::move(kiss), request_time, arrive_time, rule_address(server))) {}

Reply::Reply(const NTPPacket& reply, double request, double arrival, Endpoint to)
    : Reply(reply, kiss_code(reply), request, arrival, to) {}

SteadyClock::time_point seconds_after(SteadyClock::time_point now, long long seconds) {
    auto room =
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::time_point::max() - now);
    return seconds >= room.count() ? SteadyClock::time_point::max()
                                   : now + std::chrono::seconds(seconds);
}

Machine& system_machine() {
    static Machine machine{system_network(), system_clocks(), system_random_source()};
    return machine;
}

Exchange exchange_on(Machine& machine) {
    return [&machine](const std::string& server, std::uint16_t port, const Wait& wait) {
        return check(server, port, wait, machine);
    };
}

Exchange exchange_on(Machine& machine, Reach reach) {
    return [&machine, reach](const std::string& server, std::uint16_t port, const Wait& wait) {
        return check(server, port, wait, machine, reach);
    };
}

std::string host_port_text(const std::string& server, std::uint16_t port) {
    bool ipv6 = server.find(':') != std::string::npos;
    return (ipv6 ? "[" + server + "]" : server) + ":" + std::to_string(port);
}

double send_time(const ClockPair& before, std::optional<double> kernel_stamp,
                 const ClockPair& after) {
    double read_at = before.wall_time();
    auto held = std::chrono::duration<double>(CLOCK_PAIR_BOUND).count();
    if (kernel_stamp && *kernel_stamp >= read_at && *kernel_stamp <= after.wall_time() &&
        *kernel_stamp - read_at > held)
        return *kernel_stamp;
    return read_at;
}

double unstamped_wait(const ClockPair& before, std::optional<double> kernel_stamp,
                      const ClockPair& after) {
    double wait = std::chrono::duration<double>(after.steady - before.steady).count();
    bool stamped =
        kernel_stamp && *kernel_stamp >= before.wall_time() && *kernel_stamp <= after.wall_time();
    return !stamped && wait > std::chrono::duration<double>(CLOCK_PAIR_BOUND).count() ? wait : 0;
}

bool stamped_by_receive(std::optional<double> kernel_stamp, double before_receive, double now) {
    return kernel_stamp && *kernel_stamp > before_receive && *kernel_stamp <= now;
}

double untimed_bound(const Reply& reply) {
    const Measured* numbers = measured(reply.verdict);
    if (numbers == nullptr || (reply.untimed.send_wait == 0 && !reply.untimed.arrival))
        return 0;
    return std::max(numbers->delay, reply.untimed.send_wait) / 2;
}

double arrival_time(std::optional<double> kernel_stamp, double sent_at, double before_receive,
                    double now) {
    return kernel_stamp && *kernel_stamp >= sent_at && *kernel_stamp <= before_receive &&
                   *kernel_stamp <= now
               ? *kernel_stamp
               : now;
}

namespace {

// What an ICMP error about the request says of it.
std::string undelivered_text(int error, const Request& request) {
    if (error == ECONNREFUSED)
        return "port " + std::to_string(request.peer.port) + " of " + request.server +
               " unreachable (ICMP): the port is closed";
    // RFC 4443's "communication with destination administratively
    // prohibited", which Linux gives as EACCES.
    if (error == EACCES || error == EPERM)
        return request.server + " unreachable (ICMP): administratively prohibited";
    return request.server + " unreachable (ICMP): " + std::strerror(error);
}

double arrival_of(const Received& datagram, const Request& request) {
    return arrival_time(datagram.kernel_stamp, request.sent_at, datagram.before_receive,
                        datagram.clocks.wall_time());
}

// Whether a datagram came in by deadline, by its arrival time: the
// deadline on the wall clock, through the reading after the receive.
bool arrived_by(const Received& datagram, const Request& request,
                SteadyClock::time_point deadline) {
    double past = std::chrono::duration<double>(datagram.clocks.steady - deadline).count();
    return arrival_of(datagram, request) <= datagram.clocks.wall_time() - past;
}

}  // namespace

Reply wait_for_reply(DatagramSource& source, const Request& request,
                     SteadyClock::time_point deadline) {
    std::array<std::uint8_t, NTP_PACKET_SIZE> buffer{};
    NotTheReply seen;
    // The reply, or nullopt for a datagram that is none, noted.
    auto judged = [&](const Received& datagram) -> std::optional<Reply> {
        double arrived = arrival_of(datagram, request);
        // Across a step of the wall clock our two readings make no round
        // trip to hold the server's stamps against: the reply fails with
        // the step below, not as the server's fault.
        bool stepped = clock_stepped(request.clocks, datagram.clocks);
        std::optional<LocalTimes> ours;
        if (!stepped)
            ours = LocalTimes{request.sent_at, arrived};
        Judgement judgement = judge(std::span(buffer).first(datagram.size), datagram.source,
                                    request.peer, request.transmit, request.near, ours);
        if (judgement.kind != Judgement::Kind::reply) {
            seen.note(judgement);
            return std::nullopt;
        }
        if (stepped)
            throw MachineFailure("the local clock was stepped by " +
                                 real_text(clock_step(request.clocks, datagram.clocks)) +
                                 " s during the exchange with " + request.server +
                                 ": no offset can be measured");
        Reply reply{std::move(judgement.packet), std::move(judgement.kiss), request.sent_at,
                    arrived, request.peer};
        reply.untimed = {request.send_wait,
                         stamped_by_receive(datagram.kernel_stamp, datagram.before_receive,
                                            datagram.clocks.wall_time())};
        return reply;
    };
    while (source.now() < deadline) {
        // An ICMP error may have come as the request left, read with its
        // transmit time stamp; the next after the datagrams waiting.
        if (auto error = source.undelivered())
            throw Undelivered(undelivered_text(*error, request));
        source.wait_until(deadline);
        // Drain what has come in; a flood that never lets the queue empty
        // must still not outlast the deadline.
        while (auto datagram = source.receive(buffer)) {
            if (auto reply = judged(*datagram))
                return std::move(*reply);
            if (source.now() >= deadline)
                break;
        }
    }
    // The deadline is past, but the process may have been stopped before
    // it looked, or while it drained: what had come in by the deadline is
    // judged still. A socket's queue keeps the order datagrams came in, so
    // the first that came after the deadline ends the look, and so does a
    // datagram without the kernel's stamp, whose arrival is the reading
    // after its receive.
    while (auto datagram = source.receive(buffer)) {
        if (!arrived_by(*datagram, request, deadline))
            break;
        if (auto reply = judged(*datagram))
            return std::move(*reply);
    }
    if (auto failure = deadline_failure(seen, request.server))
        throw ServerFailure(*failure);
    throw TimeoutError();
}

Reply check(const std::string& server, std::uint16_t port, const Wait& wait, Machine& machine) {
    return check(server, port, wait, machine, Reach{});
}

Reply check(const std::string& server, std::uint16_t port, const Wait& wait, Machine& machine,
            const Reach& reach) {
    // Resolve before the first clock reading: the time a resolver takes is
    // no part of the network delay. And before the socket is opened, so
    // that a shortage of descriptors reads as what it is, not as a name
    // the resolver could not look up.
    Endpoint peer;
    if (reach.families == Families::ipv4)
        peer.address = machine.network.resolve(server, wait.until);
    else
        peer = machine.network.addresses(server, wait.until, reach.families).front();
    peer.port = port;
    std::unique_ptr<Link> link = machine.network.open_link(
        machine.clocks, LinkKind{peer.ipv6.has_value(), reach.icmp_errors});

    // What costs time on its first use is met before the clocks are read
    // for the request, so that none of it falls between that reading and
    // the send: the route and the receive path, the encoder's first run
    // (faulting its code in) and both clocks' first readings.
    // bench/README.md has what it gains.
    link->warm_up(peer);
    auto request = NTPPacket().pack();
    (void)read_clock_pair(machine.clocks);

    // The random bits before the clocks are read for the request: a
    // getrandom() that waits for the kernel's pool, as at boot, then
    // neither delays the send after the reading nor splits the pair.
    WireTimestamp transmit = request_stamp(random_bits(machine.random));
    put_wire_timestamp(request, TRANSMIT_AT, transmit);
    ClockPair sent = read_clock_pair(machine.clocks);
    if (int error = link->send(request, peer); error != 0) {
        std::string what =
            "cannot send to " + host_port_text(server, port) + ": " + std::strerror(error);
        bool broadcast = !peer.ipv6 && machine.network.is_interface_broadcast(peer.address);
        if (auto why = unsent_reason(error, broadcast))
            throw RequestUnsent(*why, what);
        throw MachineFailure(what);
    }
    // When the request left: the reading before the send, unless the
    // process was held between it and the send.
    ClockPair after_send = read_clock_pair(machine.clocks);
    std::optional<double> sent_stamp = link->sent_stamp();
    double sent_at = send_time(sent, sent_stamp, after_send);
    double send_wait = unstamped_wait(sent, sent_stamp, after_send);
    if (wait.seconds == 0)
        throw std::invalid_argument("a time limit of 0 s leaves no time for the reply");
    return wait_for_reply(
        *link, {server, peer, transmit, sent, sent.wall.tv_sec + NTP_DELTA, sent_at, send_wait},
        deadline_after(machine.clocks.steady(), wait));
}
