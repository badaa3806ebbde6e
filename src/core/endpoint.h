// Where a request goes and a datagram comes from: an IPv4 or IPv6 address
// and a UDP port, and the ports a request can go to, which both programs'
// command lines hold a port to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The address families an exchange may use: ntpcheck's IPv4 alone, or the
// plugin's choice (-4, -6, either).
enum class Families { ipv4, ipv6, either };

// An IPv6 address, first byte first, with its zone (the interface index of
// a link-local address; 0 for none).
struct Ipv6Address {
    std::array<std::uint8_t, 16> bytes{};
    std::uint32_t zone = 0;
    friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

// An IPv4 address (first byte most significant) and a UDP port; an IPv6
// endpoint holds its address in ipv6, and 0 in address.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::optional<Ipv6Address> ipv6{};
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The address as a resolver reads it back: dotted IPv4, or IPv6 in its
// shortest form (RFC 5952), "%" and the zone's interface after it.
std::string address_text(const Endpoint& endpoint);

// RFC 4291, section 2.5.3: the IPv6 loopback address, ::1.
bool ipv6_loopback(const Ipv6Address& address);

// The IPv4 address the rules of a reply see the endpoint as: its own, or
// for an IPv6 endpoint 127.0.0.1 for the loopback ::1 (a server on this
// host) and 0.0.0.0 for any other, which is on no loopback.
std::uint32_t rule_address(const Endpoint& endpoint);

// The ports a request can go to: every UDP port but 0, which names none.
inline constexpr long long FIRST_PORT = 1;
inline constexpr long long LAST_PORT = 65535;
