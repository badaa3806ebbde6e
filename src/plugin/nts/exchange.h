// One NTP exchange over NTS (RFC 8915, section 5) on the core's network:
// a client request carrying a fresh Unique Identifier, one cookie and an
// authenticator under the client-to-server key, and the wait for the
// reply that echoes the request and whose authenticator verifies under
// the server-to-client key (fields.h); that reply is then judged by the
// core's rules as any reply is (verdict.h). A NAK (kiss NTSN) that echoes
// the identifier ends the wait as well.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/exchange.h"
#include "plugin/nts/fields.h"

// RFC 8915, section 5.7: the kiss code of an NTS negative acknowledgment.
inline constexpr std::string_view NTS_NAK_KISS = "NTSN";

// RFC 7822: extension fields are NTPv4's, so an NTS request is version 4.
inline constexpr int NTS_REQUEST_VERSION = 4;

// An authenticated reply and the cookies its encrypted fields held.
struct NtsReply {
    Reply reply;
    std::vector<std::vector<std::uint8_t>> cookies;
};
struct NtsNak {};
// No authenticated reply by the deadline; what came that was none.
struct NtsNoReply {
    std::optional<std::string> unauthenticated;
};
using NtsOutcome = std::variant<NtsReply, NtsNak, NtsNoReply>;

// The exchange with server (its name, for the texts) at peer, on cookie,
// until the deadline. Throws as check() does where this machine fails
// (no socket, a failed send, a step of the clock during the exchange).
NtsOutcome nts_exchange(const std::string& server, Endpoint peer,
                        std::span<const std::uint8_t> cookie, Aead& c2s, Aead& s2c,
                        SteadyClock::time_point until, Network& network, Clocks& clocks);
