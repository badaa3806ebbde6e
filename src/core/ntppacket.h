// The NTP message header (RFC 5905, section 7.3) without extension fields
// or authenticator: the record NTPPacket, its 48-byte wire form and the
// vocabularies that turn its codes into readable text.
//
// Wire layout, 48 bytes, every multi-byte field big-endian, no gaps:
//
//   offset size field
//   0      1    LI (bits 7-6), VN (bits 5-3), Mode (bits 2-0)
//   1      1    Stratum, unsigned
//   2      1    Poll, signed (two's complement)
//   3      1    Precision, signed (two's complement)
//   4      4    Root Delay, unsigned 16.16 fixed point, seconds
//   8      4    Root Dispersion, unsigned 16.16 fixed point, seconds
//   12     4    Reference ID, first byte most significant
//   16     8    Reference time stamp    each time stamp: 32-bit seconds
//   24     8    Origin time stamp       since 1900-01-01 UTC, then a
//   32     8    Receive time stamp      32-bit fraction in units of
//   40     8    Transmit time stamp     2^-32 s
//
// A record built for sending holds its time stamps on the NTP scale (seconds
// since 1900); a decoded record holds them as Unix time values (seconds
// since 1970, possibly negative: an all-zero time stamp is -2208988800.0).
// A seconds word holds an NTP time modulo 2^32, one era (RFC 5905, section
// 6): the encoder writes times of era 0 and era 1 (1900 to 2172), and the
// decoder places each seconds word in the era that puts it nearest a time
// it is given, our clock's reading for the request for a reply, so that any
// server within 68 years of our clock reads right. Without one, that time
// is 2036-02-07 06:28:16 UTC, which is the rule of RFC 4330 (section 3): a
// seconds word with its top bit set is in 1968 to 2036, one with that bit
// clear in 2036 to 2104. The all-zero time stamp means "not set", decodes
// to 1900-01-01 00:00:00 UTC and is marked as such in the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

inline constexpr std::size_t NTP_PACKET_SIZE = 48;

// Where the words after the first four bytes stand in the header.
inline constexpr std::size_t ROOT_DELAY_AT = 4;
inline constexpr std::size_t ROOT_DISPERSION_AT = 8;
inline constexpr std::size_t REFERENCE_ID_AT = 12;
inline constexpr std::size_t REFERENCE_ID_SIZE = 4;
// Where the four time stamps stand in the header, and their size; within
// each, the fraction's word follows the seconds' word.
inline constexpr std::size_t REFERENCE_AT = 16;
inline constexpr std::size_t ORIGIN_AT = 24;
inline constexpr std::size_t RECEIVE_AT = 32;
inline constexpr std::size_t TRANSMIT_AT = 40;
inline constexpr std::size_t TIMESTAMP_SIZE = 8;
inline constexpr std::size_t FRACTION_AT = 4;

// Root delay and root dispersion in 16.16 fixed point: 16 bits of whole
// seconds, then 16 of fraction, in units of 2^-16 s.
inline constexpr int SHORT_FRACTION_BITS = 16;
inline constexpr std::uint32_t SHORT_FRACTION_MASK = 0xFFFF;
inline constexpr double SHORT_SCALE = 65536.0;  // 2^16: the fraction's unit, the seconds' range
// A time stamp's fraction, in units of 2^-32 s.
inline constexpr int TIMESTAMP_FRACTION_BITS = 32;
inline constexpr double TIMESTAMP_SCALE = 4294967296.0;  // 2^32

// Seconds from 1900-01-01 to 1970-01-01 UTC: 25567 days.
inline constexpr std::int64_t NTP_DELTA = 25567LL * 24 * 3600;

// ---- The protocol's codes and limits, each named once (RFC 5905) --------

// The UDP port of an NTP server (IANA's assignment, section 7.2).
inline constexpr int NTP_PORT = 123;
// What our requests are: protocol version 3 in client mode (section 7.3),
// which every server since RFC 1305 answers.
inline constexpr int REQUEST_VERSION = 3;
inline constexpr int CLIENT_MODE = 3;
// The mode of a server's reply (section 7.3).
inline constexpr int SERVER_MODE = 4;
// The leap indicator's alarm: the clock is not synchronised (section 7.3).
inline constexpr int ALARM_LEAP_INDICATOR = 3;
// MAXSTRAT (section 7.3): stratum 16 is an unsynchronised server's, 17 to
// 255 are reserved; a synchronised server's stratum is at most one less.
inline constexpr int MAX_STRATUM = 16;
inline constexpr int HIGHEST_SYNCHRONISED_STRATUM = MAX_STRATUM - 1;
// The root distance at which a server's time is no longer to be trusted,
// in seconds (section 7.2, MAXDISP; Appendix A.5.1.1 drops such a reply).
inline constexpr double MAX_DISPERSION = 16.0;
// ntpd's pseudo-addresses of its reference clocks, 127.127.t.u: the top
// 16 bits of the identifier, and the type t of the local clock.
inline constexpr std::uint32_t REFERENCE_CLOCK_PREFIX = 0x7F7F;  // 127.127
inline constexpr std::uint32_t LOCAL_CLOCK_TYPE = 1;

// A stratum-1 server names its reference source (GPS, PPS, ...) in its
// reference identifier.
constexpr bool names_reference_source(int stratum) {
    return stratum == 1;
}
// A server of strata 2 to 15 names its upstream server there, by its IPv4
// address (or a hash of its IPv6 address).
constexpr bool names_upstream(int stratum) {
    return stratum >= 2 && stratum <= HIGHEST_SYNCHRONISED_STRATUM;
}

// Leap indicator (0 to 3) to its text.
extern const std::array<std::string_view, 4> LEAP_TABLE;
// Association mode (0 to 7) to its text.
extern const std::array<std::string_view, 8> MODE_TABLE;

struct RefIdEntry {
    std::string_view key;  // exactly four bytes; short codes end in '\0' ("GPS\0"sv)
    std::string_view description;
};
// Reference identifier of a stratum-1 server to its reference source. Each
// key is also a reference source where a server of strata 2 to 15 names
// one in place of its upstream's address, so a new key ends the walk at
// the IPv4 address its four bytes spell (GOES is 71.79.69.83).
namespace ref_id_table {
using namespace std::string_view_literals;
// clang-format off
inline constexpr auto REF_ID_TABLE = std::to_array<RefIdEntry>({
    {"GOES"sv, "Geostationary Orbit Environment Satellite"sv},
    {"GPS\0"sv, "Global Position System"sv},
    {"GAL\0"sv, "Galileo Positioning System"sv},
    {"PPS\0"sv, "Generic pulse-per-second"sv},
    {"IRIG"sv, "Inter-Range Instrumentation Group"sv},
    {"WWVB"sv, "LF Radio WWVB Ft. Collins, CO 60 kHz"sv},
    {"DCF\0"sv, "LF Radio DCF77 Mainflingen, DE 77.5 kHz"sv},
    {"HBG\0"sv, "LF Radio HBG Prangins, HB 75 kHz"sv},
    {"MSF\0"sv, "LF Radio MSF Anthorn, UK 60 kHz"sv},
    {"JJY\0"sv, "LF Radio JJY Fukushima, JP 40 kHz, Saga, JP 60 kHz"sv},
    {"LORC"sv, "MF Radio LORAN C station, 100 kHz"sv},
    {"TDF\0"sv, "MF Radio Allouis, FR 162 kHz"sv},
    {"CHU\0"sv, "HF Radio CHU Ottawa, Ontario"sv},
    {"WWV\0"sv, "HF Radio WWV Ft. Collins, CO"sv},
    {"WWVH"sv, "HF Radio WWVH Kauai, HI"sv},
    {"NIST"sv, "Телефонный модем NIST"sv},
    {"ACTS"sv, "Телефонный модем NIST"sv},
    {"USNO"sv, "Телефонный модем USNO"sv},
    {"PTB\0"sv, "Европейский телефонный модем"sv},
    {"LOCL"sv, "некалиброванные локальные часы"sv},
    {"CESM"sv, "Калиброванные Цезиевые часы"sv},
    {"RBDM"sv, "Калиброванные Рубидиевые часы"sv},
    {"OMEG"sv, "OMEGA radionavigation system"sv},
    {"DCN\0"sv, "DCN routing protocol"sv},
    {"TSP\0"sv, "TSP time protocol"sv},
    {"DTS\0"sv, "Digital Time Service"sv},
    {"ATOM"sv, "Атомные часы (калиброванные)"sv},
    {"VLF\0"sv, "VLF radio (OMEGA,, etc.)"sv},
    {"1PPS"sv, "Внешний вход 1 PPS"sv},
    {"FREE"sv, "(Внутренние часы)"sv},
    {"INIT"sv, "(Инициализация)"sv},
    {"ROA\0"sv, "Real Observatorio de la Armada"sv},
    {"DFM\0"sv, "UTC(DFM)"sv},
    {"TSTR"sv,
     "ВНИИФТРИ - Главный метрологический центр Государственной службы времени и частоты РФ"sv},
    {"GLN\0"sv, "ГЛОНАСС"sv},
    {"\0\0\0\0"sv, "NULL"sv},
});
// clang-format on
}  // namespace ref_id_table
using ref_id_table::REF_ID_TABLE;

// A key written without its "sv" suffix ("BDS\0") stops at its zero byte,
// is three bytes long and would never match: no such key builds.
constexpr bool every_key_is_four_bytes(std::span<const RefIdEntry> table) {
    for (const RefIdEntry& entry : table)
        if (entry.key.size() != 4)
            return false;
    return true;
}
static_assert(every_key_is_four_bytes(REF_ID_TABLE), "each key of REF_ID_TABLE is four bytes");

// The description of an identifier that is no key of REF_ID_TABLE.
inline constexpr std::string_view UNKNOWN_REF_DESCRIPTION = "Неизвестно";
// The code of the uncalibrated local clock.
inline constexpr std::uint32_t LOCAL_CLOCK_CODE = 0x4C4F434C;  // "LOCL"

// A reference source by name and description, as the reports show it.
struct ReferenceSource {
    std::string name;
    std::string_view description;
};
// The one lookup of REF_ID_TABLE, by the identifier's word: the source of
// the key that its four bytes are, named by the key less its zero bytes
// ("GPS"), or nullopt.
std::optional<ReferenceSource> named_reference_source(std::uint32_t word);
// Its description, or UNKNOWN_REF_DESCRIPTION; never fails.
std::string_view ref_description_of(std::uint32_t word);

// The four bytes of a reference identifier, first byte first: the key that
// REF_ID_TABLE is searched with.
std::string ref_id_key(std::uint32_t word);
// An identifier as a dotted IPv4 address: C0 A8 01 01 gives 192.168.1.1.
std::string dotted_address(std::uint32_t word);

// A pseudo-address of ntpd's reference clocks, 127.127.t.u (t the clock's
// type, 1 the local clock), as servers name a local or reference clock:
// the dotted address, with LOCL's description for the local clock and
// UNKNOWN_REF_DESCRIPTION for the other types. nullopt for any other word.
std::optional<ReferenceSource> reference_clock(std::uint32_t word);

// NTP times in one era: the range of a time stamp's seconds word.
inline constexpr std::int64_t ERA_SECONDS = std::int64_t{1} << 32;
// The NTP time (seconds since 1900) around which a time stamp is decoded
// when no other is given: the start of era 1, 2036-02-07 06:28:16 UTC.
inline constexpr std::int64_t DEFAULT_NEAR = ERA_SECONDS;

// A time stamp as it stands on the wire.
struct WireTimestamp {
    std::uint32_t seconds = 0;   // NTP seconds modulo 2^32
    std::uint32_t fraction = 0;  // units of 2^-32 s
};
// The time stamp of a clock reading, Unix seconds and nanoseconds, without
// any rounding through a double: the fraction is the nanoseconds scaled to
// 2^-32 s and truncated. Throws std::out_of_range outside eras 0 and 1.
WireTimestamp wire_timestamp(std::int64_t unix_seconds, std::int64_t nanoseconds);
// Writes a time stamp at offset (REFERENCE_AT ... TRANSMIT_AT).
void put_wire_timestamp(std::span<std::uint8_t> out, std::size_t offset, WireTimestamp stamp);

// The fractional part of number, scaled by 2^precision and truncated toward
// zero: get_fraction(1.5, 16) == 32768.
std::int64_t get_fraction(double number, int precision);

// Reading fewer than 48 bytes; the record is left as it was.
class ShortPacketError : public std::runtime_error {
public:
    explicit ShortPacketError(std::size_t size);
};

class NTPPacket {
public:
    // A client request of protocol version 3 by default; transmit is a Unix
    // time value and is stored on the NTP scale.
    explicit NTPPacket(int version_number = REQUEST_VERSION, int mode = CLIENT_MODE,
                       double transmit = 0);

    // The 48 bytes of the record. Throws std::out_of_range when a field does
    // not fit its wire form (a time before 1900 or past NTP era 1, for one).
    std::array<std::uint8_t, NTP_PACKET_SIZE> pack() const;

    // Overwrites every field from the first 48 bytes of data and returns
    // the record; each time stamp is placed in the era nearest the NTP time
    // near (seconds since 1900). Throws ShortPacketError on fewer bytes.
    NTPPacket& unpack(std::span<const std::uint8_t> data, std::int64_t near = DEFAULT_NEAR);

    int leap_indicator = 0;
    std::string leap_description;
    int version_number;
    int mode;
    std::string mode_description;
    int stratum = 0;
    int pool = 0;  // the Poll byte: log2 of the poll interval in seconds
    int precision = 0;
    double root_delay = 0;
    double root_dispersion = 0;
    // The reference identifier in its two forms: the word that pack()
    // writes, and the text that unpack() makes of it (dotted address, or
    // for stratum 1 the source's code as UTF-8 with zero bytes removed,
    // except a reference clock's 127.127.t.u, which is no text).
    std::uint32_t ref_id_word = 0;
    std::string ref_id;
    std::string ref_description;
    double reference = 0;
    double originate = 0;
    double receive = 0;
    double transmit;

    // Which time stamps unpack() found set: all-zero on the wire means "not
    // set" (RFC 5905, section 7.3), whatever it decodes to.
    struct StampsSet {
        bool reference = false, originate = false, receive = false, transmit = false;
    };
    StampsSet is_set;
};
