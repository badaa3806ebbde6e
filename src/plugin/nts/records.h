// The records of NTS Key Establishment (RFC 8915, section 4): the client's
// request, and the server's response read whole. Pure functions of bytes;
// the TLS session that carries them is ke.h's.
//
// A record is a 16-bit word (the critical bit, then the record type), a
// 16-bit body length and the body, all big-endian; a message ends with
// the End of Message record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// RFC 8915, section 4: the high bit of a record's first word.
inline constexpr std::uint16_t CRITICAL_BIT = 0x8000;
// RFC 8915, section 7.6: the record types.
inline constexpr std::uint16_t END_OF_MESSAGE_RECORD = 0;
inline constexpr std::uint16_t NEXT_PROTOCOL_RECORD = 1;
inline constexpr std::uint16_t ERROR_RECORD = 2;
inline constexpr std::uint16_t WARNING_RECORD = 3;
inline constexpr std::uint16_t AEAD_ALGORITHM_RECORD = 4;
inline constexpr std::uint16_t NEW_COOKIE_RECORD = 5;
inline constexpr std::uint16_t NTPV4_SERVER_RECORD = 6;
inline constexpr std::uint16_t NTPV4_PORT_RECORD = 7;
// RFC 8915, section 7.7: the protocol id of NTPv4.
inline constexpr std::uint16_t NTPV4_PROTOCOL_ID = 0;
// RFC 5116 and the IANA AEAD registry: AEAD_AES_SIV_CMAC_256, RFC 8915's
// mandatory algorithm, with 256-bit keys (two AES-128 keys).
inline constexpr std::uint16_t AEAD_AES_SIV_CMAC_256 = 15;
inline constexpr std::size_t AEAD_AES_SIV_CMAC_256_KEY_SIZE = 32;
// RFC 8915, section 4.1.3: the error codes.
inline constexpr std::uint16_t UNRECOGNIZED_CRITICAL_RECORD_ERROR = 0;
inline constexpr std::uint16_t BAD_REQUEST_ERROR = 1;
inline constexpr std::uint16_t INTERNAL_SERVER_ERROR = 2;

inline constexpr std::size_t RECORD_HEADER_SIZE = 4;
// The most a response may hold, in bytes and in records: eight cookies of
// a few hundred bytes each with the other records come to well under it,
// and a server that sends more, or one record longer than this, is
// refused as soon as its header says so.
inline constexpr std::size_t MAX_KE_RESPONSE_SIZE = 16384;
inline constexpr std::size_t MAX_KE_RECORDS = 256;
// RFC 8915, section 4: a server sends eight cookies; more are not kept.
inline constexpr std::size_t MAX_COOKIES = 8;
// The longest host name or address an NTPv4 Server Negotiation record
// may name (RFC 1035's longest name).
inline constexpr std::size_t MAX_SERVER_NAME_SIZE = 255;

// The client's request: NTS Next Protocol Negotiation (NTPv4), AEAD
// Algorithm Negotiation (AEAD_AES_SIV_CMAC_256), End of Message, each
// with its critical bit set.
std::vector<std::uint8_t> ke_request();

// What a complete response negotiated.
struct KeResponse {
    std::uint16_t aead = 0;
    std::vector<std::vector<std::uint8_t>> cookies;  // at most MAX_COOKIES
    std::optional<std::string> server;               // NTPv4 Server Negotiation
    std::optional<std::uint16_t> port;               // NTPv4 Port Negotiation
    std::vector<std::uint16_t> warnings;             // their codes
};
// The bytes so far end inside a record, or before End of Message.
struct KeIncomplete {};
// A response that cannot be used, and why ("error record 1 (bad request)").
struct KeFault {
    std::string text;
};
using KeParse = std::variant<KeIncomplete, KeResponse, KeFault>;

// The response as read so far, start to end: complete, incomplete (read
// more), or refused. A response is refused as soon as what has come says
// so: an error record, a record the client does not know with its
// critical bit set, a record of the wrong size, one past
// MAX_KE_RESPONSE_SIZE or MAX_KE_RECORDS, bytes after End of Message; at
// its end, a missing or refused protocol or AEAD algorithm, or no cookie.
KeParse parse_ke_response(std::span<const std::uint8_t> bytes);
