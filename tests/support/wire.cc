#include "wire.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

void put32(Bytes& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 24);
    out[at + 1] = static_cast<std::uint8_t>(v >> 16);
    out[at + 2] = static_cast<std::uint8_t>(v >> 8);
    out[at + 3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const Bytes& in, std::size_t at) {
    return std::uint32_t{in[at]} << 24 | std::uint32_t{in[at + 1]} << 16 |
           std::uint32_t{in[at + 2]} << 8 | std::uint32_t{in[at + 3]};
}

}  // namespace

Bytes NtpReply::bytes() const {
    Bytes out(48, 0);
    out[0] = first;
    out[1] = stratum;
    out[2] = static_cast<std::uint8_t>(poll);
    out[3] = static_cast<std::uint8_t>(precision);
    put32(out, 4, root_delay);
    put32(out, 8, root_dispersion);
    for (std::size_t i = 0; i < 4; ++i)
        out[12 + i] = ref_id[i];
    std::size_t at = 16;
    for (const Timestamp& t : {reference, originate, receive, transmit}) {
        put32(out, at, t.seconds);
        put32(out, at + 4, t.fraction);
        at += 8;
    }
    return out;
}

Timestamp request_transmit(const Bytes& request) {
    if (request.size() < 48)
        return {};
    return {get32(request, 40), get32(request, 44)};
}

Timestamp ntp_now(double shift) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    constexpr std::int64_t BILLION = 1000000000;
    std::int64_t ns =
        (now.tv_sec + 2208988800LL) * BILLION + now.tv_nsec + std::llround(shift * 1e9);
    auto fraction = (static_cast<std::uint64_t>(ns % BILLION) << 32) / 1000000000u;
    return {static_cast<std::uint32_t>(ns / BILLION), static_cast<std::uint32_t>(fraction)};
}

std::string utc_text(Timestamp t) {
    std::int64_t seconds = t.seconds;
    std::uint64_t grid = t.fraction >> 11;  // units of 2^-21 s
    std::uint32_t below = t.fraction & 0x7FF;
    if (below > 0x400 || (below == 0x400 && grid % 2 == 1))
        ++grid;
    if (grid == (1u << 21)) {
        grid = 0;
        ++seconds;
    }
    std::uint64_t scaled = (grid << 11) * 1000000;
    std::uint64_t micro = scaled >> 32;
    std::uint64_t rest = scaled & 0xFFFFFFFFu;
    if (rest > 0x80000000u || (rest == 0x80000000u && micro % 2 == 1))
        ++micro;
    auto unix_seconds = static_cast<time_t>(seconds - 2208988800LL);
    if (micro == 1000000) {
        micro = 0;
        ++unix_seconds;
    }
    tm calendar{};
    gmtime_r(&unix_seconds, &calendar);
    char text[64];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d.%06llu", calendar.tm_mday,
                  calendar.tm_mon + 1, calendar.tm_year + 1900, calendar.tm_hour, calendar.tm_min,
                  calendar.tm_sec, static_cast<unsigned long long>(micro));
    return text;
}

NTPPacket decode(const NtpReply& reply, std::int64_t near) {
    NTPPacket packet;
    packet.unpack(reply.bytes(), near);
    return packet;
}
