#include "plugin/ranges.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal: an optional sign, digits with an optional fraction, or a
// fraction alone.
std::optional<double> parse_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    auto digits = [](std::string_view part) {
        for (char c : part)
            if (!is_digit(c))
                return false;
        return true;
    };
    if (!digits(whole) || !digits(fraction) || (whole.empty() && fraction.empty()))
        return std::nullopt;
    // strtod in the C locale the program never leaves, on digits checked
    // above: std::from_chars for a double, linked in, would bring libm and
    // some 80 KB to a program that starts every minute.
    std::string digits_only(text);
    char* end = nullptr;
    double value = std::strtod(digits_only.c_str(), &end);
    if (end != digits_only.c_str() + digits_only.size() || !std::isfinite(value))
        return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

std::optional<Range> parse_range(std::string_view text) {
    Range range;
    range.text = std::string(text);
    if (text.starts_with('@')) {
        range.inside = true;
        text.remove_prefix(1);
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        auto end = parse_number(text);
        if (!end)
            return std::nullopt;
        range.start = 0;
        range.end = *end;
    } else {
        std::string_view start = text.substr(0, colon);
        std::string_view end = text.substr(colon + 1);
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
    if (range.start > range.end)
        return std::nullopt;
    return range;
}

bool alerts(const Range& range, double value) {
    bool within = value >= range.start && value <= range.end;
    return range.inside ? within : !within;
}
