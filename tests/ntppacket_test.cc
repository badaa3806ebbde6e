#include "core/ntppacket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire.h"

namespace {

TEST(NTPPacket, DefaultRequestPacksToClientHeaderAndTransmitTime) {
    // T + NTP_DELTA = 3913056000.5 exactly: seconds word, then half of 2^32.
    auto bytes = NTPPacket(3, 3, 1704067200.5).pack();
    EXPECT_EQ(bytes[0], 0x1B);
    for (std::size_t i = 1; i < 40; ++i)
        EXPECT_EQ(bytes[i], 0) << "byte " << i;
    std::vector<std::uint8_t> tail(bytes.begin() + 40, bytes.end());
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{0xE9, 0x3C, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x00}));
}

TEST(NTPPacket, ConstructorKeepsTimeOnNtpScale) {
    NTPPacket packet(4, 3, 0);
    EXPECT_EQ(packet.transmit, 2208988800.0);
    EXPECT_EQ(packet.version_number, 4);
    EXPECT_EQ(packet.pack()[0], 0x23);
}

// The transmit time stamp's two words of a request sent at a Unix time.
std::pair<std::uint32_t, std::uint32_t> transmit_words(double unix_time) {
    auto bytes = NTPPacket(3, 3, unix_time).pack();
    auto word = [&](std::size_t at) {
        return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
               std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
    };
    return {word(40), word(44)};
}

TEST(NTPPacket, TransmitTimeGoesOutInItsEra) {
    const struct {
        double unix_time;
        std::uint32_t seconds, fraction;
    } cases[] = {
        {1704067200.5, 3913056000u, 0x80000000u},  // 2024
        {2085978495.0, 0xFFFFFFFFu, 0},            // 2036-02-07 06:28:15, last of era 0
        {2085978496.0, 0, 0},                      // 06:28:16, first of era 1
        {2085978496.5, 0, 0x80000000u},
        {4102444800.0, 2016466304u, 0},  // 2100-01-01 00:00:00
        {6380945791.0, 0xFFFFFFFFu, 0},  // the last second of era 1, in 2172
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unix_time);
        EXPECT_EQ(transmit_words(c.unix_time), std::make_pair(c.seconds, c.fraction));
    }
}

TEST(NTPPacket, PackFailsOutsideEras0And1) {
    EXPECT_THROW(NTPPacket(3, 3, 6380945792.0).pack(), std::out_of_range);   // era 2
    EXPECT_THROW(NTPPacket(3, 3, -2208988801.0).pack(), std::out_of_range);  // before 1900
}

TEST(NTPPacket, GetFraction) {
    EXPECT_EQ(get_fraction(1.5, 16), 32768);
    EXPECT_EQ(get_fraction(3913056000.5, 32), 2147483648);
    EXPECT_EQ(get_fraction(2.0, 32), 0);
    EXPECT_EQ(get_fraction(-1.25, 2), -1);
}

struct FirstByteCase {
    std::uint8_t first;
    int leap, version, mode;
    const char* leap_text;
    const char* mode_text;
};

TEST(NTPPacket, FirstByteDecodesLeapVersionMode) {
    const FirstByteCase cases[] = {
        {0x24, 0, 4, 4, "Нет предупреждений", "Сервер"},
        {0xE4, 3, 4, 4, "Неизвестно (часы не синхронизированы)", "Сервер"},
        {0x5C, 1, 3, 4, "Последняя минута суток содержит 61 секунду", "Сервер"},
        {0x9D, 2, 3, 5, "Последняя минута суток содержит 59 секунд", "Широковещательный сервер"},
        {0x00, 0, 0, 0, "Нет предупреждений", "Зарезервировано"},
        {0xFF, 3, 7, 7, "Неизвестно (часы не синхронизированы)", "Зарезервировано"},
        {0x09, 0, 1, 1, "Нет предупреждений", "Симметричный активный"},
    };
    for (const auto& c : cases) {
        NtpReply reply;
        reply.first = c.first;
        NTPPacket p = decode(reply);
        SCOPED_TRACE(int{c.first});
        EXPECT_EQ(p.leap_indicator, c.leap);
        EXPECT_EQ(p.version_number, c.version);
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.leap_description, c.leap_text);
        EXPECT_EQ(p.mode_description, c.mode_text);
    }
}

TEST(NTPPacket, SignedBytesAndFixedPoint) {
    NtpReply reply;
    reply.stratum = 200;
    reply.poll = -6;
    reply.precision = -128;
    reply.root_delay = 0x00018000;
    reply.root_dispersion = 0x00000001;
    NTPPacket p = decode(reply);
    EXPECT_EQ(p.stratum, 200);
    EXPECT_EQ(p.pool, -6);
    EXPECT_EQ(p.precision, -128);
    EXPECT_EQ(p.root_delay, 1.5);
    EXPECT_EQ(p.root_dispersion, 1.0 / 65536);

    reply.root_delay = 0xFFFFFFFF;
    reply.precision = 127;
    p = decode(reply);
    EXPECT_EQ(p.root_delay, 65535 + 65535.0 / 65536);
    EXPECT_EQ(p.precision, 127);
}

struct RefIdCase {
    std::uint8_t stratum;
    std::array<std::uint8_t, 4> bytes;
    const char* ref_id;
    const char* description;
};

TEST(NTPPacket, ReferenceIdentifierByStratum) {
    const RefIdCase cases[] = {
        {2, {0x7F, 0x00, 0x0A, 0xFF}, "127.0.10.255", ""},
        {0, {'R', 'A', 'T', 'E'}, "82.65.84.69", ""},
        {16, {0, 0, 0, 0}, "0.0.0.0", ""},
        {1, {'G', 'P', 'S', 0}, "GPS", "Global Position System"},
        {1, {'D', 'F', 'M', 0}, "DFM", "UTC(DFM)"},
        {1, {'A', 'C', 'T', 'S'}, "ACTS", "Телефонный модем NIST"},
        {1,
         {'T', 'S', 'T', 'R'},
         "TSTR",
         "ВНИИФТРИ - Главный метрологический центр Государственной службы времени и частоты РФ"},
        {1, {0, 0, 0, 0}, "", "NULL"},
        {1, {'X', 'Y', 'Z', 'W'}, "XYZW", "Неизвестно"},
        // A key is all four bytes: GPS followed by anything else is unknown.
        {1, {'G', 'P', 'S', 'X'}, "GPSX", "Неизвестно"},
        // Zero bytes go wherever they stand; the key still had them.
        {1, {0, 'G', 'P', 'S'}, "GPS", "Неизвестно"},
        // Bytes 128 to 255 are the characters of those codes, in UTF-8.
        {1, {'A', 0xE9, 0xFF, 0x80}, "A\xC3\xA9\xC3\xBF\xC2\x80", "Неизвестно"},
        // 0x7F 0x7F is no text but ntpd's reference clocks, 127.127.t.u.
        {1, {127, 127, 1, 1}, "127.127.1.1", "некалиброванные локальные часы"},
        {1, {127, 127, 20, 0}, "127.127.20.0", "Неизвестно"},
        {1, {127, 126, 1, 1}, "\x7F~\x01\x01", "Неизвестно"},
    };
    for (const auto& c : cases) {
        NtpReply reply;
        reply.stratum = c.stratum;
        reply.ref_id = c.bytes;
        NTPPacket p = decode(reply);
        SCOPED_TRACE(c.ref_id);
        EXPECT_EQ(p.ref_id, c.ref_id);
        EXPECT_EQ(p.ref_description, c.description);
    }
}

// The 16.16 fields take 0 up to 65535 + 65535/65536 s; anything outside
// fails rather than wrapping.
TEST(NTPPacket, RootDelayAndDispersionFitTheirFieldsOrFail) {
    NTPPacket largest;
    largest.root_delay = largest.root_dispersion = 65535 + 65535.0 / 65536;
    auto bytes = largest.pack();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 12),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    const struct {
        double delay, dispersion;
    } too_large[] = {{65536, 0}, {0, 65536}, {-1.0 / 65536, 0}, {0, -1}};
    for (const auto& c : too_large) {
        SCOPED_TRACE(std::to_string(c.delay) + " " + std::to_string(c.dispersion));
        NTPPacket packet;
        packet.root_delay = c.delay;
        packet.root_dispersion = c.dispersion;
        EXPECT_THROW(packet.pack(), std::out_of_range);
    }
}

TEST(NTPPacket, TimestampsDecodeToUnixTime) {
    NtpReply reply;
    reply.reference = {0, 0};
    reply.originate = {NTP_2024, 2147483648u};
    reply.receive = {0xFFFFFFFF, 0xFFFFFFFF};
    reply.transmit = {2208988800u, 1};
    NTPPacket p = decode(reply);
    EXPECT_EQ(p.reference, -2208988800.0);
    EXPECT_EQ(p.originate, 1704067200.5);
    // The sum of the words is formed first, then NTP_DELTA subtracted:
    // 2^32 - 2^-32 rounds to 2^32.
    EXPECT_EQ(p.receive, 4294967296.0 - 2208988800.0);
    EXPECT_EQ(p.transmit, 0.0);
}

TEST(NTPPacket, TimestampsDecodeInEra0Or1ByTheirTopBit) {
    const struct {
        Timestamp stamp;
        double unix_time;
    } cases[] = {
        {{0, 0}, -2208988800.0},                  // not set: the origin of era 0
        {{NTP_2024, 2147483648u}, 1704067200.5},  // 2024-01-01 00:00:00.5
        {{0x80000000u, 0}, -61505152.0},          // 1968-01-20, the first of era 0
        {{0xFFFFFFFFu, 0}, 2085978495.0},         // 2036-02-07 06:28:15, the last
        {{0, 0x80000000u}, 2085978496.5},         // era 1 by the rule
        {{1, 0}, 2085978497.0},                   // 2036-02-07 06:28:17
        {{2016466304u, 0}, 4102444800.0},         // 2100-01-01 00:00:00
        {{0x7FFFFFFFu, 0}, 4233462143.0},         // the last of era 1, in 2104
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unix_time);
        NtpReply reply;
        reply.transmit = c.stamp;
        EXPECT_EQ(decode(reply).transmit, c.unix_time);
    }
}

// Each time stamp is placed in the era nearest the time it is given, the
// request's own for a reply: 68 years either side.
TEST(NTPPacket, TimestampsDecodeInTheEraNearestTheRequest) {
    const std::int64_t in_2026 = 1797379200 + 2208988800LL;    // 2026-12-16
    const std::int64_t in_2110 = 4417977600LL + 2208988800LL;  // 2110-01-01
    const struct {
        std::int64_t near;
        Timestamp stamp;
        double unix_time;
    } cases[] = {
        {in_2026, {NTP_2024, 0}, 1704067200.0},
        {in_2026, {1963904, 0}, 2087942400.0},      // 2036-03-01, era 1
        {in_2110, {2331999104u, 0}, 4417977600.0},  // 2110-01-01, era 1 though the top bit is set
        {in_2110, {0xFFFFFFFFu, 0}, 6380945791.0},  // 74 years back is nearer in era 1
        {in_2110, {0, 0}, -2208988800.0},           // not set, in any era
        {0, {0xFFFFFFFFu, 0}, -2208988801.0},       // a clock at 1900: era -1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unix_time);
        NtpReply reply;
        reply.transmit = c.stamp;
        NTPPacket p;
        p.unpack(reply.bytes(), c.near);
        EXPECT_EQ(p.transmit, c.unix_time);
        EXPECT_EQ(p.is_set.transmit, c.stamp.seconds != 0 || c.stamp.fraction != 0);
    }
}

// What pack() writes, the decoder reads back around that same time, over
// every date the encoder takes (but 2036-02-07 06:28:16 UTC to the
// nanosecond, whose time stamp is the all-zero one, "not set").
TEST(NTPPacket, PackAndUnpackAgreeOverBothEras) {
    for (double unix_time : {-2208988800.0, -61505153.0, 1704067200.5, 2085978495.0, 2085978496.5,
                             4233462144.0, 4417977600.0, 6380945791.0}) {
        SCOPED_TRACE(unix_time);
        auto bytes = NTPPacket(3, 3, unix_time).pack();
        NTPPacket p;
        p.unpack(bytes, static_cast<std::int64_t>(unix_time) + 2208988800LL);
        EXPECT_EQ(p.transmit, unix_time);
    }
}

// A clock reading goes on the wire without a double in between: the
// nanoseconds scaled to 2^-32 s and truncated.
TEST(NTPPacket, WireTimestampOfAClockReading) {
    const struct {
        std::int64_t seconds, nanoseconds;
        std::uint32_t word, fraction;
    } cases[] = {
        {1704067200, 500000000, 3913056000u, 0x80000000u},
        {1704067200, 1, 3913056000u, 4},  // 4.29 units
        {1704067200, 999999999, 3913056000u, 4294967291u},
        {2085978496, 0, 0, 0},            // the first second of era 1
        {4102444800, 0, 2016466304u, 0},  // 2100
        {6380945791, 0, 0xFFFFFFFFu, 0},  // the last of era 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        WireTimestamp t = wire_timestamp(c.seconds, c.nanoseconds);
        EXPECT_EQ(t.seconds, c.word);
        EXPECT_EQ(t.fraction, c.fraction);
    }
    EXPECT_THROW(wire_timestamp(6380945792, 0), std::out_of_range);
    EXPECT_THROW(wire_timestamp(-2208988801, 0), std::out_of_range);
    EXPECT_THROW(wire_timestamp(1704067200, 1000000000), std::out_of_range);
}

TEST(NTPPacket, LongerInputDecodesFirst48Bytes) {
    NtpReply reply;
    reply.stratum = 3;
    Bytes bytes = reply.bytes();
    bytes.resize(68, 0xAB);
    NTPPacket p;
    p.unpack(bytes);
    EXPECT_EQ(p.stratum, 3);
}

TEST(NTPPacket, ShortInputFailsAndLeavesRecord) {
    NTPPacket p;
    p.stratum = 7;
    Bytes bytes = NtpReply{}.bytes();
    bytes.resize(47);
    EXPECT_THROW(p.unpack(bytes), ShortPacketError);
    EXPECT_EQ(p.stratum, 7);
    EXPECT_THROW(p.unpack({}), ShortPacketError);
}

}  // namespace
