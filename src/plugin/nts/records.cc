/*
 * Builds the client's request and turns the server's bytes into a usable response, a refusal or a
 * call for more bytes. The parser keeps nothing between calls: it is given everything received so
 * far and starts again at the first record, so after KeIncomplete the caller adds bytes and calls
 * again. Each pass goes from header to header, applies the size limits before it waits for a body,
 * and checks at End of Message that the required records came.
 */
#include "plugin/nts/records.h"

namespace {

// Reads without a bounds check: offset + 1 must lie inside in, which parse_ke_response makes sure
// of by testing sizes first. The bytes 0x80 0x04 give 0x8004.
std::uint16_t get_be16(std::span<const std::uint8_t> in, std::size_t offset) {
    return static_cast<std::uint16_t>(in[offset] << 8 | in[offset + 1]);
}

// Appends one record whose body is a list of 16-bit words. Type 4 with the word 15 becomes 80 04
// 00 02 00 0F: type with critical bit, body length 2, body.
void put_record(std::vector<std::uint8_t>& out, std::uint16_t type,
                std::span<const std::uint16_t> words) {
    auto put16 = [&](std::size_t value) {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    };
    put16(CRITICAL_BIT | type);
    // The length field counts bytes, not words; an empty list gives 0, as End of Message needs.
    put16(words.size() * 2);
    for (std::uint16_t word : words)
        put16(word);
}

std::string error_text(std::uint16_t code) {
    std::string text = "error record " + std::to_string(code);
    switch (code) {
    case UNRECOGNIZED_CRITICAL_RECORD_ERROR: return text + " (unrecognized critical record)";
    case BAD_REQUEST_ERROR: return text + " (bad request)";
    case INTERNAL_SERVER_ERROR: return text + " (internal server error)";
    // A code without a name here is still reported by its number.
    default: return text;
    }
}

// Whether text is a host name or an address as a server record may give
// one: printable ASCII without blanks.
bool printable_name(std::span<const std::uint8_t> body) {
    // An empty body passes this loop, so the caller has to test the length itself.
    for (std::uint8_t c : body)
        if (c <= 0x20 || c > 0x7E)
            return false;
    return true;
}

}  // namespace

// The message is always 16 bytes: two records of 6 bytes, each with one word, and the bare 4-byte
// header of End of Message, which has to come last.
std::vector<std::uint8_t> ke_request() {
    std::vector<std::uint8_t> out;
    const std::uint16_t protocol[] = {NTPV4_PROTOCOL_ID};
    const std::uint16_t aead[] = {AEAD_AES_SIV_CMAC_256};
    put_record(out, NEXT_PROTOCOL_RECORD, protocol);
    put_record(out, AEAD_ALGORITHM_RECORD, aead);
    put_record(out, END_OF_MESSAGE_RECORD, {});
    return out;
}

KeParse parse_ke_response(std::span<const std::uint8_t> bytes) {
    KeResponse response;
    bool protocol_seen = false;
    bool aead_seen = false;
    std::size_t records = 0;
    std::size_t at = 0;
    while (true) {
        // at never passes bytes.size(), since a record that ends beyond it returns below. Empty
        // input ends here too, as incomplete.
        if (at + RECORD_HEADER_SIZE > bytes.size())
            return KeIncomplete{};
        const std::uint16_t word = get_be16(bytes, at);
        const std::size_t length = get_be16(bytes, at + 2);
        const bool critical = (word & CRITICAL_BIT) != 0;
        const auto type = static_cast<std::uint16_t>(word & ~CRITICAL_BIT);
        const std::size_t end = at + RECORD_HEADER_SIZE + length;
        // Tested on the header alone, before the body has arrived, so the caller is not told to go
        // on reading an oversized record. As the first record, a body of 16380 bytes just fits (4
        // + 16380 = 16384) and one of 16381 is refused.
        if (end > MAX_KE_RESPONSE_SIZE)
            return KeFault{"a record of " + std::to_string(length) +
                           " bytes takes the response past " +
                           std::to_string(MAX_KE_RESPONSE_SIZE) + " bytes"};
        if (++records > MAX_KE_RECORDS)
            return KeFault{"more than " + std::to_string(MAX_KE_RECORDS) + " records"};
        // Comes after both limits, so that a response past them is refused and not reported as
        // incomplete. Below this line the whole body is present.
        if (end > bytes.size())
            return KeIncomplete{};
        const auto body = bytes.subspan(at + RECORD_HEADER_SIZE, length);
        const std::string name = "record type " + std::to_string(type);
        auto wrong_size = [&] {
            return KeFault{name + " with a body of " + std::to_string(length) + " bytes"};
        };
        // Moved on before the switch, so that End of Message can compare at with the end of the
        // input.
        at = end;
        switch (type) {
        case END_OF_MESSAGE_RECORD:
            if (length != 0)
                return wrong_size();
            if (at != bytes.size())
                return KeFault{"data after the end of message record"};
            // The records may come in any order, so whether one is missing can be told only here.
            if (!protocol_seen)
                return KeFault{"no next protocol record"};
            if (!aead_seen)
                return KeFault{"no AEAD algorithm record"};
            if (response.cookies.empty())
                return KeFault{"no cookie"};
            return response;
        case NEXT_PROTOCOL_RECORD:
            if (protocol_seen)
                return KeFault{"a second next protocol record"};
            protocol_seen = true;
            if (length == 0)
                return KeFault{"NTPv4 refused (an empty next protocol record)"};
            // The length is tested first, so get_be16 reads only a body that has its two bytes.
            if (length != 2 || get_be16(body, 0) != NTPV4_PROTOCOL_ID)
                return KeFault{"a next protocol record other than NTPv4 alone"};
            break;
        case ERROR_RECORD:
            if (length != 2)
                return wrong_size();
            // Ends the parse at once, whatever records follow or are still to come.
            return KeFault{error_text(get_be16(body, 0))};
        case WARNING_RECORD:
            if (length != 2)
                return wrong_size();
            // A warning is only noted; it does not make the response unusable.
            response.warnings.push_back(get_be16(body, 0));
            break;
        case AEAD_ALGORITHM_RECORD:
            if (aead_seen)
                return KeFault{"a second AEAD algorithm record"};
            aead_seen = true;
            if (length == 0)
                return KeFault{"AEAD algorithm " + std::to_string(AEAD_AES_SIV_CMAC_256) +
                               " refused"};
            if (length != 2 || get_be16(body, 0) != AEAD_AES_SIV_CMAC_256)
                return KeFault{"an AEAD algorithm other than the one offered (" +
                               std::to_string(AEAD_AES_SIV_CMAC_256) + ")"};
            response.aead = AEAD_AES_SIV_CMAC_256;
            break;
        case NEW_COOKIE_RECORD:
            if (length == 0)
                return wrong_size();
            // Cookies past the eighth are dropped without refusing the response, though they still
            // count towards the record and byte limits.
            if (response.cookies.size() < MAX_COOKIES)
                response.cookies.emplace_back(body.begin(), body.end());
            break;
        case NTPV4_SERVER_RECORD:
            if (length == 0 || length > MAX_SERVER_NAME_SIZE || !printable_name(body))
                return KeFault{"an NTPv4 server record that names no host"};
            response.server = std::string(body.begin(), body.end());
            break;
        case NTPV4_PORT_RECORD:
            if (length != 2)
                return wrong_size();
            // The field stays unset where no such record comes, which lets the caller fall back to
            // its own port.
            response.port = get_be16(body, 0);
            if (*response.port == 0)
                return KeFault{"an NTPv4 port record of port 0"};
            break;
        default:
            // RFC 8915, section 4: a record the client does not recognise
            // is ignored unless its critical bit is set.
            if (critical)
                return KeFault{"an unrecognized critical " + name};
            break;
        }
    }
}
