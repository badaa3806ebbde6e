// Any datagram of 0 to 100 bytes: decoding gives a record or the
// short-input failure, and every report and line of a record renders.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <variant>

#include "core/bytes.h"
#include "core/exchange.h"
#include "core/ntppacket.h"
#include "core/text.h"
#include "core/verdict.h"
#include "ntpcheck/reports.h"
#include "stop_reasons.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 100)
        return -1;
    NTPPacket packet;
    try {
        packet.unpack(std::span(data, size));
    } catch (const ShortPacketError&) {
        if (size >= NTP_PACKET_SIZE)
            std::abort();  // 48 bytes always decode
        return 0;
    }
    if (size < NTP_PACKET_SIZE)
        std::abort();
    if (packet.stratum != 1 && !packet.ref_description.empty())
        std::abort();

    static std::FILE* sink = std::fopen("/dev/null", "w");
    // Both kinds of output: a terminal shows control characters as '?'.
    Output out(sink, size > 0 && (data[size - 1] & 1));
    double request_time = packet.originate;
    double arrive_time = packet.transmit + (size > 1 ? data[1] : 0) / 7.0;
    Verdict verdict = read_reply(packet, request_time, arrive_time, 0x7F000001);
    if (std::holds_alternative<Kiss>(verdict) != kiss_code(packet).has_value())
        std::abort();
    if (std::holds_alternative<Kiss>(verdict) != (measured(verdict) == nullptr))
        std::abort();  // a kiss is no clock
    (void)missing_time(packet);
    print_summary(out, packet.ref_id, packet, request_time, verdict);
    print_detailed(out, packet.ref_id, 123, packet, request_time, arrive_time, verdict);
    print_chain_row(out, packet.ref_id, packet, verdict);
    // Every step that can follow the row, from a server on loopback and off
    // it, with and without the reply's own reference among those queried.
    for (std::uint32_t request_address : {0x7F000001u, 0xC000020Au}) {
        for (bool seen : {false, true}) {
            std::set<std::uint32_t> queried{request_address};
            if (seen)
                queried.insert(packet.ref_id_word);
            Step step =
                next_step(packet.ref_id,
                          read_reply(packet, request_time, arrive_time, request_address), queried);
            if (auto* source = std::get_if<Source>(&step))
                print_chain_source(out, *source);
            else if (auto* stop = std::get_if<Stop>(&step))
                print_chain_stop(out, *stop);
            else if (!names_upstream(packet.stratum) ||
                     !std::holds_alternative<Synchronised>(verdict))
                std::abort();  // only a synchronised server of strata 2 to 15 leads on
        }
    }
    // The walk's other endings, whatever the stratum, of a server
    // unsynchronised by its own word and by its root distance.
    const Measured* numbers = measured(verdict);
    for (Stop::Why why : all_stop_reasons())
        for (bool declared : {false, true})
            print_chain_stop(
                out, Stop{why, packet.ref_id, packet.ref_id, packet.stratum, packet.ref_id,
                          Unsynchronised{numbers ? *numbers : Measured{}, std::nullopt, declared,
                                         false}});
    // The rules of the reply over the same bytes, as if they echoed a
    // request: judge() decides, or says why not, and never fails.
    WireTimestamp sent{get_be32(std::span(data, size), ORIGIN_AT),
                       get_be32(std::span(data, size), ORIGIN_AT + FRACTION_AT)};
    const LocalTimes ours{request_time, arrive_time};
    Judgement judgement = judge(std::span(data, size), {1, 2}, {1, 2}, sent, DEFAULT_NEAR, ours);
    if (judgement.kind == Judgement::Kind::stray || judgement.kind == Judgement::Kind::short_header)
        std::abort();  // from the server, a full header, the echo: never a stray
    bool carries_time =
        kiss_code(packet) || (!missing_time(packet) && !contradictory_time(packet, ours));
    if ((judgement.kind == Judgement::Kind::reply) != (packet.mode == SERVER_MODE && carries_time))
        std::abort();
    // A reply that carries time is a reading of one clock: sent after it
    // was received, within a round trip that the precisions allow.
    if (judgement.kind == Judgement::Kind::reply && numbers != nullptr &&
        (packet.transmit < packet.receive || !(numbers->delay >= -(MAX_DISPERSION + 1))))
        std::abort();
    return 0;
}
