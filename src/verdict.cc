#include "verdict.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "bytes.h"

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

bool echoes_request(std::span<const std::uint8_t> datagram, WireTimestamp sent) {
    return get_be32(datagram, ORIGIN_AT) == sent.seconds &&
           get_be32(datagram, ORIGIN_AT + 4) == sent.fraction;
}

bool server_mode(const NTPPacket& reply) {
    return reply.mode == SERVER_MODE;
}

std::optional<std::string> kiss_code(const NTPPacket& reply) {
    if (reply.stratum != 0)
        return std::nullopt;
    std::string code = ref_id_key(reply.ref_id_word);
    for (char c : code) {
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

bool transmit_before_receive(const NTPPacket& reply) {
    return reply.transmit < reply.receive;
}

double delay_tolerance(const NTPPacket& reply) {
    return std::min(std::ldexp(1.0, reply.precision), MAX_DISPERSION) +
           std::ldexp(1.0, LOCAL_PRECISION);
}

bool held_longer_than_exchange(const NTPPacket& reply, const LocalTimes& ours) {
    return round_trip_delay(reply, ours.request_time, ours.arrive_time) < -delay_tolerance(reply);
}

std::optional<std::string> contradictory_time(const NTPPacket& reply,
                                              const std::optional<LocalTimes>& ours) {
    if (transmit_before_receive(reply))
        return "a transmit time stamp before its receive time stamp";
    if (ours && held_longer_than_exchange(reply, *ours))
        return "a negative round-trip delay: the server held the request longer than the "
               "exchange took";
    return std::nullopt;
}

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
    judgement.kind = Judgement::Kind::no_reply;
    if (!server_mode(judgement.packet)) {
        judgement.fault = "mode " + std::to_string(judgement.packet.mode) + ", not a server's";
        return judgement;
    }
    // A kiss is a reply whatever its time stamps. Stamps that are not
    // there cannot contradict each other: their lack is said first.
    std::optional<std::string> fault;
    if (!kiss_code(judgement.packet)) {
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

void NotTheReply::note(const Judgement& judgement) {
    if (judgement.kind == Judgement::Kind::no_reply)
        fault = judgement.fault;
    else if (judgement.kind == Judgement::Kind::short_header)
        short_size = judgement.size;
}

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

double root_distance(const NTPPacket& reply) {
    return reply.root_delay / 2 + reply.root_dispersion;
}

bool beyond_max_distance(const NTPPacket& reply) {
    return root_distance(reply) >= MAX_DISPERSION;
}

Unsynchronised unsynchronised(const NTPPacket& reply) {
    if (declares_unsynchronised(reply))
        return Unsynchronised::declared;
    if (beyond_max_distance(reply))
        return Unsynchronised::root_distance;
    return Unsynchronised::no;
}

double clock_offset(const NTPPacket& reply, double request_time, double arrive_time) {
    double there = reply.receive - request_time;
    double back = reply.transmit - arrive_time;
    return (there + back) / 2;
}

std::optional<Source> source_named_as_upstream(std::uint32_t word) {
    if (auto clock = reference_clock(word))
        return Source{clock->name, std::string(clock->description)};
    if (word == 0)
        return std::nullopt;
    if (auto source = named_reference_source(word))
        return Source{source->name, std::string(source->description)};
    return std::nullopt;
}

double round_trip_delay(const NTPPacket& reply, double request_time, double arrive_time) {
    return (arrive_time - request_time) - (reply.transmit - reply.receive);
}

Reading read_reply(const NTPPacket& reply, double request_time, double arrive_time) {
    if (auto code = kiss_code(reply))
        return {std::move(code), 0, 0, Unsynchronised::no, 0};
    return {std::nullopt, clock_offset(reply, request_time, arrive_time),
            round_trip_delay(reply, request_time, arrive_time), unsynchronised(reply),
            root_distance(reply)};
}

namespace {

// Where a synchronised server of strata 2 to 15 leads: its identifier, when
// that can be a server to query.
Step upstream_step(std::string_view server, const NTPPacket& reply, std::uint32_t request_address,
                   const std::set<std::uint32_t>& queried) {
    auto stop = [&](Stop::Why why, std::string detail = {}) {
        return Stop{why, std::string(server), std::move(detail), reply.stratum};
    };
    std::uint32_t next = reply.ref_id_word;
    if (auto source = source_named_as_upstream(next))
        return *source;
    if (next == 0)
        return stop(Stop::Why::no_reference);
    if (is_reserved_or_group(next))
        return stop(Stop::Why::reserved_or_group, reply.ref_id);
    // A loopback address named by a server that is not on loopback itself
    // can only be that server's own host (as in orphan mode). Private
    // addresses stay followed: a server may name an internal upstream that
    // the user can reach.
    if (is_loopback(next) && !is_loopback(request_address))
        return stop(Stop::Why::server_loopback, reply.ref_id);
    // A server already queried ends the walk before the bound does: the
    // chain goes no further either way, and the loop is what is wrong.
    if (queried.contains(next))
        return Stop{Stop::Why::loop, reply.ref_id, {}, reply.stratum};
    if (queried.size() >= MAX_CHAIN_SERVERS)
        return Stop{Stop::Why::too_long, reply.ref_id, {}, reply.stratum};
    return Follow{reply.ref_id};
}

}  // namespace

Step next_step(std::string_view server, const NTPPacket& reply, const Reading& reading,
               std::uint32_t request_address, const std::set<std::uint32_t>& queried) {
    // A kiss first: it is no clock, and no rule below applies to it.
    if (reading.kiss)
        return Stop{Stop::Why::kiss, std::string(server), *reading.kiss, reply.stratum};
    // An unsynchronised server's source or upstream vouches for nothing:
    // the walk ends there, whatever its stratum, with what the summary says.
    Stop unsynchronised_stop{Stop::Why::unsynchronised, std::string(server),  {}, reply.stratum,
                             reading.unsynchronised,    reading.root_distance};
    if (reading.unsynchronised != Unsynchronised::no)
        return unsynchronised_stop;
    if (names_reference_source(reply.stratum))
        return Source{reply.ref_id, reply.ref_description};
    if (names_upstream(reply.stratum))
        return upstream_step(server, reply, request_address, queried);
    // No stratum is left: 0 and those above HIGHEST_SYNCHRONISED_STRATUM
    // are unsynchronised by the server's own word.
    unsynchronised_stop.unsynchronised = Unsynchronised::declared;
    return unsynchronised_stop;
}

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
    if (named_by.empty())
        return std::nullopt;
    Stop::Why stop = Stop::Why::no_route;
    switch (why) {
    case Unsent::broadcast: stop = Stop::Why::reserved_or_group; break;
    case Unsent::prohibited: stop = Stop::Why::prohibited; break;
    case Unsent::no_route: stop = Stop::Why::no_route; break;
    }
    return Stop{stop, std::string(named_by), std::string(address), 0};
}

Step ChainWalk::after_reply(const NTPPacket& reply, const Reading& reading, std::uint32_t address) {
    queried_.insert(address);
    Step step = next_step(server_, reply, reading, address, queried_);
    if (const auto* follow = std::get_if<Follow>(&step))
        named_by_ = std::exchange(server_, follow->server);
    return step;
}

std::optional<Stop> ChainWalk::unsent(Unsent why) const {
    return unsent_upstream(named_by_, server_, why);
}
