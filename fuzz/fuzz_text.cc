// The shared texts: the real-number text of any finite double reads back
// as the same double and keeps the positional/scientific rule; the time
// text of any value an NTP time stamp decodes to fits the pattern.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ntppacket.h"
#include "core/text.h"
#include "digits.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "Europe/Moscow", 1);
    return 0;
}

namespace {

void check_real(double value) {
    if (!std::isfinite(value))
        return;
    std::string text = real_text(value);
    double back = std::strtod(text.c_str(), nullptr);
    if (std::memcmp(&back, &value, sizeof value) != 0)
        std::abort();
    double magnitude = std::fabs(value);
    bool positional = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    if (positional != (text.find('e') == std::string::npos))
        std::abort();
    if (positional && text.find('.') == std::string::npos)
        std::abort();
    // The digits are the shortest that read back, as std::to_chars finds
    // them: the same significant digits as its scientific form.
    if (value != 0) {
        char buf[64];
        auto end =
            std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific).ptr;
        if (significant_digits(text) != significant_digits(std::string(buf, end)))
            std::abort();
    }
}

void check_time(std::uint64_t word) {
    double value = static_cast<double>(word >> 32) +
                   static_cast<double>(word & 0xFFFFFFFF) / 4294967296.0 -
                   static_cast<double>(NTP_DELTA);
    std::string text = time_text(value);
    const char* pattern = "dd.dd.dddd dd:dd:dd.dddddd";
    if (text.size() != std::strlen(pattern))
        std::abort();
    for (std::size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i])
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8)
        return -1;
    double value;
    std::memcpy(&value, data, sizeof value);
    std::uint64_t word;
    std::memcpy(&word, data, sizeof word);
    check_real(value);
    check_time(word);
    return 0;
}
