/*
 * Judges a datagram received in answer to a time request, reads what an accepted reply says, and
 * decides where the walk along the chain of servers goes next. judge sorts a datagram by source,
 * size, echoed time stamp, mode and times, and NotTheReply keeps what was wrong for
 * deadline_failure to word. read_reply turns an unpacked packet into a verdict: a kiss, or figures
 * with the reference the server names. next_step turns that verdict into a source reached, a
 * server to follow or a reason to stop. The functions keep no state between calls; the set of
 * servers already queried comes from the caller.
 */
#include "core/verdict.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/bytes.h"

namespace {

// Whether an IPv4 address (a number, first byte most significant) lies in
// the block of this prefix length.
bool in_block(std::uint32_t address, std::uint32_t block, int prefix) {
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == block;
}

bool is_loopback(std::uint32_t address) {
    return in_block(address, 0x7F000000, 8);
}

// No unicast host: "this network" 0.0.0.0/8 (RFC 1122, section 3.2.1.3),
// multicast 224.0.0.0/4 (RFC 5771) and the reserved 240.0.0.0/4, with the
// limited broadcast 255.255.255.255 (RFC 6890).
bool is_reserved_or_group(std::uint32_t address) {
    return in_block(address, 0x00000000, 8) || in_block(address, 0xE0000000, 4) ||
           in_block(address, 0xF0000000, 4);
}

}  // namespace

bool from_server(Endpoint source, Endpoint server) {
    return source == server;
}

bool full_header(std::size_t size) {
    return size >= NTP_PACKET_SIZE;
}

// Reads at fixed offsets, so judge calls it only once full_header has passed.
bool echoes_request(std::span<const std::uint8_t> datagram, WireTimestamp sent) {
    return get_be32(datagram, ORIGIN_AT) == sent.seconds &&
           get_be32(datagram, ORIGIN_AT + FRACTION_AT) == sent.fraction;
}

bool server_mode(const NTPPacket& reply) {
    return reply.mode == SERVER_MODE;
}

// A kiss needs stratum 0 and every byte of the identifier within the code range; one byte outside
// it makes the reply an ordinary one, which unsynchronised_stratum then catches by its stratum.
std::optional<std::string> kiss_code(const NTPPacket& reply) {
    if (reply.stratum != 0)
        return std::nullopt;
    std::string code = ref_id_key(reply.ref_id_word);
    for (char c : code) {
        // Plain char may be signed, and a byte above 127 would then compare as negative.
        auto byte = static_cast<unsigned char>(c);
        if (byte < KISS_CODE_FIRST_BYTE || byte > KISS_CODE_LAST_BYTE)
            return std::nullopt;
    }
    return code;
}

std::optional<std::string> missing_time(const NTPPacket& reply) {
    bool receive = reply.is_set.receive;
    bool transmit = reply.is_set.transmit;
    if (receive && transmit)
        return std::nullopt;
    if (!receive && !transmit)
        return "no receive and no transmit time stamp";
    return receive ? "no transmit time stamp" : "no receive time stamp";
}

// Equal stamps pass: a server whose clock did not advance between the two contradicts nothing.
bool transmit_before_receive(const NTPPacket& reply) {
    return reply.transmit < reply.receive;
}

// The precision is a power of two in seconds: -20 allows about one microsecond. The cap keeps a
// large positive precision from stretching the tolerance without limit, which would let any
// negative delay through.
double delay_tolerance(const NTPPacket& reply) {
    return std::min(std::ldexp(1.0, reply.precision), MAX_DISPERSION) +
           std::ldexp(1.0, LOCAL_PRECISION);
}

bool held_longer_than_exchange(const NTPPacket& reply, const LocalTimes& ours) {
    return round_trip_delay(reply, ours.request_time, ours.arrive_time) < -delay_tolerance(reply);
}

std::optional<std::string> contradictory_time(const NTPPacket& reply,
                                              const std::optional<LocalTimes>& ours) {
    // This test needs the reply alone; the next one also needs the local times and is skipped
    // without them.
    if (transmit_before_receive(reply))
        return "a transmit time stamp before its receive time stamp";
    if (ours && held_longer_than_exchange(reply, *ours))
        return "a negative round-trip delay: the server held the request longer than the "
               "exchange took";
    return std::nullopt;
}

// The order of the tests matters: the size is checked before the echo is read at its offset, and
// the packet is unpacked only after the echo matches. A datagram from elsewhere, or one that
// echoes another stamp, leaves the judgement as constructed, with no fault noted.
Judgement judge(std::span<const std::uint8_t> datagram, Endpoint source, Endpoint server,
                WireTimestamp sent, std::int64_t near, const std::optional<LocalTimes>& ours) {
    Judgement judgement;
    if (!from_server(source, server))
        return judgement;
    if (!full_header(datagram.size())) {
        judgement.kind = Judgement::Kind::short_header;
        judgement.size = datagram.size();
        return judgement;
    }
    if (!echoes_request(datagram, sent))
        return judgement;
    judgement.packet.unpack(datagram, near);
    // Set ahead of the remaining tests, so that a return with a fault carries this kind; it
    // becomes a reply only at the end, when no fault was found.
    judgement.kind = Judgement::Kind::no_reply;
    if (!server_mode(judgement.packet)) {
        judgement.fault = "mode " + std::to_string(judgement.packet.mode) + ", not a server's";
        return judgement;
    }
    // A kiss is a reply whatever its time stamps. Stamps that are not
    // there cannot contradict each other: their lack is said first.
    judgement.kiss = kiss_code(judgement.packet);
    std::optional<std::string> fault;
    if (!judgement.kiss) {
        fault = missing_time(judgement.packet);
        if (!fault)
            fault = contradictory_time(judgement.packet, ours);
    }
    if (fault)
        judgement.fault = *fault;
    else
        judgement.kind = Judgement::Kind::reply;
    return judgement;
}

// Keeps the latest fault and the latest short size apart, so neither overwrites the other; other
// kinds change nothing.
void NotTheReply::note(const Judgement& judgement) {
    if (judgement.kind == Judgement::Kind::no_reply)
        fault = judgement.fault;
    else if (judgement.kind == Judgement::Kind::short_header)
        short_size = judgement.size;
}

// A fault in a full reply is told before a short packet, whichever came first. With neither, the
// result is empty and the caller has to word the failure itself.
std::optional<std::string> deadline_failure(const NotTheReply& seen, std::string_view server) {
    if (seen.fault)
        return "the reply of " + std::string(server) + " has " + *seen.fault;
    if (seen.short_size)
        return ShortPacketError(*seen.short_size).what();
    return std::nullopt;
}

bool leap_alarm(const NTPPacket& reply) {
    return reply.leap_indicator == ALARM_LEAP_INDICATOR;
}

bool unsynchronised_stratum(const NTPPacket& reply) {
    return reply.stratum == 0 || reply.stratum > HIGHEST_SYNCHRONISED_STRATUM;
}

bool declares_unsynchronised(const NTPPacket& reply) {
    return leap_alarm(reply) || unsynchronised_stratum(reply);
}

// A root delay of 0.030 s and a dispersion of 0.010 s give 0.025 s.
double root_distance(const NTPPacket& reply) {
    return reply.root_delay / 2 + reply.root_dispersion;
}

bool beyond_max_distance(const NTPPacket& reply) {
    return root_distance(reply) >= MAX_DISPERSION;
}

// Half the sum of the two differences, so equal travel times cancel out. With the request at
// 100.000, receive at 100.060, transmit at 100.061 and arrival at 100.021, the differences are
// 0.060 and 0.040 and the offset 0.050: the server is ahead.
double clock_offset(const NTPPacket& reply, double request_time, double arrive_time) {
    double there = reply.receive - request_time;
    double back = reply.transmit - arrive_time;
    return (there + back) / 2;
}

// Each subtraction stays within one clock, so the offset between the clocks drops out. The figures
// given for clock_offset yield 0.021 - 0.001 = 0.020.
double round_trip_delay(const NTPPacket& reply, double request_time, double arrive_time) {
    return (arrive_time - request_time) - (reply.transmit - reply.receive);
}

// An empty result covers both a zero word and one that names no known source; upstream_reference
// tells the two apart.
std::optional<Source> source_named_as_upstream(std::uint32_t word) {
    if (auto clock = reference_clock(word))
        return Source{clock->name, std::string(clock->description), clock->name};
    if (word == 0)
        return std::nullopt;
    if (auto source = named_reference_source(word))
        return Source{source->name, std::string(source->description), source->name};
    return std::nullopt;
}

namespace {

// The identifier's bytes, first byte first, its zero bytes left out.
std::string identifier_bytes(std::uint32_t word) {
    // Zero bytes go wherever they stand, not only at the end.
    std::string key = ref_id_key(word);
    std::erase(key, '\0');
    return key;
}

// What a server of strata 2 to 15 names: a source in its upstream's place,
// no upstream, an address that can be no server, or its upstream.
Reference upstream_reference(const NTPPacket& reply, std::uint32_t request_address) {
    // Names are looked up before any address test, since the four bytes of a name also read as an
    // IPv4 address.
    std::uint32_t next = reply.ref_id_word;
    if (auto source = source_named_as_upstream(next))
        return *source;
    if (next == 0)
        return NoUpstream{reply.ref_id};
    if (is_reserved_or_group(next))
        return Unqueried{Unqueried::Why::reserved_or_group, reply.ref_id};
    // A loopback address named by a server that is not on loopback itself
    // can only be that server's own host (as in orphan mode). Private
    // addresses stay followed: a server may name an internal upstream that
    // the user can reach.
    if (is_loopback(next) && !is_loopback(request_address))
        return Unqueried{Unqueried::Why::server_loopback, reply.ref_id};
    return Upstream{reply.ref_id, next};
}

}  // namespace

std::optional<Reference> named_reference(const NTPPacket& reply, std::uint32_t request_address) {
    if (names_reference_source(reply.stratum)) {
        std::string bytes =
            reference_clock(reply.ref_id_word) ? reply.ref_id : identifier_bytes(reply.ref_id_word);
        return Source{reply.ref_id, reply.ref_description, std::move(bytes)};
    }
    if (names_upstream(reply.stratum))
        return upstream_reference(reply, request_address);
    return std::nullopt;
}

Verdict read_reply(const NTPPacket& reply, std::optional<std::string> kiss, double request_time,
                   double arrive_time, std::uint32_t request_address) {
    if (kiss)
        return Kiss{std::move(*kiss)};
    Measured measured{reply.stratum, clock_offset(reply, request_time, arrive_time),
                      round_trip_delay(reply, request_time, arrive_time), root_distance(reply)};
    // Worked out before the verdict is chosen, because an unsynchronised reply carries it too,
    // there possibly empty. The synchronised case dereferences it unchecked, so named_reference
    // must give a value for every stratum that gets that far.
    std::optional<Reference> reference = named_reference(reply, request_address);
    if (declares_unsynchronised(reply) || beyond_max_distance(reply))
        return Unsynchronised{measured, std::move(reference), leap_alarm(reply),
                              unsynchronised_stratum(reply)};
    // Synchronised: strata 1 to 15, each of which names a reference.
    return Synchronised{measured, std::move(*reference)};
}

Verdict read_reply(const NTPPacket& reply, double request_time, double arrive_time,
                   std::uint32_t request_address) {
    return read_reply(reply, kiss_code(reply), request_time, arrive_time, request_address);
}

// The pointer leads into the verdict itself and is valid only while that verdict lives unchanged;
// a kiss has no figures and gives null.
const Measured* measured(const Verdict& verdict) {
    if (const auto* unsynchronised = std::get_if<Unsynchronised>(&verdict))
        return &unsynchronised->measured;
    if (const auto* synchronised = std::get_if<Synchronised>(&verdict))
        return &synchronised->measured;
    return nullptr;
}

// Only reads queried: the caller must add each server it asks, or neither the loop test nor the
// bound would ever end the walk.
Step next_step(std::string_view server, const Verdict& verdict,
               const std::set<std::uint32_t>& queried) {
    // A kiss first: it is no clock, and no rule below applies to it.
    if (const auto* kiss = std::get_if<Kiss>(&verdict)) {
        Stop stop{Stop::Why::kiss, std::string(server)};
        stop.kiss = kiss->code;
        return stop;
    }
    // An unsynchronised server's source or upstream vouches for nothing:
    // the walk ends there, whatever its stratum, with what the summary says.
    if (const auto* unsynchronised = std::get_if<Unsynchronised>(&verdict)) {
        Stop stop{
            Stop::Why::unsynchronised, std::string(server), {}, unsynchronised->measured.stratum};
        stop.unsynchronised = *unsynchronised;
        return stop;
    }
    // The other two verdicts have returned by now; a further alternative in Verdict would make
    // this std::get throw.
    const auto& synchronised = std::get<Synchronised>(verdict);
    auto stop = [&](Stop::Why why, std::string next = {}) {
        return Stop{why, std::string(server), std::move(next), synchronised.measured.stratum};
    };
    const Reference& reference = synchronised.reference;
    if (const auto* source = std::get_if<Source>(&reference))
        return *source;
    if (std::holds_alternative<NoUpstream>(reference))
        return stop(Stop::Why::no_reference);
    if (const auto* unqueried = std::get_if<Unqueried>(&reference))
        return stop(unqueried->why == Unqueried::Why::reserved_or_group
                        ? Stop::Why::reserved_or_group
                        : Stop::Why::server_loopback,
                    unqueried->address);
    const auto& upstream = std::get<Upstream>(reference);
    // A server already queried ends the walk before the bound does: the
    // chain goes no further either way, and the loop is what is wrong.
    if (queried.contains(upstream.word))
        return stop(Stop::Why::loop, upstream.address);
    // Tested before following, so a chain that already holds the maximum number of servers gains
    // no other.
    if (queried.size() >= MAX_CHAIN_SERVERS)
        return stop(Stop::Why::too_long, upstream.address);
    return Follow{upstream.address};
}

// The broadcast flag matters only for EACCES and EPERM: Linux answers EACCES to a broadcast
// without SO_BROADCAST, so the error number alone cannot tell that from a prohibition. Errors not
// listed give an empty result and stay with the caller.
std::optional<Unsent> unsent_reason(int error, bool interface_broadcast) {
    switch (error) {
    case EACCES:
    case EPERM: return interface_broadcast ? Unsent::broadcast : Unsent::prohibited;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EINVAL: return Unsent::no_route;
    default: return std::nullopt;
    }
}

std::optional<Stop> unsent_upstream(std::string_view named_by, std::string_view address,
                                    Unsent why) {
    // No server named this address, so there is no walk to stop and the caller has to report the
    // failure.
    if (named_by.empty())
        return std::nullopt;
    Stop::Why stop = Stop::Why::no_route;
    switch (why) {
    case Unsent::broadcast: stop = Stop::Why::reserved_or_group; break;
    case Unsent::prohibited: stop = Stop::Why::prohibited; break;
    case Unsent::no_route: stop = Stop::Why::no_route; break;
    }
    // The stop is charged to the server that named the address, with the address it named as the
    // next one.
    return Stop{stop, std::string(named_by), std::string(address)};
}
