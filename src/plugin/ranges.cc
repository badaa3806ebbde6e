/*
 * Turns the text of a threshold into a Range and decides whether a value alerts on it.
 * parse_range() splits the text at the colon, reads each bound with parse_number() and rebuilds
 * the range's own text through plain_number(), so equal bounds written differently come out alike.
 * alerts() then needs only the bounds and the inside flag. Malformed input comes back as nullopt,
 * with no reason given.
 */
#include "plugin/ranges.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/text.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

}  // namespace

std::optional<double> parse_number(std::string_view text) {
    // strtod skips leading blanks, which a range has none of.
    if (text.empty() || text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))
        return std::nullopt;
    // strtod rather than std::from_chars for a double, which linked in
    // would bring libm and some 80 KB to a program that starts every
    // minute; the program runs in the C locale, so the point is '.'.
    std::string whole(text);
    char* end = nullptr;
    double value = std::strtod(whole.c_str(), &end);
    // The end pointer must reach the full size, which refuses trailing characters, an embedded NUL
    // and text with no number at all. isfinite() refuses "inf", "nan" and overflow, so an infinite
    // bound can only come from parse_range() itself.
    if (end != whole.c_str() + whole.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Reduces the number to significant digits and the power of ten of the first one, then places the
// point by hand. Zero leaves early because it has no first significant digit to find.
std::string plain_number(double value) {
    if (value == 0)
        return "0";
    // real_text's shortest digits, written out without an exponent.
    std::string text = real_text(std::fabs(value));
    std::string digits;
    int exponent = 0;  // of the first digit
    if (std::size_t e = text.find('e'); e != std::string::npos) {
        for (char c : text.substr(0, e))
            if (c != '.')
                digits += c;
        exponent = std::atoi(text.c_str() + e + 1);
    } else {
        std::size_t point = text.find('.');
        std::string whole = text.substr(0, point);
        std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
        digits = whole + fraction;
        exponent = static_cast<int>(whole.size()) - 1;
        std::size_t zeros = digits.find_first_not_of('0');
        digits.erase(0, zeros);
        // For 0.05 the digits "005" lose two zeros, so the exponent goes from 0 to -2 and one zero
        // is written after "0.".
        exponent -= static_cast<int>(zeros);
    }
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string out;
    if (value < 0)
        out.push_back('-');
    if (exponent < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
        return out;
    }
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out.append(digits);
        // 1.5e+20 has digits "15" and needs 21 places, so 19 zeros follow.
        out.append(whole - digits.size(), '0');
        return out;
    }
    out.append(digits, 0, whole);
    out.push_back('.');
    out.append(digits, whole);
    return out;
}

std::optional<Range> parse_range(std::string_view text) {
    Range range;
    if (text.starts_with('@')) {
        range.inside = true;
        text.remove_prefix(1);
    }
    std::size_t colon = text.find(':');
    // A lone number is the end of a range from 0: "10" means 0 to 10.
    if (colon == std::string_view::npos) {
        auto end = parse_number(text);
        if (!end)
            return std::nullopt;
        range.start = 0;
        range.end = *end;
    } else {
        std::string_view start = text.substr(0, colon);
        std::string_view end = text.substr(colon + 1);
        // Only "~" leaves the start open; an empty start, as in ":10", is refused, while an empty
        // end means no upper limit.
        if (start == "~") {
            range.start = -INF;
        } else if (auto number = parse_number(start)) {
            range.start = *number;
        } else {
            return std::nullopt;
        }
        if (end.empty()) {
            range.end = INF;
        } else if (auto number = parse_number(end)) {
            range.end = *number;
        } else {
            return std::nullopt;
        }
    }
    // This also refuses a lone negative number, since "-5" would run from 0 down to -5.
    if (range.start > range.end)
        return std::nullopt;
    if (range.inside)
        range.text.push_back('@');
    if (colon == std::string_view::npos) {
        range.text.append(plain_number(range.end));
    } else {
        range.text.append(range.start == -INF ? std::string("~") : plain_number(range.start));
        range.text.push_back(':');
        if (range.end != INF)
            range.text.append(plain_number(range.end));
    }
    return range;
}

// Both bounds belong to the range: with "10" the value 10 is quiet, with "@10" it alerts.
bool alerts(const Range& range, double value) {
    bool within = value >= range.start && value <= range.end;
    return range.inside ? within : !within;
}
