#include "verdict.h"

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

// A reference source that a reply of stratum 2 to 15 names where an
// upstream server's address belongs: a key of REF_ID_TABLE other than the
// all-zero one (LOCL, GPS, ...), as some servers send for a local or
// reference clock, or ntpd's 127.127.t.u.
std::optional<Source> source_named_as_upstream(std::uint32_t word) {
    if (auto clock = reference_clock(word))
        return Source{clock->name, std::string(clock->description)};
    if (word == 0)
        return std::nullopt;
    std::string key = ref_id_key(word);
    for (const auto& entry : REF_ID_TABLE)
        if (entry.key == key)
            return Source{key.substr(0, key.find('\0')), std::string(entry.description)};
    return std::nullopt;
}

}  // namespace

std::optional<std::string> kiss_code(const NTPPacket& reply) {
    if (reply.stratum != 0)
        return std::nullopt;
    std::string code = ref_id_key(reply.ref_id_word);
    for (char c : code) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E)
            return std::nullopt;
    }
    return code;
}

std::optional<std::string> missing_time(const NTPPacket& reply) {
    if (kiss_code(reply))
        return std::nullopt;
    bool receive = reply.is_set.receive;
    bool transmit = reply.is_set.transmit;
    if (receive && transmit)
        return std::nullopt;
    if (!receive && !transmit)
        return "no receive and no transmit time stamp";
    return receive ? "no transmit time stamp" : "no receive time stamp";
}

double clock_offset(const NTPPacket& reply, double arrive_time) {
    double there = reply.receive - reply.originate;
    double back = reply.transmit - arrive_time;
    return (there + back) / 2;
}

Reading read_reply(const NTPPacket& reply, double arrive_time) {
    if (auto code = kiss_code(reply))
        return {std::move(code), 0};
    return {std::nullopt, clock_offset(reply, arrive_time)};
}

Step next_step(std::string_view server, const NTPPacket& reply, std::uint32_t request_address,
               const std::set<std::uint32_t>& queried) {
    auto stop = [&](Stop::Why why, std::string detail = {}) {
        return Stop{why, std::string(server), std::move(detail), reply.stratum};
    };
    if (reply.stratum == 1)
        return Source{reply.ref_id, reply.ref_description};
    if (reply.stratum == 0) {
        if (auto code = kiss_code(reply))
            return stop(Stop::Why::kiss, *code);
        return stop(Stop::Why::no_reference);
    }
    // Only a reply of stratum 2 to 15 names its upstream by its IPv4
    // address; 16 means unsynchronised, and 17 to 255 are reserved (RFC
    // 5905, section 7.3).
    if (reply.stratum > 15)
        return stop(Stop::Why::unsynchronised);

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
