// The monitoring plugin's command line, as the Monitoring Plugins
// Development Guidelines have a plugin's:
//
//   check_ntp_server -H HOST [-p PORT] [-t SECONDS] [-w RANGE] [-c RANGE]
//                    [-W RANGE] [-C RANGE] [--distance-warning RANGE]
//                    [--distance-critical RANGE] [-o SECONDS] [-q] [-4|-6]
//                    [--every-address] [-r] [--chain-depth N]
//                    [--extra-opts[=[SECTION][@FILE]]]
//                    [--nts [--nts-port PORT] [--ca-file FILE]
//                     [--certificate-warning DAYS] [--certificate-critical DAYS]]
//                    [-v] [-V] [-h]
//
// Parsed with getopt_long (long options may be shortened to an unambiguous
// prefix, values given joined or as the next argument); integers are
// strict decimal digits, a port a number or a UDP service's name, ranges
// and the expected offset are ranges.h's. --extra-opts reads options from
// an ini file, as the Monitoring Plugins' extra-opts do: before every
// option of the command line, wherever it stands.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/endpoint.h"
#include "core/ntppacket.h"
#include "core/verdict.h"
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
    // The offset the server is expected to have, in seconds: the ranges
    // of -w and -c judge the offset less it.
    double expected_offset = 0;
    // An offset that cannot be measured (no reply, a name that does not
    // resolve, a reply that is none) is UNKNOWN, not CRITICAL.
    bool quiet = false;
    bool chain = false;
    // The most servers the walk asks, the host included.
    std::size_t chain_depth = MAX_CHAIN_SERVERS;
    int verbose = 0;  // how often -v was given
    // --nts: NTS-KE, then the exchange over NTS.
    bool nts = false;
    long long nts_port = DEFAULT_NTS_KE_PORT;
    std::optional<std::string> ca_file;  // PEM; the system's trust store without it
    long long certificate_warning = DEFAULT_CERTIFICATE_WARNING_DAYS;
    long long certificate_critical = DEFAULT_CERTIFICATE_CRITICAL_DAYS;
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

// Where --extra-opts without a file looks, in order, after the file that
// the environment's MP_CONFIG_FILE names: the Monitoring Plugins' places,
// then the Nagios plugins' older ones.
inline constexpr std::string_view EXTRA_OPTS_FILES[] = {
    "/usr/local/etc/monitoring-plugins/monitoring-plugins.ini",
    "/usr/local/etc/monitoring-plugins.ini",
    "/etc/monitoring-plugins/monitoring-plugins.ini",
    "/etc/monitoring-plugins.ini",
    "/etc/nagios/plugins.ini",
    "/usr/local/nagios/etc/plugins.ini",
    "/usr/local/etc/nagios/plugins.ini",
    "/etc/opt/nagios/plugins.ini",
    "/etc/nagios-plugins.ini",
    "/usr/local/etc/nagios-plugins.ini",
    "/etc/opt/nagios-plugins.ini",
};

// "Usage: check_ntp_server -H HOST [-p PORT] ..."
std::string plugin_usage_text();
// The usage, what the plugin does, each option, the ranges and the statuses.
std::string plugin_help_text();
