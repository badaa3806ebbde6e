// Any datagram of 0 to 100 bytes: decoding gives a record or the
// short-input failure, and every report and line of a record renders.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "ntppacket.h"
#include "query.h"
#include "reports.h"
#include "text.h"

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
    double arrive_time = packet.transmit + (size > 1 ? data[1] : 0) / 7.0;
    double offset = clock_offset(packet, arrive_time);
    print_summary(out, packet, offset);
    print_detailed(out, packet.ref_id, 123, packet, arrive_time, offset);
    print_chain_row(out, packet.ref_id, packet, offset);
    print_chain_source(out, packet.ref_id, packet.ref_description);
    print_chain_stop(out, packet.ref_id, packet);
    // The walk's other endings, whatever the stratum.
    if (auto code = kiss_code(packet))
        print_kiss(out, packet.ref_id, *code);
    if (auto source = reference_source(packet))
        print_chain_source(out, source->name, source->description);
    print_no_reference(out, packet.ref_id, packet.stratum);
    print_not_queried(out, packet.ref_id, packet.ref_id, NotQueried::reserved_or_group);
    print_not_queried(out, packet.ref_id, packet.ref_id, NotQueried::server_loopback);
    return 0;
}
