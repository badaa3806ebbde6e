// The monitoring plugin's command line, as the Monitoring Plugins
// Development Guidelines have a plugin's:
//
//   check_ntp_server -H HOST [-p PORT] [-t SECONDS] [-w RANGE] [-c RANGE]
//                    [-W RANGE] [-C RANGE] [--distance-warning RANGE]
//                    [--distance-critical RANGE] [-r] [-v] [-V] [-h]
//                    [--nts [--nts-port PORT] [--ca-file FILE]
//                     [--certificate-warning DAYS] [--certificate-critical DAYS]]
//
// Parsed with getopt_long (long options may be shortened to an unambiguous
// prefix, values given joined or as the next argument); integers are
// strict decimal digits, ranges are ranges.h's.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ntppacket.h"
#include "plugin/ranges.h"

// The defaults, which the help says: the limit of the whole check, in
// seconds, and check_ntp_time's ranges on the absolute offset.
inline constexpr long long DEFAULT_TIMEOUT_SECONDS = 10;
inline constexpr std::string_view DEFAULT_OFFSET_WARNING = "60";
inline constexpr std::string_view DEFAULT_OFFSET_CRITICAL = "120";
// The NTS-KE port (RFC 8915, section 6) and the days before the
// certificate's expiry that alert, as admins set them for TLS services.
inline constexpr long long DEFAULT_NTS_KE_PORT = 4460;
inline constexpr long long DEFAULT_CERTIFICATE_WARNING_DAYS = 28;
inline constexpr long long DEFAULT_CERTIFICATE_CRITICAL_DAYS = 14;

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
    // --nts: NTS-KE, then the exchange over NTS.
    bool nts = false;
    long long nts_port = DEFAULT_NTS_KE_PORT;
    std::optional<std::string> ca_file;  // PEM; the system's trust store without it
    long long certificate_warning = DEFAULT_CERTIFICATE_WARNING_DAYS;
    long long certificate_critical = DEFAULT_CERTIFICATE_CRITICAL_DAYS;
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
