// The significant digits of a real-number text, for checks of the shortest
// round-trip digits: without sign, point, exponent, or leading and trailing
// zeros ("-0.00120" and "1.2e-03" both give "12").
#pragma once

#include <algorithm>
#include <string>

inline std::string significant_digits(const std::string& text) {
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
        if (c >= '0' && c <= '9')
            digits += c;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    return digits;
}
