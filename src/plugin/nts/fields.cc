/*
 * Builds the bytes of an NTS request and takes apart those of a reply. Both rest on one framing, a
 * big-endian type and length before a body: put_field writes it, and parse_extension_fields reads
 * it from the datagram and again from the decrypted plaintext. The authenticator covers exactly
 * the bytes before it, so the order in which fields are appended or scanned matters. Parsed fields
 * are views and must not outlive the bytes they were read from.
 */
#include "plugin/nts/fields.h"

#include <algorithm>

#include "core/ntppacket.h"

namespace {

// Does no range check: the caller makes sure that offset + 1 lies within in. Bytes 0x01 0x04 read
// as 0x0104.
std::uint16_t get_be16(std::span<const std::uint8_t> in, std::size_t offset) {
    return static_cast<std::uint16_t>(in[offset] << 8 | in[offset + 1]);
}

void put_be16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Rounds up to a multiple of four: 5 gives 8 / 4 * 4 = 8, while 0 and 8 stay as they are.
std::size_t padded(std::size_t size) {
    return (size + 3) / 4 * 4;
}

// A field of type whose body is body, zero-padded to a multiple of four.
void put_field(std::vector<std::uint8_t>& out, std::uint16_t type,
               std::span<const std::uint8_t> body) {
    put_be16(out, type);
    // The length counts header and padding: a body of 32 bytes gives 36, one of 5 gives 12. The
    // unpadded size is not recorded, so a reader gets the zeros as part of the body.
    put_be16(out, FIELD_HEADER_SIZE + padded(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    out.resize(out.size() + padded(body.size()) - body.size(), 0);
}

// RFC 8915, section 5.6: the authenticator's body, nonce and ciphertext
// each with its length before both and each zero-padded.
std::vector<std::uint8_t> authenticator_body(std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> ciphertext) {
    std::vector<std::uint8_t> body;
    put_be16(body, nonce.size());
    put_be16(body, ciphertext.size());
    body.insert(body.end(), nonce.begin(), nonce.end());
    // The target size counts from the start of body, so it includes the two lengths. The
    // ciphertext's own padding is left to put_field: all before it is a multiple of four, so
    // padding the whole body pads it too.
    body.resize(FIELD_HEADER_SIZE + padded(nonce.size()), 0);
    body.insert(body.end(), ciphertext.begin(), ciphertext.end());
    return body;
}

struct Sealed {
    std::span<const std::uint8_t> nonce, ciphertext;
};
// The nonce and ciphertext of an authenticator's body, where both fit in
// it: a nonce of at least a byte (AES-SIV takes none shorter) and a
// ciphertext of at least the synthetic IV.
std::optional<Sealed> sealed_in(std::span<const std::uint8_t> body) {
    if (body.size() < FIELD_HEADER_SIZE)
        return std::nullopt;
    std::size_t nonce_size = get_be16(body, 0);
    std::size_t ciphertext_size = get_be16(body, 2);
    std::size_t ciphertext_at = FIELD_HEADER_SIZE + padded(nonce_size);
    // Once the ciphertext fits, the nonce before it does too. With a nonce of 16 and a ciphertext
    // of 16, the ciphertext starts at 20 and the body needs 36 bytes.
    if (nonce_size == 0 || ciphertext_size < SIV_TAG_SIZE ||
        ciphertext_at + ciphertext_size > body.size())
        return std::nullopt;
    return Sealed{body.subspan(FIELD_HEADER_SIZE, nonce_size),
                  body.subspan(ciphertext_at, ciphertext_size)};
}

}  // namespace

std::variant<std::vector<ExtensionField>, FieldsFault> parse_extension_fields(
    std::span<const std::uint8_t> bytes, std::size_t start) {
    std::vector<ExtensionField> fields;
    std::size_t at = start;
    // With start at the end of bytes the loop does not run, and the result is an empty list, not a
    // fault.
    while (at < bytes.size()) {
        if (bytes.size() - at < FIELD_HEADER_SIZE)
            return FieldsFault{std::to_string(bytes.size() - at) +
                               " bytes after the last extension field"};
        std::uint16_t type = get_be16(bytes, at);
        std::size_t length = get_be16(bytes, at + 2);
        // The minimum also keeps the loop moving: a length of 0 would leave at where it is for
        // ever.
        if (length < FIELD_HEADER_SIZE || length % 4 != 0)
            return FieldsFault{"an extension field of length " + std::to_string(length)};
        if (length > bytes.size() - at)
            return FieldsFault{"an extension field of length " + std::to_string(length) +
                               " past the end of the datagram"};
        fields.push_back(
            {type, at, bytes.subspan(at + FIELD_HEADER_SIZE, length - FIELD_HEADER_SIZE)});
        at += length;
    }
    return fields;
}

std::vector<std::uint8_t> nts_request(std::span<const std::uint8_t> header,
                                      std::span<const std::uint8_t> unique_identifier,
                                      std::span<const std::uint8_t> cookie,
                                      std::span<const std::uint8_t> nonce, Aead& c2s) {
    std::vector<std::uint8_t> out(header.begin(), header.end());
    put_field(out, UNIQUE_IDENTIFIER_FIELD, unique_identifier);
    put_field(out, NTS_COOKIE_FIELD, cookie);
    // Sealing has to come before the authenticator is appended, since out as it stands here is the
    // associated data. The plaintext is empty, so the ciphertext is the synthetic IV alone.
    std::vector<std::uint8_t> ciphertext = c2s.seal(nonce, out, {});
    put_field(out, NTS_AUTHENTICATOR_FIELD, authenticator_body(nonce, ciphertext));
    return out;
}

// Each early return leaves authenticated false and sets fault. echoes_identifier may already be
// true by then, which is how nts_exchange can recognise a NAK.
NtsReplyFields read_nts_reply(std::span<const std::uint8_t> datagram,
                              std::span<const std::uint8_t> unique_identifier, Aead& s2c) {
    NtsReplyFields result;
    if (datagram.size() < NTP_PACKET_SIZE) {
        result.fault = "shorter than the header";
        return result;
    }
    // The whole run is parsed first, so a malformed field rejects the datagram even where it
    // follows the authenticator.
    auto parsed = parse_extension_fields(datagram, NTP_PACKET_SIZE);
    if (const auto* fault = std::get_if<FieldsFault>(&parsed)) {
        result.fault = fault->text;
        return result;
    }
    const auto& fields = std::get<std::vector<ExtensionField>>(parsed);
    auto same = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    const ExtensionField* authenticator = nullptr;
    for (const ExtensionField& field : fields) {
        if (field.type == UNIQUE_IDENTIFIER_FIELD && same(field.body, unique_identifier))
            result.echoes_identifier = true;
        if (field.type == NTS_AUTHENTICATOR_FIELD) {
            authenticator = &field;
            // Stopping here keeps an identifier placed after the authenticator, which it does not
            // cover, from counting as an echo.
            break;
        }
    }
    if (!result.echoes_identifier) {
        result.fault = "no Unique Identifier of the request before its authenticator";
        return result;
    }
    if (authenticator == nullptr) {
        result.fault = "no NTS authenticator";
        return result;
    }
    auto sealed = sealed_in(authenticator->body);
    if (!sealed) {
        result.fault = "an NTS authenticator whose lengths do not fit it";
        return result;
    }
    // The authenticator's offset is the length of what it covers. With only a 36-byte identifier
    // field before it, that is the first 48 + 36 = 84 bytes.
    auto plaintext =
        s2c.open(sealed->nonce, datagram.first(authenticator->offset), sealed->ciphertext);
    if (!plaintext) {
        result.fault = "an NTS authenticator that does not verify";
        return result;
    }
    auto inner = parse_extension_fields(*plaintext, 0);
    if (const auto* fault = std::get_if<FieldsFault>(&inner)) {
        result.fault = "encrypted fields: " + fault->text;
        return result;
    }
    // Set only after the inner fields have parsed, so a reply that verifies but holds malformed
    // plaintext still counts as unauthenticated. The cookies are copied out below because inner
    // only points into plaintext, which ends with this function.
    result.authenticated = true;
    for (const ExtensionField& field : std::get<std::vector<ExtensionField>>(inner))
        if (field.type == NTS_COOKIE_FIELD && !field.body.empty() &&
            result.cookies.size() < MAX_NTS_COOKIES_KEPT)
            result.cookies.emplace_back(field.body.begin(), field.body.end());
    return result;
}
