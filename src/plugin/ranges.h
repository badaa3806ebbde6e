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
// Numbers are decimal, with an optional sign and fraction (0.5, -1.25,
// .5); nothing else, no exponent, no blanks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct Range {
    double start = 0;
    double end = 0;       // +infinity when left out
    bool inside = false;  // '@': alert inside the range, not outside
    std::string text;     // as given, for the performance data
};

// The range that text writes, or nullopt when it is none.
std::optional<Range> parse_range(std::string_view text);

// Whether value raises the range's alert: outside start to end, or with
// '@' inside it, the ends belonging to the range either way.
bool alerts(const Range& range, double value);
