#include "text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

std::string time_text(double unix_time) {
    if (!std::isfinite(unix_time))
        throw std::domain_error("time value is not finite");
    double whole = std::trunc(unix_time);
    // nearbyint rounds halves to even in the default rounding mode.
    auto micro = static_cast<long long>(std::nearbyint((unix_time - whole) * 1e6));
    if (whole < -9.2e18 || whole > 9.2e18)
        throw std::out_of_range("time value out of range");
    auto seconds = static_cast<long long>(whole);
    if (micro >= 1000000) {
        seconds += 1;
        micro = 0;
    } else if (micro < 0) {
        seconds -= 1;
        micro += 1000000;
    }
    auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        throw std::out_of_range("time value out of the calendar's range");
    int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04lld %02d:%02d:%02d.%06lld", local.tm_mday,
                  local.tm_mon + 1, static_cast<long long>(local.tm_year) + 1900, local.tm_hour,
                  local.tm_min, second, micro);
    return buf;
}

std::string real_text(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0)
        return sign + "0.0";

    // The shortest round-trip digits come from to_chars in scientific form:
    // "d.ddde±XX". Take them apart and lay them out as the rule says.
    char buf[64];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    if (ec != std::errc())
        throw std::runtime_error("cannot format a real number");
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    auto e = sci.find('e');
    std::string digits(sci.substr(0, e));
    if (digits.size() > 1)
        digits.erase(1, 1);  // the point after the first digit
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);

    std::string out = sign;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            auto whole = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, whole);
                out += '.';
                out += digits.substr(whole);
            }
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
}

std::string integer_text(long long value) {
    return std::to_string(value);
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

std::string align_left(std::string_view text, std::size_t width) {
    std::string out(text);
    auto length = code_points(text);
    if (length < width)
        out.append(width - length, ' ');
    return out;
}

std::string align_center(std::string_view text, std::size_t width) {
    auto length = code_points(text);
    if (length >= width)
        return std::string(text);
    auto missing = width - length;
    std::string out(missing / 2, ' ');
    out += text;
    out.append(missing - missing / 2, ' ');
    return out;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte >= 1 && byte <= 31) || byte == 127) {
            out += '?';
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?';  // U+0080 to U+009F, the C1 controls
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}
