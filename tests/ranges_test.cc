// Threshold ranges in the syntax of the Monitoring Plugins Development
// Guidelines: the guidelines' own examples, decimals, signs and exponents,
// each range's text in the guidelines' grammar, and what is no range.
#include "plugin/ranges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(Ranges, TheGuidelinesExamplesAndDecimals) {
    const struct {
        const char* range;
        std::vector<double> alert, quiet;
        const char* text = nullptr;  // as the performance data writes it; null: as typed
    } cases[] = {
        // The guidelines' table: 10 alerts below 0 or above 10, 10: below
        // 10, ~:10 above 10, 10:20 outside 10 to 20, @10:20 inside it,
        // every end belonging to the range.
        {"10", {-1, -0.001, 10.001, 11, INF}, {0, 5, 10}},
        {"10:", {-INF, 9.999, 0}, {10, 11, 1e300, INF}},
        {"~:10", {10.001, 1e300, INF}, {-INF, -1e300, 0, 10}},
        {"10:20", {9.999, 20.001, 0}, {10, 15, 20}},
        {"@10:20", {10, 15, 20}, {9.999, 20.001, 0}},
        // Decimals, signs, and the ranges of a plugin's command line.
        {"0.1", {0.1001, -0.0001}, {0, 0.05, 0.1}},
        {"-1.5:2.25", {-1.51, 2.26}, {-1.5, 0, 2.25}},
        {"+2:+3.", {1.9, 3.1}, {2, 3}, "2:3"},
        {".5", {0.6}, {0.5, 0}, "0.5"},
        {"+0.2", {0.21}, {0.2}, "0.2"},
        {"-.25:0", {-0.26}, {-0.25}, "-0.25:0"},
        {"0:10", {10.5}, {0, 10}},
        {"@-0:-0", {0}, {0.001}, "@0:0"},
        {"1.50:", {1.49}, {1.5}, "1.5:"},
        {"007", {7.5}, {7}, "7"},
        // What strtod reads in the C locale: exponents, hexadecimal, a
        // number too small for a double as 0.
        {"1e-1", {0.11}, {0.1}, "0.1"},
        {"2.5E+2", {251}, {250}, "250"},
        {"~:1e20", {1.1e20}, {1e20}, "~:100000000000000000000"},
        {"1e-7", {2e-7}, {1e-7}, "0.0000001"},
        {"0x10", {16.5}, {16}, "16"},
        {"1e-400", {1e-300}, {0}, "0"},
        {"@0", {0}, {-0.001, 0.001}},
        {"@~:0", {-1e300, 0}, {0.001}},
        {"~:", {}, {-INF, 0, INF}},
        {"5:5", {4.999, 5.001}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto range = parse_range(c.range);
        ASSERT_TRUE(range);
        EXPECT_EQ(range->text, c.text != nullptr ? c.text : c.range);
        for (double value : c.alert)
            EXPECT_TRUE(alerts(*range, value)) << value;
        for (double value : c.quiet)
            EXPECT_FALSE(alerts(*range, value)) << value;
    }
}

TEST(Ranges, WhatIsNoRange) {
    for (const char* text :
         {"",    "@",     ":",   ":10", "10:5",  "-1",  "~",    "~10",      "10:~",  "1e", "0x",
          "1,5", " 10",   "10 ", "\t1", "1:2:3", "@@1", "1..2", ".",        "-",     "+",  "inf",
          "nan", "-inf:", "1e+", "e1",  "1e1.5", "١٠",  "0x1p", "infinity", "nan(1)"})
        EXPECT_FALSE(parse_range(text)) << "'" << text << "'";
    // Numbers beyond a double's range, which strtod reads as infinite.
    const std::string huge(400, '9');
    for (const std::string& text :
         {huge, "-" + huge + ":0", std::string("1e309"), std::string("~:-2e400")})
        EXPECT_FALSE(parse_range(text)) << "'" << text << "'";
}

}  // namespace
