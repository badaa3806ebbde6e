// The monitoring plugin's command line, as the Monitoring Plugins
// Development Guidelines have a plugin's:
//
//   check_ntp_server -H HOST [-p PORT] [-t SECONDS] [-w RANGE] [-c RANGE]
//                    [-W RANGE] [-C RANGE] [--distance-warning RANGE]
//                    [--distance-critical RANGE] [-4|-6] [--every-address]
//                    [-r] [-v] [-V] [-h]
//
// Parsed with getopt_long (long options may be shortened to an unambiguous
// prefix, values given joined or as the next argument); integers are
// strict decimal digits, ranges are ranges.h's.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/endpoint.h"
#include "core/ntppacket.h"
#include "plugin/ranges.h"

// The defaults, which the help says: the limit of the whole check, in
// seconds, and check_ntp_time's ranges on the absolute offset.
inline constexpr long long DEFAULT_TIMEOUT_SECONDS = 10;
inline constexpr std::string_view DEFAULT_OFFSET_WARNING = "60";
inline constexpr std::string_view DEFAULT_OFFSET_CRITICAL = "120";

struct PluginOptions {
    std::string host;
    long long port = NTP_PORT;
    long long timeout = DEFAULT_TIMEOUT_SECONDS;  // seconds, for the whole check
    // On the absolute offset, in seconds.
    Range offset_warning = *parse_range(DEFAULT_OFFSET_WARNING);
    Range offset_critical = *parse_range(DEFAULT_OFFSET_CRITICAL);
    std::optional<Range> stratum_warning, stratum_critical;
    // On the root distance, in seconds.
    std::optional<Range> distance_warning, distance_critical;
    bool chain = false;
    int verbose = 0;  // how often -v was given
    // The families of the host's addresses asked: -4, -6, or either.
    Families families = Families::either;
    // Every address of the host's name, not its first alone.
    bool every_address = false;
};

struct PluginCommandLine {
    enum class Outcome { run, help, version, usage_error };
    Outcome outcome = Outcome::run;
    PluginOptions options;
    std::string message;  // the usage error, when there is one
};

// args is argv: the program's path first, then its arguments.
PluginCommandLine parse_plugin_command_line(std::span<char* const> args);

// "Usage: check_ntp_server -H HOST [-p PORT] ..."
std::string plugin_usage_text();
// The usage, what the plugin does, each option, the ranges and the statuses.
std::string plugin_help_text();
