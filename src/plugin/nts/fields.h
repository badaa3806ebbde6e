// NTP over NTS (RFC 8915, section 5): the extension fields (RFC 7822) of
// the client's request and of the server's reply. Pure functions of bytes
// and of the AEAD that they are given (siv.h's in a run).
//
// An extension field is a 16-bit field type, a 16-bit length of the whole
// field (its four header bytes included, a multiple of four) and the body;
// the fields follow the 48-byte header one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// RFC 8915, section 7.5: the field types.
inline constexpr std::uint16_t UNIQUE_IDENTIFIER_FIELD = 0x0104;
inline constexpr std::uint16_t NTS_COOKIE_FIELD = 0x0204;
inline constexpr std::uint16_t NTS_COOKIE_PLACEHOLDER_FIELD = 0x0304;
inline constexpr std::uint16_t NTS_AUTHENTICATOR_FIELD = 0x0404;

inline constexpr std::size_t FIELD_HEADER_SIZE = 4;
// RFC 8915, section 5.3: the Unique Identifier holds at least 32 random
// bytes; the client sends 32.
inline constexpr std::size_t UNIQUE_IDENTIFIER_SIZE = 32;
// RFC 8915, section 5.6: the nonce of the authenticator. The client sends
// 16 bytes, the size of AES-SIV's synthetic IV, and takes no shorter one.
inline constexpr std::size_t NTS_NONCE_SIZE = 16;
// RFC 5297: AES-SIV's ciphertext is its 16-byte synthetic IV and then the
// encrypted plaintext.
inline constexpr std::size_t SIV_TAG_SIZE = 16;
// The most cookies kept from a reply's encrypted fields.
inline constexpr std::size_t MAX_NTS_COOKIES_KEPT = 8;
// The largest datagram read as a reply: the header and fields holding
// eight cookies with room to spare.
inline constexpr std::size_t MAX_NTS_DATAGRAM_SIZE = 4096;

// One extension field, where it starts in the datagram and its body.
struct ExtensionField {
    std::uint16_t type = 0;
    std::size_t offset = 0;
    std::span<const std::uint8_t> body;
};
// A run of fields that cannot be read, and why.
struct FieldsFault {
    std::string text;
};

// The fields of bytes from start on, to its end: each with a length of at
// least its header, a multiple of four, within what is left. Fields of
// types the client does not know are returned as any other.
std::variant<std::vector<ExtensionField>, FieldsFault> parse_extension_fields(
    std::span<const std::uint8_t> bytes, std::size_t start);

// The AEAD of one direction's key.
class Aead {
public:
    virtual ~Aead() = default;
    // The ciphertext (its synthetic IV first) of plaintext under nonce, with
    // associated_data authenticated.
    virtual std::vector<std::uint8_t> seal(std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> associated_data,
                                           std::span<const std::uint8_t> plaintext) = 0;
    // The plaintext, or nullopt where ciphertext and associated_data do not
    // verify under nonce.
    virtual std::optional<std::vector<std::uint8_t>> open(
        std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> associated_data,
        std::span<const std::uint8_t> ciphertext) = 0;
};

// The request: header (48 bytes, its transmit time stamp set), then the
// Unique Identifier, the NTS Cookie and the NTS Authenticator, whose
// ciphertext seals an empty plaintext under nonce with everything before
// it as associated data (RFC 8915, section 5.6).
std::vector<std::uint8_t> nts_request(std::span<const std::uint8_t> header,
                                      std::span<const std::uint8_t> unique_identifier,
                                      std::span<const std::uint8_t> cookie,
                                      std::span<const std::uint8_t> nonce, Aead& c2s);

// What the fields of a reply say, after its header.
struct NtsReplyFields {
    // Whether a Unique Identifier field holds the request's own.
    bool echoes_identifier = false;
    // Whether an authenticator that covers that identifier verifies; its
    // plaintext's cookies when it does.
    bool authenticated = false;
    std::vector<std::vector<std::uint8_t>> cookies;
    // Why the reply is not authenticated, for the line ("no NTS
    // authenticator", "the authenticator does not verify").
    std::string fault;
};
// RFC 8915, section 5.7: a reply is authenticated when it echoes the
// request's Unique Identifier before an NTS Authenticator that verifies
// with the server-to-client key; fields after the authenticator are not
// covered and are ignored, and the cookies are the NTS Cookie fields of
// its plaintext.
NtsReplyFields read_nts_reply(std::span<const std::uint8_t> datagram,
                              std::span<const std::uint8_t> unique_identifier, Aead& s2c);
