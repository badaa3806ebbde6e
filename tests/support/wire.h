// The wire form of NTP headers as the tests make and read them, byte by
// byte and independently of the program's codec: a reply laid out field by
// field (NtpReply), time stamps as they stand on the wire, the time text a
// time stamp must read as, and the program's own decoder over a made
// reply. No sockets, no threads: the in-process tests use it alone, and
// the fake server builds its datagrams with it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ntppacket.h"

using Bytes = std::vector<std::uint8_t>;

struct Timestamp {
    std::uint32_t seconds = 0;
    std::uint32_t fraction = 0;
};

// 2024-01-01 00:00:00 UTC on the NTP scale.
inline constexpr std::uint32_t NTP_2024 = 3913056000u;

// A reply header laid out field by field: by default a stratum-1 GPS
// server whose receive and transmit time stamps are set (to 2024-01-01
// 00:00:00 UTC), with no reference time.
struct NtpReply {
    std::uint8_t first = 0x24;  // LI 0, version 4, mode 4 (server)
    std::uint8_t stratum = 1;
    std::int8_t poll = 3;
    std::int8_t precision = -20;
    std::uint32_t root_delay = 0;
    std::uint32_t root_dispersion = 0;
    std::array<std::uint8_t, 4> ref_id{'G', 'P', 'S', 0};
    Timestamp reference, originate;
    Timestamp receive{NTP_2024, 0}, transmit{NTP_2024, 0};

    Bytes bytes() const;
};

// The transmit time stamp of a request, as the server would echo it.
Timestamp request_transmit(const Bytes& request);

// A time stamp as the reports show it under TZ=UTC, worked out here with
// integer arithmetic: "DD.MM.YYYY HH:MM:SS.ffffff". For time stamps of
// 1968 to 2036 (the seconds word's top bit set), which the program decodes
// into a double that resolves 2^-21 s: the fraction is first rounded to
// that (halves to even), then to microseconds (halves to even).
std::string utc_text(Timestamp t);

// The wall clock now, moved on by shift seconds, as an NTP time stamp: its
// seconds word is the NTP time modulo 2^32, in whatever era that is.
Timestamp ntp_now(double shift = 0);

// The program's decoder over a made reply, in the era of RFC 4330's rule
// (nearest 2036-02-07), or nearest near (NTP seconds).
NTPPacket decode(const NtpReply& reply, std::int64_t near = DEFAULT_NEAR);
