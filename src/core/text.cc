#include "core/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

// x rounded to the nearest integer, halves to even, for |x| < 2^52. The
// part after the point, x minus its truncation, is exact in a double.
long long round_half_even(double x) {
    auto whole = static_cast<long long>(x);
    double rest = x - static_cast<double>(whole);
    bool odd = whole % 2 != 0;
    if (rest > 0.5 || (rest == 0.5 && odd))
        ++whole;
    else if (rest < -0.5 || (rest == -0.5 && odd))
        --whole;
    return whole;
}

// The shortest digits come from printf and strtod, not std::to_chars, which
// gives the same text but, linked in, a 160 KB larger executable, 0.4 MiB
// more peak memory and about 15% more start-up time for a one-shot process.

// A positive finite double as decimal digits d1 d2 ... dn (no trailing
// zeros) and the exponent of d1: value = d1.d2...dn x 10^exponent.
struct Decimal {
    std::string digits;
    int exponent = 0;
};

// "d.ddde±X", as printf's %e writes it.
Decimal parse_scientific(const char* text) {
    Decimal d;
    const char* e = std::strchr(text, 'e');
    for (const char* c = text; c < e; ++c)
        if (*c != '.')
            d.digits += *c;
    d.exponent = std::atoi(e + 1);
    return d;
}

std::string scientific(const Decimal& d) {
    std::string text =
        d.digits.substr(0, 1) + "." + d.digits.substr(1) + "e" + std::to_string(d.exponent);
    return text;
}

// The next decimal of the same number of digits above (step +1) or below
// (step -1): one unit in the last digit, carried across a power of ten.
Decimal neighbour(Decimal d, int step) {
    std::string& digits = d.digits;
    if (step > 0) {
        std::size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9')
            digits[--i] = '0';
        if (i == 0) {  // 99..9 -> 10..0, one digit longer: renormalise
            digits.insert(digits.begin(), '1');
            digits.pop_back();
            ++d.exponent;
        } else {
            ++digits[i - 1];
        }
    } else {
        std::size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '0')
            digits[--i] = '9';
        --digits[i - 1];
        if (digits[0] == '0') {  // 10..0 -> 9.9..9 x 10^(exponent - 1)
            digits.assign(digits.size(), '9');
            --d.exponent;
        }
    }
    return d;
}

// The shortest digits that read back as value, and of several such the
// nearest to it. For each length, the digits printf rounds correctly are
// the nearest; where they miss, the only other candidate of that length
// is the neighbour on value's other side (the range that reads back as
// value is lopsided at powers of two). 17 digits always read back.
Decimal shortest_decimal(double value) {
    char text[48];
    for (int length = 1; length <= 17; ++length) {
        std::snprintf(text, sizeof text, "%.*e", length - 1, value);
        double rounded = std::strtod(text, nullptr);
        Decimal nearest = parse_scientific(text);
        if (rounded == value)
            return nearest;
        Decimal other = neighbour(nearest, rounded < value ? 1 : -1);
        if (std::strtod(scientific(other).c_str(), nullptr) == value)
            return other;
    }
    throw std::logic_error("no decimal reads back as the value");
}

}  // namespace

std::string time_text(double unix_time) {
    if (!std::isfinite(unix_time))
        throw std::domain_error("time value is not finite");
    double whole = std::trunc(unix_time);
    auto micro = round_half_even((unix_time - whole) * 1e6);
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

    Decimal decimal = shortest_decimal(std::fabs(value));
    std::string digits = decimal.digits;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    int exponent = decimal.exponent;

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

namespace {

// The code point of the UTF-8 sequence at text[i] and its length in bytes;
// length 0 for a byte that starts no valid sequence (a continuation byte,
// an overlong form, a surrogate, a code point past U+10FFFF, a sequence cut
// short).
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;
};
Decoded decode_utf8(std::string_view text, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = at(i);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = 0;
    char32_t code_point = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07u, least = 0x10000;
    } else {
        return {};
    }
    if (i + length > text.size())
        return {};
    for (std::size_t k = 1; k < length; ++k) {
        if ((at(i + k) & 0xC0) != 0x80)
            return {};
        code_point = (code_point << 6) | (at(i + k) & 0x3Fu);
    }
    if (code_point < least || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF))
        return {};
    return {code_point, length};
}

// What a terminal must not be given raw, as ranges of code points: what
// steers it or the line, and what shows as nothing, so that a text could
// look exactly like another. The C0 and C1 controls and DEL; Unicode's
// format characters (category Cf, Unicode 15: the soft hyphen, the
// bidirectional controls, which reorder what follows them on the line,
// the zero-width characters, the word joiner and the invisible operators,
// the byte order mark, the tags, and the script-specific marks); the line
// and paragraph separators; and the Hangul fillers, letters that show as
// blanks of no width or of any.
struct CodePoints {
    char32_t first, last;
};
constexpr CodePoints HIDDEN[] = {
    {0x0001, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x180E, 0x180E},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0x3164, 0x3164},
    {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE007F},
};

bool is_hidden(char32_t c) {
    for (const CodePoints& range : HIDDEN)
        if (c >= range.first && c <= range.last)
            return true;
    return false;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Decoded decoded = decode_utf8(text, i);
        if (decoded.length == 0) {
            out += '?';  // a byte that is not UTF-8, one '?' each
            ++i;
        } else if (is_hidden(decoded.code_point)) {
            out += '?';
            i += decoded.length;
        } else {
            out.append(text.substr(i, decoded.length));
            i += decoded.length;
        }
    }
    return out;
}
