// getopt_long, driven once for both programs' command lines: over a
// private copy of the arguments, since getopt_long may reorder what it is
// given and keeps its state in globals, which each reading starts afresh;
// one option at a time, with the element of the arguments it came from,
// which the messages quote. What each option means, and the wording of
// each message, is the program's own.
#pragma once

#include <getopt.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

class OptionReader {
public:
    // args is argv; program stands in for an empty one. short_options and
    // long_options are getopt_long's, and outlive the reader.
    OptionReader(std::span<char* const> args, const char* program, const char* short_options,
                 const option* long_options);

    // One option, as getopt_long returns it.
    struct Option {
        int c = 0;                    // getopt_long's return: the option, 1, ':' or '?'
        int long_index = -1;          // of a long option, else -1
        const char* value = nullptr;  // optarg
        int unknown = 0;              // optopt: of a ':' or a '?'
        // The element of the arguments that getopt_long took it from:
        // inside a group of short options, the group.
        std::string_view element;
        // Whether the value came in that same element ("-p1123",
        // "-vp1123") rather than as the next one ("-p 1123").
        bool value_joined = false;
    };
    // The next option; nullopt after the last.
    std::optional<Option> next();

    // The arguments after the options, once next() has said nullopt.
    std::span<char* const> rest() const;

private:
    std::vector<char*> argv_;
    int argc_;
    const char* short_options_;
    const option* long_options_;
};
