// The lines of a program's output, for tests (uses GoogleTest).
#pragma once

#include <gtest/gtest.h>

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
