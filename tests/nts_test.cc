// NTS's wire in process: the key exchange's records, the extension
// fields, AES-SIV through GnuTLS, and which reply is authenticated.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/nts/fields.h"
#include "plugin/nts/records.h"
#include "plugin/nts/siv.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each pair of digits becomes one byte, so "8001" gives 0x80, 0x01. A last digit without a partner
// is dropped in silence, and text that std::stoi cannot read as a number throws.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Joins the parts in the order given. An empty part adds nothing, which lets a caller pass a body
// or a field list that may be empty.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A record laid out by hand: type word, length, body.
Bytes record(std::uint16_t word, const Bytes& body) {
    Bytes out(4 + body.size());
    out[0] = static_cast<std::uint8_t>(word >> 8);
    out[1] = static_cast<std::uint8_t>(word & 0xFF);
    // The length is big-endian and counts the body alone, unlike the extension fields built by
    // field() below, whose length includes their own four bytes. A body over 65535 bytes would
    // have its length cut to 16 bits.
    out[2] = static_cast<std::uint8_t>(body.size() >> 8);
    out[3] = static_cast<std::uint8_t>(body.size() & 0xFF);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// The top bit of the word marks a record as critical and the rest is its type: 0x8001 is type 1,
// critical, while COOKIE's 0x0005 is type 5 without the bit.
const Bytes PROTOCOL = record(0x8001, {0, 0});
const Bytes AEAD = record(0x8004, {0, 15});
const Bytes COOKIE = record(0x0005, {1, 2, 3, 4});
const Bytes END = record(0x8000, {});

}  // namespace

// The expected bytes are three records: 8001 0002 0000, then 8004 0002 000f (algorithm 15), then
// 8000 0000, which has no body.
TEST(NtsRecords, TheRequestIsNtpv4AesSivAndEnd) {
    EXPECT_EQ(ke_request(), hex("80010002000080040002000f80000000"));
}

TEST(NtsRecords, OneTableOfResponses) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::string fault;  // empty: complete; "incomplete"
        // Compared just where fault is empty, so the failing rows leave it out.
        std::size_t cookies = 0;
    };
    // The second record's header announces 65535 bytes and none follow. The parser must refuse on
    // the announced length; answering "incomplete" would have a caller wait for the rest.
    const Bytes huge = cat({PROTOCOL, {0x00, 0x05, 0xFF, 0xFF}});
    Bytes endless;
    // 300 records of 6 bytes make 1800 bytes, well under the 16384-byte limit, so it is the limit
    // on the number of records that ends this one. It wins even though no end record has come.
    for (int i = 0; i < 300; ++i)
        endless = cat({endless, record(0x0003, {0, 1})});
    // Most rows are the good response with one thing changed. Type 0x4000 appears twice: as 0x4000
    // it is ignored, as 0xC000 (the same type with the critical bit) it is a fault that names
    // 16384. The second row is read again by its index after the loop, so new rows belong below
    // it.
    const std::vector<Case> cases = {
        {"good", cat({PROTOCOL, AEAD, COOKIE, COOKIE, END}), "", 2},
        {"server and port",
         cat({PROTOCOL, AEAD, record(0x8006, {'h', 'o'}), record(0x8007, {0, 123}), COOKIE, END}),
         "", 1},
        {"unknown non-critical ignored", cat({PROTOCOL, AEAD, record(0x4000, {9}), COOKIE, END}),
         "", 1},
        {"nine cookies keep eight",
         cat({PROTOCOL, AEAD, COOKIE, COOKIE, COOKIE, COOKIE, COOKIE, COOKIE, COOKIE, COOKIE,
              COOKIE, END}),
         "", 8},
        {"empty", {}, "incomplete"},
        {"truncated record", cat({PROTOCOL, AEAD, {0x00, 0x05, 0x00, 0x08, 1}}), "incomplete"},
        {"no end yet", cat({PROTOCOL, AEAD, COOKIE}), "incomplete"},
        {"record of 65535", huge, "a record of 65535 bytes takes the response past 16384 bytes"},
        {"endless records", endless, "more than 256 records"},
        {"unknown critical", cat({PROTOCOL, AEAD, record(0xC000, {}), COOKIE, END}),
         "an unrecognized critical record type 16384"},
        {"error record", cat({record(0x8002, {0, 1}), END}), "error record 1 (bad request)"},
        {"AEAD refused", cat({PROTOCOL, record(0x8004, {}), COOKIE, END}),
         "AEAD algorithm 15 refused"},
        {"another AEAD", cat({PROTOCOL, record(0x8004, {0, 30}), COOKIE, END}),
         "an AEAD algorithm other than the one offered (15)"},
        {"NTPv4 refused", cat({record(0x8001, {}), AEAD, COOKIE, END}),
         "NTPv4 refused (an empty next protocol record)"},
        {"no cookie", cat({PROTOCOL, AEAD, END}), "no cookie"},
        {"no protocol", cat({AEAD, COOKIE, END}), "no next protocol record"},
        {"no AEAD", cat({PROTOCOL, COOKIE, END}), "no AEAD algorithm record"},
        {"port of three bytes", cat({PROTOCOL, AEAD, record(0x0007, {0, 1, 2}), COOKIE, END}),
         "record type 7 with a body of 3 bytes"},
        {"port 0", cat({PROTOCOL, AEAD, record(0x8007, {0, 0}), COOKIE, END}),
         "an NTPv4 port record of port 0"},
        {"bytes after the end", cat({PROTOCOL, AEAD, COOKIE, END, {0}}),
         "data after the end of message record"},
        {"end with a body", cat({PROTOCOL, AEAD, COOKIE, record(0x8000, {0, 0})}),
         "record type 0 with a body of 2 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeParse parsed = parse_ke_response(c.bytes);
        // A parse has three outcomes, each its own alternative of the variant. The ASSERTs guard
        // the std::get calls, which would throw on the wrong alternative; a failed one ends the
        // whole test, so later rows do not run.
        if (c.fault.empty()) {
            ASSERT_TRUE(std::holds_alternative<KeResponse>(parsed));
            EXPECT_EQ(std::get<KeResponse>(parsed).cookies.size(), c.cookies);
            EXPECT_EQ(std::get<KeResponse>(parsed).aead, 15);
        } else if (c.fault == "incomplete") {
            EXPECT_TRUE(std::holds_alternative<KeIncomplete>(parsed));
        } else {
            ASSERT_TRUE(std::holds_alternative<KeFault>(parsed));
            EXPECT_EQ(std::get<KeFault>(parsed).text, c.fault);
        }
    }
    // Row 1 is "server and port": its port body {0, 123} is read big-endian, 0 * 256 + 123.
    auto negotiated = std::get<KeResponse>(parse_ke_response(cases[1].bytes));
    EXPECT_EQ(negotiated.server, "ho");
    EXPECT_EQ(negotiated.port, 123);
}

TEST(NtsFields, OneTableOfFields) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::string fault;  // empty: read, with types
        std::vector<std::uint16_t> types;
    };
    // The fields start right after these 48 bytes, and 48 is the offset handed to the parser
    // below. The header's content plays no part in the expected results.
    const Bytes header(48, 0);
    // A field's length counts its own four-byte header: 0104 0008 has four bytes of body, and 7777
    // 0004 has none and is still valid. The "length 6" row has all six bytes present, so its fault
    // is the alignment alone; "overlong" claims 0x0010 = 16 bytes where 8 remain.
    const std::vector<Case> cases = {
        {"none", header, "", {}},
        {"good, an unknown type kept",
         cat({header, hex("01040008aabbccdd"), hex("77770004")}),
         "",
         {0x0104, 0x7777}},
        {"short: two bytes left",
         cat({header, hex("0104")}),
         "2 bytes after the last extension field",
         {}},
        {"length below the header",
         cat({header, hex("01040002")}),
         "an extension field of length 2",
         {}},
        {"length not a multiple of four",
         cat({header, hex("01040006aabb")}),
         "an extension field of length 6",
         {}},
        {"overlong",
         cat({header, hex("01040010aabbccdd")}),
         "an extension field of length 16 past the end of the datagram",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_extension_fields(c.bytes, 48);
        if (!c.fault.empty()) {
            ASSERT_TRUE(std::holds_alternative<FieldsFault>(parsed));
            EXPECT_EQ(std::get<FieldsFault>(parsed).text, c.fault);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<std::vector<ExtensionField>>(parsed));
        // Comparing the list of types checks the number and order of the fields, not their bodies.
        std::vector<std::uint16_t> types;
        for (const ExtensionField& field : std::get<std::vector<ExtensionField>>(parsed))
            types.push_back(field.type);
        EXPECT_EQ(types, c.types);
    }
}

// RFC 5297, Appendix A.2's key, first associated data, nonce and
// plaintext. GnuTLS's AES-SIV takes one associated data and the nonce
// (Nettle asserts on an empty nonce, so A.1 cannot go through it); the
// output is that of OpenSSL's AES-SIV over the same two components, which
// gives A.1's and A.2's outputs exactly.
TEST(Siv, Rfc5297KeyAndDataThroughGnuTls) {
    const Bytes key = hex("7f7e7d7c7b7a79787776757473727170404142434445464748494a4b4c4d4e4f");
    const Bytes ad =
        hex("00112233445566778899aabbccddeeffdeaddadadeaddadaffeeddccbbaa99887766554433221100");
    const Bytes nonce = hex("09f911029d74e35bd84156c5635688c0");
    const Bytes plaintext =
        hex("7468697320697320736f6d6520706c61696e7465787420746f20656e6372797074207573696e6720534956"
            "2d414553");
    // 63 bytes: the 16-byte synthetic IV comes first, then a ciphertext as long as the 47-byte
    // plaintext.
    const Bytes expected =
        hex("85825e22e90cf2ddda2c548dc7c1b6310dcdaca0cebf9dc6cb90583f5bf1506e02cd48832b00e4e598b2b2"
            "2a53e6"
            "199d4df0c1666a35a0433b250dc134d776");
    AesSiv siv(key);
    EXPECT_EQ(siv.seal(nonce, ad, plaintext), expected);
    EXPECT_EQ(siv.open(nonce, ad, expected), plaintext);
    Bytes tampered = expected;
    // Flips one bit of the ciphertext and leaves the IV at the front alone. The IV recomputed from
    // what decrypts no longer matches, so open gives no plaintext at all.
    tampered.back() ^= 1;
    EXPECT_EQ(siv.open(nonce, ad, tampered), std::nullopt);
    // An NTS request seals nothing: the synthetic IV alone, which opens.
    Bytes empty = siv.seal(nonce, ad, {});
    EXPECT_EQ(empty.size(), 16u);
    // An empty plaintext is a success and differs from std::nullopt, the failure; a caller must
    // test for the optional's value, not for emptiness.
    EXPECT_EQ(siv.open(nonce, ad, empty), Bytes{});
    // A server's empty nonce is refused, not handed to Nettle's assertion.
    EXPECT_EQ(siv.open({}, ad, expected), std::nullopt);
}

namespace {

// Lays out type, length and body, with the body zero-padded to a multiple of four and the length
// taken after padding: a body of 5 bytes becomes 8, and the length says 12.
Bytes field(std::uint16_t type, const Bytes& body) {
    Bytes padded = body;
    padded.resize((body.size() + 3) / 4 * 4, 0);
    return cat({{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type & 0xFF),
                 static_cast<std::uint8_t>((padded.size() + 4) >> 8),
                 static_cast<std::uint8_t>((padded.size() + 4) & 0xFF)},
                padded});
}

// A server's reply laid out by hand: header, fields before the
// authenticator, the authenticator sealing plaintext under key.
Bytes reply(const Bytes& before, const Bytes& plaintext, AesSiv& key,
            std::uint16_t nonce_size = 16) {
    // The header and the fields before the authenticator are the associated data: sent in the
    // clear, but any change to them makes the seal fail to open.
    Bytes covered = cat({Bytes(48, 0x24), before});
    Bytes nonce(nonce_size, 0x5A);
    // Sealing needs a nonce that is not empty, so for nonce_size 0 a one-byte one is used here,
    // while the datagram still carries none and says 0.
    Bytes sealed = key.seal(nonce.empty() ? Bytes{1} : nonce, covered, plaintext);
    // The nonce's length, then the ciphertext's, two bytes each. The high bytes are fixed at 0, so
    // the sealed data must stay under 256 bytes; two cookies give 2 * 28 + 16 = 72.
    Bytes body = cat(
        {{0, static_cast<std::uint8_t>(nonce_size), 0, static_cast<std::uint8_t>(sealed.size())},
         nonce,
         sealed});
    return cat({covered, field(0x0404, body)});
}

}  // namespace

TEST(NtsReply, OnlyAVerifiedEchoIsAuthenticated) {
    AesSiv s2c(Bytes(32, 0x11));
    AesSiv other(Bytes(32, 0x22));
    const Bytes uid(32, 0xA5);
    const Bytes uid_field = field(0x0104, uid);
    // These fields go in as the plaintext, so the reader can count them only after the
    // authenticator opens.
    const Bytes cookies = cat({field(0x0204, Bytes(24, 0xC0)), field(0x0204, Bytes(24, 0xC1))});
    struct Case {
        std::string name;
        Bytes datagram;
        bool echoes, authenticated;
        std::size_t cookies;
        std::string fault;
    };
    // Changed after sealing, in the header. The identifier field is intact, so it still echoes,
    // but the associated data no longer matches.
    Bytes tampered = reply(uid_field, cookies, s2c);
    tampered[1] ^= 1;
    // This authenticator is genuine under s2c but covers the header alone. The identifier added
    // behind it is not protected by the seal and must not count as an echo.
    Bytes after = reply({}, cookies, s2c);
    after = cat({after, uid_field});
    // Echo and authentication are separate answers: a wrong key or a missing authenticator leaves
    // the echo true. A field list that cannot be parsed gives neither, even with a matching
    // identifier ahead of the bad field.
    const std::vector<Case> cases = {
        {"good", reply(uid_field, cookies, s2c), true, true, 2, ""},
        {"no cookie", reply(uid_field, {}, s2c), true, true, 0, ""},
        {"another key", reply(uid_field, cookies, other), true, false, 0,
         "an NTS authenticator that does not verify"},
        {"a header byte changed", tampered, true, false, 0,
         "an NTS authenticator that does not verify"},
        {"another identifier", reply(field(0x0104, Bytes(32, 0x5A)), cookies, s2c), false, false, 0,
         "no Unique Identifier of the request before its authenticator"},
        {"identifier after the authenticator", after, false, false, 0,
         "no Unique Identifier of the request before its authenticator"},
        {"a NAK: identifier, no authenticator", cat({Bytes(48, 0), uid_field}), true, false, 0,
         "no NTS authenticator"},
        {"empty nonce", reply(uid_field, cookies, s2c, 0), true, false, 0,
         "an NTS authenticator whose lengths do not fit it"},
        {"lying field length", cat({Bytes(48, 0), uid_field, hex("04040100")}), false, false, 0,
         "an extension field of length 256 past the end of the datagram"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NtsReplyFields read = read_nts_reply(c.datagram, uid, s2c);
        EXPECT_EQ(read.echoes_identifier, c.echoes);
        EXPECT_EQ(read.authenticated, c.authenticated);
        EXPECT_EQ(read.cookies.size(), c.cookies);
        EXPECT_EQ(read.fault, c.fault);
    }
}

TEST(NtsRequest, AuthenticatorCoversHeaderIdentifierAndCookie) {
    AesSiv c2s(Bytes(32, 0x33));
    // The identifier and the cookie are multiples of four bytes long, so their fields need no
    // padding and covered is 48 + 36 + 104 = 188 bytes.
    const Bytes header(48, 0x23), uid(32, 0xA5), cookie(100, 0xC0), nonce(16, 0x5A);
    const Bytes request = nts_request(header, uid, cookie, nonce, c2s);
    const Bytes covered = cat({header, field(0x0104, uid), field(0x0204, cookie)});
    // The 40 bytes are the field's header (4), the two lengths (4), the nonce (16) and the
    // synthetic IV (16). An ASSERT, because the iterator arithmetic below relies on this size.
    ASSERT_EQ(request.size(), covered.size() + 40);
    EXPECT_TRUE(std::equal(covered.begin(), covered.end(), request.begin()));
    const Bytes authenticator(request.begin() + static_cast<long>(covered.size()), request.end());
    EXPECT_EQ(Bytes(authenticator.begin(), authenticator.begin() + 24),
              cat({hex("0404002800100010"), nonce}));
    const Bytes ciphertext(authenticator.begin() + 24, authenticator.end());
    // Opening with covered rebuilt by hand succeeds only if the request was sealed over exactly
    // those bytes.
    EXPECT_EQ(c2s.open(nonce, covered, ciphertext), Bytes{});
}
