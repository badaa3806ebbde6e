// The command line: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host
//
// Parsed with getopt_long in its in-order mode, so that options may stand
// before or after host whatever the environment says, long options may be
// shortened to an unambiguous prefix, flags may be grouped (-vr) and a value
// option may close a group (-vp1123). Beyond getopt_long: "-p=1123" takes
// 1123, and integers are strict (optional sign, decimal digits, around
// them the blanks that argparse's int() strips, Unicode's among them) and
// must fit a long long.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "core/endpoint.h"
#include "core/exchange.h"
#include "core/ntppacket.h"

struct Options {
    std::string host;
    long long port = NTP_PORT;
    long long wait = DEFAULT_WAIT_SECONDS;
    bool verbose = false;
    bool recursive = false;
};

struct CommandLine {
    enum class Outcome { run, help, usage_error };
    Outcome outcome = Outcome::run;
    Options options;
    std::string program;  // the last component of argv[0]
    std::string message;  // the usage error, when there is one
};

// args is argv: the program's path first, then its arguments.
CommandLine parse_command_line(std::span<char* const> args);

// "usage: PROGRAM [-h] [-p PORT] [-w WAIT] [-v] [-r] host"
std::string usage_text(const std::string& program);

// The usage line, the description "NTP check" and each argument's help.
std::string help_text(const std::string& program);

// What the command line got wrong that the parser lets through (it takes
// any integer): a negative time limit, then a port outside FIRST_PORT to
// LAST_PORT. The run fails with it before anything is looked up, after the
// chain's header; nullopt when the options are sound.
std::optional<std::string> options_fault(const Options& options);
