// A fuzz input as an argument vector: the input split at zero bytes, behind
// the program's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::string> arguments_of(const char* program, const std::uint8_t* data,
                                             std::size_t size) {
    std::vector<std::string> args{program};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0)
        args.push_back(current);
    return args;
}
