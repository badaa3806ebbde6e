// What the end-to-end tests check a program's output with (uses
// GoogleTest): its lines, the chain table's header, and the bounds that
// the local clock puts on a reported offset.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

// Splits text at its line feeds; every line, the last too, must end with one.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "output does not end with a line feed";
    return lines;
}

// The first line of the chain table, without its line feed.
inline const std::string CHAIN_HEADER =
    "Сервер          | Stratum | Эталон          | Смещение             | Точность";

// The chain table's header line with its line feed, as a regular
// expression.
inline std::string chain_header_pattern() {
    return std::regex_replace(CHAIN_HEADER, std::regex(R"([.|()])"), R"(\$&)") + "\n";
}

// The offset ((receive - originate) + (transmit - arrival)) / 2 of a reply
// whose receive and transmit time stamps are fixed, for a request sent and
// a reply come in between the wall-clock readings before and after the run
// (a microsecond of slack for the decimal text).
inline void expect_offset_between(double offset, double receive, double transmit, double before,
                                  double after) {
    EXPECT_LE(offset, ((receive - before) + (transmit - before)) / 2 + 1e-6);
    EXPECT_GE(offset, ((receive - after) + (transmit - after)) / 2 - 1e-6);
}
