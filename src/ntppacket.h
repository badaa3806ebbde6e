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
// Time stamps are read and written in the two eras that RFC 4330 (section 3)
// assigns: a seconds word with its top bit set counts from 1900 (era 0,
// 1968 to 2036), one with that bit clear from 2036-02-07 06:28:16 UTC
// (era 1, to 2104); the all-zero time stamp means "not set" and decodes to
// 1900-01-01 00:00:00 UTC.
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

// Where the four time stamps stand in the header, and their size.
inline constexpr std::size_t REFERENCE_AT = 16;
inline constexpr std::size_t ORIGIN_AT = 24;
inline constexpr std::size_t RECEIVE_AT = 32;
inline constexpr std::size_t TRANSMIT_AT = 40;
inline constexpr std::size_t TIMESTAMP_SIZE = 8;

// Seconds from 1900-01-01 to 1970-01-01 UTC: 25567 days.
inline constexpr std::int64_t NTP_DELTA = 25567LL * 24 * 3600;

// Leap indicator (0 to 3) to its text.
extern const std::array<std::string_view, 4> LEAP_TABLE;
// Association mode (0 to 7) to its text.
extern const std::array<std::string_view, 8> MODE_TABLE;

struct RefIdEntry {
    std::string_view key;  // exactly four bytes; short codes end in '\0'
    std::string_view description;
};
// Reference identifier of a stratum-1 server to its reference source.
extern const std::array<RefIdEntry, 36> REF_ID_TABLE;
// The description of an identifier that is no key of REF_ID_TABLE.
inline constexpr std::string_view UNKNOWN_REF_DESCRIPTION = "Неизвестно";

class NTPPacket;

// Looks up a four-byte key; never fails.
std::string_view ref_description_of(std::string_view key);

// The kiss code of a reply of stratum 0 (RFC 5905, section 7.4): its
// reference identifier when all four bytes are printable ASCII (0x21 to
// 0x7E), such as "RATE" or "INIT"; nullopt otherwise.
std::optional<std::string> kiss_code(const NTPPacket& packet);

// A reference source that a reply of stratum 2 to 15 names where an
// upstream server's address belongs: a key of REF_ID_TABLE other than the
// all-zero one (LOCL, GPS, ...), as some servers send for a local or
// reference clock, or a pseudo-address of ntpd's reference clocks,
// 127.127.t.u (t the clock's type, 1 the local clock). name is the key
// without its zero bytes, or the dotted address; description is the key's
// row, LOCL's for the local clock, and UNKNOWN_REF_DESCRIPTION for the
// other clock types. nullopt for any other identifier.
struct ReferenceSource {
    std::string name;
    std::string_view description;
};
std::optional<ReferenceSource> reference_source(const NTPPacket& packet);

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
    explicit NTPPacket(int version_number = 3, int mode = 3, double transmit = 0);

    // The 48 bytes of the record. Throws std::out_of_range when a field does
    // not fit its wire form (a time before 1900 or past NTP era 1, for one).
    std::array<std::uint8_t, NTP_PACKET_SIZE> pack() const;

    // Overwrites every field from the first 48 bytes of data and returns
    // the record. Throws ShortPacketError on fewer bytes.
    NTPPacket& unpack(std::span<const std::uint8_t> data);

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
    // for stratum 1 the source's code as UTF-8 with zero bytes removed).
    std::uint32_t ref_id_word = 0;
    std::string ref_id;
    std::string ref_description;
    double reference = 0;
    double originate = 0;
    double receive = 0;
    double transmit;
};
