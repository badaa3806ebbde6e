// Big-endian (network order) 32-bit words over a span of bytes: the one
// way the NTP codec reads and writes multi-byte fields. (The tests' fake
// server writes its replies with its own helper, so that crafted replies do
// not depend on the code under test.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline std::uint32_t get_be32(std::span<const std::uint8_t> in, std::size_t offset) {
    auto word = in.subspan(offset, 4);
    return static_cast<std::uint32_t>(word[0]) << 24 | static_cast<std::uint32_t>(word[1]) << 16 |
           static_cast<std::uint32_t>(word[2]) << 8 | static_cast<std::uint32_t>(word[3]);
}

inline void put_be32(std::span<std::uint8_t> out, std::size_t offset, std::uint32_t value) {
    auto word = out.subspan(offset, 4);
    word[0] = static_cast<std::uint8_t>(value >> 24);
    word[1] = static_cast<std::uint8_t>(value >> 16);
    word[2] = static_cast<std::uint8_t>(value >> 8);
    word[3] = static_cast<std::uint8_t>(value);
}
