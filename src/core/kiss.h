// The kiss-o'-death's vocabulary (RFC 5905, section 7.4): what makes a
// reference identifier a kiss code, the codes the RFC names and what each
// asks of a client, in short. Which reply is a kiss is a rule of the
// verdict (kiss_code, verdict.h); the words are for the programs' lines.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// A kiss code's four bytes are printable ASCII, the blank excluded
// (section 7.4: "RATE", "DENY").
inline constexpr std::uint8_t KISS_CODE_FIRST_BYTE = 0x21;  // '!'
inline constexpr std::uint8_t KISS_CODE_LAST_BYTE = 0x7E;   // '~'

// The one code that asks a client to query less often rather than refusing
// it or saying that the server is not synchronised (INIT, STEP).
inline constexpr std::string_view RATE_KISS = "RATE";

struct KissEntry {
    std::string_view code;
    std::string_view meaning;
};
// Section 7.4, Figure 13: each code with what it asks, in short.
inline constexpr auto KISS_TABLE = std::to_array<KissEntry>({
    {"ACST", "the association belongs to a unicast server"},
    {"AUTH", "server authentication failed"},
    {"AUTO", "autokey sequence failed"},
    {"BCST", "the association belongs to a broadcast server"},
    {"CRYP", "cryptographic authentication or identification failed"},
    {"DENY", "access denied by the server"},
    {"DROP", "lost peer in symmetric mode"},
    {"RSTR", "access denied by the server's policy"},
    {"INIT", "not synchronised yet"},
    {"MCST", "the association belongs to a manycast server"},
    {"NKEY", "no key found"},
    {RATE_KISS, "rate exceeded: the server asks to be queried less often"},
    {"RMOT", "the association was altered remotely"},
    {"STEP", "its clock was stepped and it is not synchronised again yet"},
});

// The meaning of code, or empty for a code the table does not name.
constexpr std::string_view kiss_meaning(std::string_view code) {
    for (const KissEntry& entry : KISS_TABLE)
        if (entry.code == code)
            return entry.meaning;
    return {};
}
