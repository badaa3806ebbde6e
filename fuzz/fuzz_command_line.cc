// Arbitrary argument vectors (the input split at zero bytes): parsed
// options, a usage error with its message, or the help.
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments.h"
#include "ntpcheck/cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = arguments_of("ntpcheck", data, size);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());

    CommandLine command_line = parse_command_line(argv);
    switch (command_line.outcome) {
    case CommandLine::Outcome::usage_error:
        if (command_line.message.empty())
            std::abort();
        break;
    case CommandLine::Outcome::help:
        if (help_text(command_line.program).empty())
            std::abort();
        break;
    case CommandLine::Outcome::run:
        // Exactly one positional argument made it through.
        if (args.size() < 2)
            std::abort();
        break;
    }
    return 0;
}
