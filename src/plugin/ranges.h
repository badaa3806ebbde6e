// Threshold ranges as the Monitoring Plugins Development Guidelines write
// them, for the monitoring plugin's -w, -c, -W, -C and distance options:
//
//   [@]start:end     start no greater than end, both included
//   10               alert below 0 or above 10 (start 0 and its colon left out)
//   10:              alert below 10 (end left out: infinity)
//   ~:10             alert above 10 (~: minus infinity)
//   10:20            alert below 10 or above 20
//   @10:20           alert from 10 to 20, inside the range
//
// A number is what strtod reads whole in the C locale the program never
// leaves: a sign, digits with a fraction, an exponent (1e-1), or a
// hexadecimal number; no blanks, no infinity or NaN, and nothing beyond a
// double's range (a number too small for one reads as its nearest, 0).
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct Range {
    double start = 0;
    double end = 0;       // +infinity when left out
    bool inside = false;  // '@': alert inside the range, not outside
    // In the guidelines' grammar, whatever form it was typed in: each
    // number plain decimal, without a sign but a minus or an exponent, as
    // few digits as read back as it ("+0.2", ".2" and "2e-1" are "0.2"),
    // for the performance data and the line's text.
    std::string text;
};

// The range that text writes, or nullopt when it is none.
std::optional<Range> parse_range(std::string_view text);

// A number as a range's ends take it (above), or nullopt when text is none.
std::optional<double> parse_number(std::string_view text);

// value as the guidelines' performance data writes a number: plain decimal,
// a minus sign where negative, the shortest digits that read back as it
// ("0.1", "60", "-0.0001", "100000000000000000000").
std::string plain_number(double value);

// Whether value raises the range's alert: outside start to end, or with
// '@' inside it, the ends belonging to the range either way.
bool alerts(const Range& range, double value);
