#include "plugin/cmdline.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "core/endpoint.h"
#include "core/kiss.h"
#include "core/options.h"

namespace {

// The long options that have no short form.
enum : int { DISTANCE_WARNING = 256, DISTANCE_CRITICAL, EVERY_ADDRESS };

// clang-format off
constexpr option LONG_OPTIONS[] = {
    {"hostname", required_argument, nullptr, 'H'},
    {"port", required_argument, nullptr, 'p'},
    {"timeout", required_argument, nullptr, 't'},
    {"warning", required_argument, nullptr, 'w'},
    {"critical", required_argument, nullptr, 'c'},
    {"stratum-warning", required_argument, nullptr, 'W'},
    {"stratum-critical", required_argument, nullptr, 'C'},
    {"distance-warning", required_argument, nullptr, DISTANCE_WARNING},
    {"distance-critical", required_argument, nullptr, DISTANCE_CRITICAL},
    {"every-address", no_argument, nullptr, EVERY_ADDRESS},
    {"chain", no_argument, nullptr, 'r'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// clang-format on

// '+': stop at the first argument that is no option (POSIX), so that a
// stray word is an error rather than skipped; ':': report a missing value
// as ':' and print nothing ourselves.
constexpr const char* SHORT_OPTIONS = "+:H:p:t:w:c:W:C:46rvVh";

// "-w/--warning", as the messages name an option.
std::string option_name(int value) {
    std::string name;
    if (value < DISTANCE_WARNING)
        name = std::string("-") + static_cast<char>(value) + "/";
    for (const option& long_option : LONG_OPTIONS)
        if (long_option.name != nullptr && long_option.val == value)
            return name + "--" + long_option.name;
    return name;
}

// Whole decimal digits, within a long long.
std::optional<long long> parse_count(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::string plugin_usage_text() {
    return "Usage: check_ntp_server -H HOST [-p PORT] [-t SECONDS] [-w RANGE] [-c RANGE]\n"
           "                        [-W RANGE] [-C RANGE] [--distance-warning RANGE]\n"
           "                        [--distance-critical RANGE] [-4|-6] [--every-address]\n"
           "                        [-r] [-v] [-V] [-h]";
}

std::string plugin_help_text() {
    return plugin_usage_text() +
           "\n"
           "\n"
           "Checks an NTP time server with one client request: the offset of its clock\n"
           "from this machine's, its stratum and root distance, and what it says of\n"
           "itself (a kiss code, an unsynchronised clock); with -r, the chain of its\n"
           "reference servers up to a stratum-1 source. One line, with performance data.\n"
           "\n"
           "Options:\n"
           " -H, --hostname=HOST\n"
           "    host name, IPv4 or IPv6 address of the server (an IPv6 one bare or in\n"
           "    brackets); of a name, its first address is asked, and named\n"
           " -p, --port=PORT\n"
           "    UDP port, for every server of a chain (default " +
           std::to_string(NTP_PORT) +
           ")\n"
           " -t, --timeout=SECONDS\n"
           "    limit for the whole check, name lookup and chain included, in whole\n"
           "    seconds (default " +
           std::to_string(DEFAULT_TIMEOUT_SECONDS) +
           ")\n"
           " -w, --warning=RANGE\n"
           "    WARNING where the absolute offset in seconds is outside RANGE (default " +
           std::string(DEFAULT_OFFSET_WARNING) +
           ")\n"
           " -c, --critical=RANGE\n"
           "    CRITICAL where the absolute offset in seconds is outside RANGE\n"
           "    (default " +
           std::string(DEFAULT_OFFSET_CRITICAL) +
           ")\n"
           " -W, --stratum-warning=RANGE\n"
           " -C, --stratum-critical=RANGE\n"
           "    WARNING, CRITICAL where the stratum is outside RANGE (none by default)\n"
           " --distance-warning=RANGE\n"
           " --distance-critical=RANGE\n"
           "    WARNING, CRITICAL where the root distance (root delay / 2 + root\n"
           "    dispersion) in seconds is outside RANGE (none by default)\n"
           " -4, -6\n"
           "    ask the host's IPv4 addresses alone, or its IPv6 ones alone (default:\n"
           "    either)\n"
           " --every-address\n"
           "    ask every address of the host's name within the one -t: the worst\n"
           "    status wins, and the line names it\n"
           " -r, --chain\n"
           "    walk the chain of reference servers up to a stratum-1 source\n"
           " -v, --verbose\n"
           "    a line more for each server that answered\n"
           " -V, --version\n"
           "    the version, then exit\n"
           " -h, --help\n"
           "    this help, then exit\n"
           "\n"
           "RANGE: N alerts outside 0 to N, N: below N, ~:N above N, N:M outside N to M,\n"
           "@N:M inside N to M, the ends included; decimals allowed (-w 0.1 -c 0.5).\n"
           "\n"
           "Statuses: OK (0) within every range; WARNING (1) outside a warning range, kiss\n"
           "code " +
           std::string(RATE_KISS) +
           ", or a chain that cannot be followed from here; CRITICAL (2) outside\n"
           "a critical range, any other kiss code, an unsynchronised server, no reply in\n"
           "time, a name that does not resolve, a reply that is none, or a chain broken\n"
           "by an upstream's reply; UNKNOWN (3) when this machine cannot make the check\n"
           "(no random numbers, a step of its clock, no socket), a usage error, -h, -V.";
}

PluginCommandLine parse_plugin_command_line(std::span<char* const> args) {
    PluginCommandLine result;
    auto fail = [&](std::string message) {
        result.outcome = PluginCommandLine::Outcome::usage_error;
        result.message = std::move(message);
        return result;
    };

    OptionReader reader(args, "check_ntp_server", SHORT_OPTIONS, LONG_OPTIONS);
    bool have_host = false;
    while (auto read = reader.next()) {
        const int c = read->c;
        const std::string_view element = read->element;
        std::string_view value = read->value != nullptr ? read->value : "";
        PluginOptions& options = result.options;
        auto range_of = [&](std::optional<Range>& range) {
            range = parse_range(value);
            return range.has_value();
        };
        std::optional<Range> range;
        switch (c) {
        case 'H':
            options.host = std::string(value);
            have_host = !value.empty();
            if (!have_host)
                return fail("-H/--hostname: the host is empty");
            break;
        case 'p': {
            auto port = parse_count(value);
            if (!port || *port < FIRST_PORT || *port > LAST_PORT)
                return fail("-p/--port: not a port from " + std::to_string(FIRST_PORT) + " to " +
                            std::to_string(LAST_PORT) + ": '" + std::string(value) + "'");
            options.port = *port;
            break;
        }
        case 't': {
            auto seconds = parse_count(value);
            if (!seconds || *seconds < 1)
                return fail("-t/--timeout: not a whole number of seconds from 1: '" +
                            std::string(value) + "'");
            options.timeout = *seconds;
            break;
        }
        case 'w':
        case 'c':
            if (!range_of(range))
                return fail(option_name(c) + ": invalid range '" + std::string(value) + "'");
            (c == 'w' ? options.offset_warning : options.offset_critical) = *range;
            break;
        case 'W':
            if (!range_of(options.stratum_warning))
                return fail(option_name(c) + ": invalid range '" + std::string(value) + "'");
            break;
        case 'C':
            if (!range_of(options.stratum_critical))
                return fail(option_name(c) + ": invalid range '" + std::string(value) + "'");
            break;
        case DISTANCE_WARNING:
            if (!range_of(options.distance_warning))
                return fail(option_name(c) + ": invalid range '" + std::string(value) + "'");
            break;
        case DISTANCE_CRITICAL:
            if (!range_of(options.distance_critical))
                return fail(option_name(c) + ": invalid range '" + std::string(value) + "'");
            break;
        case '4':
        case '6':
            if (options.families != Families::either &&
                options.families != (c == '4' ? Families::ipv4 : Families::ipv6))
                return fail("-4 and -6 together: give one of them, or neither for either family");
            options.families = c == '4' ? Families::ipv4 : Families::ipv6;
            break;
        case EVERY_ADDRESS: options.every_address = true; break;
        case 'r': options.chain = true; break;
        case 'v': ++options.verbose; break;
        case 'V': result.outcome = PluginCommandLine::Outcome::version; return result;
        case 'h': result.outcome = PluginCommandLine::Outcome::help; return result;
        case ':': return fail(option_name(read->unknown) + ": a value is missing");
        default: {  // '?'
            if (!element.starts_with("--"))
                return fail(std::string("unknown option -") + static_cast<char>(read->unknown));
            if (read->unknown != 0)
                return fail(option_name(read->unknown) + ": takes no value");
            return fail("unknown or ambiguous option " +
                        std::string(element.substr(0, element.find('='))));
        }
        }
    }
    if (!reader.rest().empty())
        return fail("unexpected argument '" + std::string(reader.rest().front()) + "'");
    if (!have_host)
        return fail("-H/--hostname is required");
    return result;
}
