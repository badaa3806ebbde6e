// Where a request goes and a datagram comes from: an IPv4 address and a UDP
// port, and the ports a request can go to, which both programs' command
// lines hold a port to.
#pragma once

#include <cstdint>

// An IPv4 address (first byte most significant) and a UDP port.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The ports a request can go to: every UDP port but 0, which names none.
inline constexpr long long FIRST_PORT = 1;
inline constexpr long long LAST_PORT = 65535;
