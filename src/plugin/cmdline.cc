/*
 * Turns the plugin's arguments into a PluginOptions or into a reason to stop: help, version or a
 * one-line usage error. The arguments are read twice: a first scan picks out only --extra-opts and
 * turns the ini section each one names into long options, then a second pass reads those followed
 * by the user's own arguments, so both sources go through the same checks. Values are checked as
 * they are met, and rules that involve several options, or the final value of one, wait until the
 * loop is over. Nothing is printed here; the first fault found ends the parse and its text travels
 * back in the result.
 */
#include "plugin/cmdline.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/endpoint.h"
#include "core/kiss.h"
#include "core/options.h"

namespace {

// The long options that have no short form.
enum : int {
    // Numbering starts at 256, above any character code, so that one int can carry either a short
    // option's letter or one of these, and option_name can tell which by comparing with the first.
    // A new long-only option belongs after this one.
    DISTANCE_WARNING = 256,
    DISTANCE_CRITICAL,
    CHAIN_DEPTH,
    EXTRA_OPTS,
    EVERY_ADDRESS,
    NTS,
    NTS_PORT,
    CA_FILE,
    CERTIFICATE_WARNING,
    CERTIFICATE_CRITICAL,
};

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
    {"time-offset", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"use-ipv4", no_argument, nullptr, '4'},
    {"use-ipv6", no_argument, nullptr, '6'},
    {"every-address", no_argument, nullptr, EVERY_ADDRESS},
    {"chain", no_argument, nullptr, 'r'},
    {"chain-depth", required_argument, nullptr, CHAIN_DEPTH},
    {"extra-opts", optional_argument, nullptr, EXTRA_OPTS},
    {"nts", no_argument, nullptr, NTS},
    {"nts-port", required_argument, nullptr, NTS_PORT},
    {"ca-file", required_argument, nullptr, CA_FILE},
    {"certificate-warning", required_argument, nullptr, CERTIFICATE_WARNING},
    {"certificate-critical", required_argument, nullptr, CERTIFICATE_CRITICAL},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// clang-format on

// '+': stop at the first argument that is no option (POSIX), so that a
// stray word is an error rather than skipped; ':': report a missing value
// as ':' and print nothing ourselves.
constexpr const char* SHORT_OPTIONS = "+:H:p:t:w:c:W:C:o:q46rvVh";

// "-w/--warning", as the messages name an option.
std::string option_name(int value) {
    // For 'w' (119, below 256) the name starts as "-w/" and the table adds "--warning"; for
    // DISTANCE_WARNING it starts empty and the result is "--distance-warning".
    std::string name;
    if (value < DISTANCE_WARNING)
        name = std::string("-") + static_cast<char>(value) + "/";
    // The last row of LONG_OPTIONS has a null name, which must be tested before the name is
    // appended.
    for (const option& long_option : LONG_OPTIONS)
        if (long_option.name != nullptr && long_option.val == value)
            return name + "--" + long_option.name;
    return name;
}

// Whole decimal digits, within a long long.
std::optional<long long> parse_count(std::string_view text) {
    // from_chars would accept a leading '-', so the first character has to be a digit: "-5", "+5"
    // and " 5" are all refused, and a result is never negative.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    long long value = 0;
    // Base 10, so "010" is 10. A number too large for a long long comes back in ec, and trailing
    // text shows as end stopping short: for "2.5" it stops at the '.', and the whole is refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A UDP service's port by its name ("ntp"), as the services database has it.
std::optional<long long> service_port(std::string_view name) {
    if (name.empty())
        return std::nullopt;
    // The database wants a terminated string, which a string_view does not promise, hence the
    // copy. The entry returned is the C library's own storage, which a later lookup may overwrite,
    // so the port is taken from it at once.
    const servent* service = getservbyname(std::string(name).c_str(), "udp");
    if (service == nullptr)
        return std::nullopt;
    // s_port is in network byte order; without ntohs a little-endian machine would read port 123
    // as 31488.
    return ntohs(static_cast<std::uint16_t>(service->s_port));
}

// Returns a view into text, with no copy, so it is valid only as long as the caller's string. '\r'
// counts as a blank so that files with CRLF line ends read the same as those with LF.
std::string_view trimmed(std::string_view text) {
    const char* blanks = " \t\r";
    std::size_t first = text.find_first_not_of(blanks);
    // Text of blanks alone has to leave here: the length computed below needs a first and a last
    // character that are not blank.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The options that one --extra-opts names, as arguments of the command line
// ("--warning=0.1"), or the one line that says why there are none.
struct ExtraOptions {
    // In the order of the file, so that of two equal keys the later one takes effect when the
    // options are parsed.
    std::vector<std::string> args;
    // Empty on success, and what the caller tests: a section that exists but holds no keys gives
    // empty args too, without being a fault.
    std::string fault;
};

// spec is what followed "--extra-opts=": [SECTION][@FILE], the section the
// plugin's own name and the file the first that exists of MP_CONFIG_FILE
// and EXTRA_OPTS_FILES when left out. Each key=value of the section is
// --key=value (a key without a value, "quiet=", an option that takes none);
// the keys are the long options, --extra-opts itself none; blank lines and
// lines that start with '#' or ';' are comments.
ExtraOptions read_extra_options(std::string_view spec) {
    // The one line of a fault, "--extra-opts: " and its parts.
    auto fault = [](std::initializer_list<std::string_view> parts) {
        // A fresh object, so a fault found halfway through the section returns none of the options
        // gathered before it.
        ExtraOptions failed;
        failed.fault = "--extra-opts: ";
        for (std::string_view part : parts)
            failed.fault += part;
        return failed;
    };
    // Without '@' the position is npos and the whole spec is the section. "web@/etc/x.ini" gives
    // section "web" and that file; "@/etc/x.ini" leaves the section empty, which selects the
    // default name.
    std::size_t at = spec.find('@');
    std::string section(spec.substr(0, at));
    if (section.empty())
        section = "check_ntp_server";
    std::string file;
    if (at != std::string_view::npos) {
        // An '@' with nothing after it still counts as a named file: the name is empty, the
        // environment and the usual places are not tried, and the open below fails.
        file = std::string(spec.substr(at + 1));
    } else if (const char* named = std::getenv("MP_CONFIG_FILE"); named != nullptr && *named) {
        // A set but empty MP_CONFIG_FILE is treated as unset. A non-empty one is final: if that
        // file cannot be opened, the usual places are not tried in its stead.
        file = named;
    } else {
        for (std::string_view place : EXTRA_OPTS_FILES) {
            // The test is whether the file opens, not merely whether it exists, so one that this
            // user may not read is passed over for the next place.
            if (std::ifstream(std::string(place)).is_open()) {
                file = std::string(place);
                break;
            }
        }
        if (file.empty())
            return fault(
                {"no configuration file: MP_CONFIG_FILE is not set and none of the "
                 "usual places has one (man check_ntp_server lists them)"});
    }
    // A folder opens as a file would, and reads as nothing.
    struct stat what {};
    // Without this test a folder would end in the message that the section is missing, which would
    // point the user at the wrong problem.
    if (stat(file.c_str(), &what) == 0 && S_ISDIR(what.st_mode))
        return fault({"cannot read '", file, "': ", std::strerror(EISDIR)});
    // A stream's open is not bound to set errno, and the stat above may have left a value there.
    // Clearing it first means that what is reported comes from the open, with ENOENT standing in
    // where it set nothing.
    errno = 0;
    std::ifstream in(file);
    if (!in.is_open())
        return fault({"cannot read '", file, "': ", std::strerror(errno != 0 ? errno : ENOENT)});
    ExtraOptions found;
    bool in_section = false, seen = false;
    std::string line;
    // The count advances on skipped lines as well, so the number in a message is the line an
    // editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        std::string_view text = trimmed(line);
        if (text.empty() || text.front() == '#' || text.front() == ';')
            continue;
        // A lone "[" is no heading, since its last character is not ']'; a heading is therefore at
        // least two characters long, which the size() - 2 below relies on.
        const bool heading = text.front() == '[' && text.back() == ']';
        const std::size_t equals = text.find('=');
        // The form of a line is checked in every section, so a malformed line in another plugin's
        // section is a fault too, whereas unknown keys are looked for only in the chosen section.
        // A line such as "[web=1" is refused despite its '='.
        if (!heading && (text.front() == '[' || equals == std::string_view::npos))
            return fault({"line ", std::to_string(number), " of '", file,
                          "' is neither [SECTION] nor KEY=VALUE"});
        if (heading) {
            // Set anew at each heading, while seen stays true once set: a section that appears
            // twice in the file contributes the keys of both places.
            in_section = trimmed(text.substr(1, text.size() - 2)) == section;
            seen = seen || in_section;
            continue;
        }
        if (!in_section)
            continue;
        // The split is at the first '=', so a value may contain further ones. Blanks around the
        // key and the value are dropped: "warning = 0.1" becomes "--warning=0.1".
        std::string_view key = trimmed(text.substr(0, equals));
        std::string_view value = trimmed(text.substr(equals + 1));
        const option* known = nullptr;
        // Names are compared whole, so the shortened forms that getopt_long takes on the command
        // line are unknown keys here. Leaving out EXTRA_OPTS keeps one ini file from naming
        // another, which the second pass would skip unread.
        for (const option& long_option : LONG_OPTIONS)
            if (long_option.name != nullptr && long_option.val != EXTRA_OPTS &&
                key == long_option.name)
                known = &long_option;
        if (known == nullptr)
            return fault({"unknown option '", key, "' in [", section, "] of '", file, "'"});
        std::string arg = "--";
        arg += key;
        // "quiet=" becomes "--quiet", but "quiet=1" becomes "--quiet=1", which the option parser
        // then refuses as an option that takes no value. "warning=" keeps its '=' and so arrives
        // as an empty value, rather than taking the next argument as its own.
        if (known->has_arg != no_argument || !value.empty()) {
            arg += '=';
            arg += value;
        }
        found.args.push_back(std::move(arg));
    }
    if (!seen)
        return fault({"no section [", section, "] in '", file, "'"});
    return found;
}

}  // namespace

// Kept apart from the help because that text starts with it; an option added to the tables has to
// be added here by hand.
std::string plugin_usage_text() {
    return "Usage: check_ntp_server -H HOST [-p PORT] [-t SECONDS] [-w RANGE] [-c RANGE]\n"
           "                        [-W RANGE] [-C RANGE] [--distance-warning RANGE]\n"
           "                        [--distance-critical RANGE] [-o SECONDS] [-q] [-4|-6]\n"
           "                        [--every-address] [-r] [--chain-depth N]\n"
           "                        [--extra-opts[=[SECTION][@FILE]]]\n"
           "                        [--nts [--nts-port PORT] [--ca-file FILE]\n"
           "                         [--certificate-warning DAYS] [--certificate-critical DAYS]]\n"
           "                        [-v] [-V] [-h]";
}

// The defaults and limits are put in from the constants the parser uses, so that the two cannot
// drift apart. The sum starts from a std::string, and the string_view constants are converted
// explicitly because operator+ has no form for them.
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
           "    UDP port or service name, for every server of a chain (default " +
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
           " -o, --time-offset=SECONDS\n"
           "    the offset the server is expected to have: -w and -c judge the offset\n"
           "    less it (default 0)\n"
           " -q, --quiet\n"
           "    UNKNOWN instead of CRITICAL where no offset can be measured: no reply,\n"
           "    a name that does not resolve, a reply that is none\n"
           " -4, --use-ipv4, -6, --use-ipv6\n"
           "    ask the host's IPv4 addresses alone, or its IPv6 ones alone (default:\n"
           "    either)\n"
           " --every-address\n"
           "    ask every address of the host's name within the one -t: the worst\n"
           "    status wins, and the line names it\n"
           " -r, --chain\n"
           "    walk the chain of reference servers up to a stratum-1 source\n"
           " --chain-depth=N\n"
           "    with -r, ask N servers at most, the host included (default " +
           std::to_string(MAX_CHAIN_SERVERS) +
           "): the walk\n"
           "    ends OK at the N-th server where its reply is good\n"
           " --extra-opts[=[SECTION][@FILE]]\n"
           "    read options from SECTION (default check_ntp_server) of an ini FILE\n"
           "    (default: MP_CONFIG_FILE, else the Monitoring Plugins' usual places)\n"
           " --nts\n"
           "    Network Time Security (RFC 8915): the key exchange over TLS 1.3 with the\n"
           "    host, then two authenticated NTP exchanges, the second on a cookie the\n"
           "    first returned\n"
           " --nts-port=PORT\n"
           "    TCP port of the key exchange (default " +
           std::to_string(DEFAULT_NTS_KE_PORT) +
           ")\n"
           " --ca-file=FILE\n"
           "    PEM certificates to verify the server's against (default: the system's)\n"
           " --certificate-warning=DAYS\n"
           " --certificate-critical=DAYS\n"
           "    WARNING, CRITICAL where the earliest expiry in the server's certificate\n"
           "    chain is fewer than DAYS days away (default " +
           std::to_string(DEFAULT_CERTIFICATE_WARNING_DAYS) + ", " +
           std::to_string(DEFAULT_CERTIFICATE_CRITICAL_DAYS) +
           ")\n"
           " -v, --verbose\n"
           "    a line more for each server that answered\n"
           " -V, --version\n"
           "    the version, then exit\n"
           " -h, --help\n"
           "    this help, then exit\n"
           "\n"
           "RANGE: N alerts outside 0 to N, N: below N, ~:N above N, N:M outside N to M,\n"
           "@N:M inside N to M, the ends included; numbers as strtod reads them in the C\n"
           "locale (-w 0.1 -c 0.5, -w 1e-1).\n"
           "\n"
           "Statuses: OK (0) within every range; WARNING (1) outside a warning range, kiss\n"
           "code " +
           std::string(RATE_KISS) +
           ", or a chain that cannot be followed from here; CRITICAL (2) outside\n"
           "a critical range, any other kiss code, an unsynchronised server, no reply in\n"
           "time, a name that does not resolve, a reply that is none (each UNKNOWN with\n"
           "-q), or a chain broken by an upstream's reply; UNKNOWN (3) when this machine\n"
           "cannot make the check (no random numbers, a step of its clock, no socket), a\n"
           "usage error, -h, -V.\n"
           "With --nts, CRITICAL also for a key exchange that does not complete (its\n"
           "reason named), an NTS NAK, no authenticated reply in time, a second exchange\n"
           "that fails, and a certificate expiring within --certificate-critical days;\n"
           "WARNING for one within --certificate-warning days.";
}

// A returned outcome of run means that a host was given and each check below passed. With help or
// version the options may be incomplete, and with usage_error they hold whatever was read before
// the fault, so callers must look at outcome first.
PluginCommandLine parse_plugin_command_line(std::span<char* const> args) {
    PluginCommandLine result;
    auto fail = [&](std::string message) {
        // result is captured by reference, so this marks the one result of the parse and returns a
        // copy of it.
        result.outcome = PluginCommandLine::Outcome::usage_error;
        result.message = std::move(message);
        return result;
    };

    // The options of each --extra-opts first, in their order, then the
    // command line's own, which a later option overrides as it does there.
    std::vector<std::string> extra;
    {
        // Reading with the same tables as the second pass matters: it tells a real --extra-opts
        // from the same word given as another option's value. Anything else met here, errors
        // included, is left to the second pass.
        OptionReader scan(args, "check_ntp_server", SHORT_OPTIONS, LONG_OPTIONS);
        while (auto read = scan.next()) {
            if (read->c != EXTRA_OPTS)
                continue;
            // A bare --extra-opts has no value, and the empty spec selects the default section and
            // the usual files. A fault here ends the parse before a -h or -V is acted on.
            ExtraOptions found = read_extra_options(read->value != nullptr ? read->value : "");
            if (!found.fault.empty())
                return fail(found.fault);
            extra.insert(extra.end(), found.args.begin(), found.args.end());
        }
    }
    // Holds bare pointers into args and into the strings of extra. That is why extra is declared
    // outside the scan's block and must not grow or change once this is being filled: a
    // reallocation would leave the pointers dangling.
    std::vector<char*> all;
    // Slot 0 is the program's name, which option parsing skips, so one must be there even when
    // args is empty.
    all.push_back(args.empty() ? const_cast<char*>("check_ntp_server") : args.front());
    for (std::string& arg : extra)
        all.push_back(arg.data());
    // With "warning=1" in the file and "-w 5" typed, the list is the name, "--warning=1", "-w",
    // "5": both are parsed, and the 5, coming last, stays.
    if (!args.empty())
        all.insert(all.end(), args.begin() + 1, args.end());

    OptionReader reader(all, "check_ntp_server", SHORT_OPTIONS, LONG_OPTIONS);
    bool have_host = false;
    while (auto read = reader.next()) {
        const int c = read->c;
        const std::string_view element = read->element;
        std::string_view value = read->value != nullptr ? read->value : "";
        PluginOptions& options = result.options;
        auto range_of = [&](std::optional<Range>& range) {
            // The target is overwritten even when the range is invalid, which does no harm because
            // the callers fail at once in that case.
            range = parse_range(value);
            return range.has_value();
        };
        // Needed for -w and -c alone: their options are plain Ranges that hold a default, so the
        // value is parsed here and copied only when valid. The stratum and distance ranges are
        // optional themselves and are filled directly.
        std::optional<Range> range;
        switch (c) {
        case 'H':
            options.host = std::string(value);
            // An empty host is refused where it stands, even if a later -H would give a good one;
            // among non-empty hosts the last counts.
            have_host = !value.empty();
            if (!have_host)
                return fail("-H/--hostname: the host is empty");
            break;
        case 'p': {
            const std::string ports = "-p/--port: not a port from " + std::to_string(FIRST_PORT) +
                                      " to " + std::to_string(LAST_PORT);
            auto port = parse_count(value);
            // A number out of range fails here, without a lookup: "70000" is never tried as a
            // service name. Text that is no count, such as "ntp", goes on to the services
            // database.
            if (port && (*port < FIRST_PORT || *port > LAST_PORT))
                return fail(ports + ": '" + std::string(value) + "'");
            if (!port)
                port = service_port(value);
            if (!port)
                return fail(ports + " nor a UDP service: '" + std::string(value) + "'");
            options.port = *port;
            break;
        }
        case 't': {
            auto seconds = parse_count(value);
            // Zero is refused since the limit must leave time for the check, and fractions such as
            // "2.5" are refused by parse_count.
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
        case 'o': {
            auto seconds = parse_number(value);
            if (!seconds)
                return fail(option_name(c) + ": not a number of seconds: '" + std::string(value) +
                            "'");
            options.expected_offset = *seconds == 0 ? 0 : *seconds;  // -0 as 0
            break;
        }
        case 'q': options.quiet = true; break;
        case '4':
        case '6':
            // Repeating the same family is fine. The two exclude each other wherever they come
            // from, so "use-ipv4=" in an ini file followed by -6 on the command line is this error
            // and not an override.
            if (options.families != Families::either &&
                options.families != (c == '4' ? Families::ipv4 : Families::ipv6))
                return fail("-4 and -6 together: give one of them, or neither for either family");
            options.families = c == '4' ? Families::ipv4 : Families::ipv6;
            break;
        case EVERY_ADDRESS: options.every_address = true; break;
        case 'r': options.chain = true; break;
        case CHAIN_DEPTH: {
            auto depth = parse_count(value);
            // The constant is cast so that the comparison is between signed values; once past it,
            // the depth is at least 1 and converts to size_t unchanged.
            if (!depth || *depth < 1 || *depth > static_cast<long long>(MAX_CHAIN_SERVERS))
                return fail(option_name(c) + ": not a number of servers from 1 to " +
                            std::to_string(MAX_CHAIN_SERVERS) + ": '" + std::string(value) + "'");
            options.chain_depth = static_cast<std::size_t>(*depth);
            break;
        }
        case EXTRA_OPTS: break;  // read above
        case NTS: options.nts = true; break;
        case NTS_PORT: {
            // Digits only, unlike -p: service_port looks up UDP services, and this port is a TCP
            // one.
            auto port = parse_count(value);
            if (!port || *port < FIRST_PORT || *port > LAST_PORT)
                return fail(option_name(c) + ": not a port from " + std::to_string(FIRST_PORT) +
                            " to " + std::to_string(LAST_PORT) + ": '" + std::string(value) + "'");
            options.nts_port = *port;
            break;
        }
        case CA_FILE:
            // Only emptiness is checked here. Whether the file can be read is tested after the
            // loop, on the last one given, so an unreadable path in an ini file can still be
            // overridden.
            if (value.empty())
                return fail(option_name(c) + ": the file is empty");
            options.ca_file = std::string(value);
            break;
        case CERTIFICATE_WARNING:
        case CERTIFICATE_CRITICAL: {
            // Zero days is accepted. How the two limits relate is left until after the loop, since
            // either may come first or keep its default.
            auto days = parse_count(value);
            if (!days)
                return fail(option_name(c) + ": not a whole number of days: '" +
                            std::string(value) + "'");
            (c == CERTIFICATE_WARNING ? options.certificate_warning
                                      : options.certificate_critical) = *days;
            break;
        }
        // Counted rather than set, so "verbose=" in an ini file and a -v on the command line add
        // up to 2.
        case 'v': ++options.verbose; break;
        // Returns at once, so no host is needed and later arguments are not looked at: "-V -p x"
        // gives the version, while "-p x -V" is a usage error because the port is read first. The
        // same goes for -h.
        case 'V': result.outcome = PluginCommandLine::Outcome::version; return result;
        case 'h': result.outcome = PluginCommandLine::Outcome::help; return result;
        // The ':' that SHORT_OPTIONS carries after its '+' makes a missing value arrive as this
        // case instead of '?', with the option concerned in unknown.
        case ':': return fail(option_name(read->unknown) + ": a value is missing");
        default: {  // '?'
            if (!element.starts_with("--"))
                return fail(std::string("unknown option -") + static_cast<char>(read->unknown));
            // For a long option, a nonzero unknown means that the name was recognised but given a
            // value it does not take: "--quiet=1" is reported as "-q/--quiet: takes no value".
            // Zero means that no single name matched, and "--foo=3" is then shown as "--foo".
            if (read->unknown != 0)
                return fail(option_name(read->unknown) + ": takes no value");
            return fail("unknown or ambiguous option " +
                        std::string(element.substr(0, element.find('='))));
        }
        }
    }
    // Option reading stops at the first word that is no option, so for "foo -H x" the rest starts
    // at "foo". Testing this before the host makes the message name the stray word, not a missing
    // -H that the user did type.
    if (!reader.rest().empty())
        return fail("unexpected argument '" + std::string(reader.rest().front()) + "'");
    if (!have_host)
        return fail("-H/--hostname is required");
    const PluginOptions& options = result.options;
    // Equal limits pass. Defaults take part: --certificate-critical=30 alone fails, because the
    // warning limit is still 28, and so does --certificate-warning=10 against the default 14. The
    // test applies with or without --nts.
    if (options.certificate_warning < options.certificate_critical)
        return fail("--certificate-warning: " + std::to_string(options.certificate_warning) +
                    " days is below --certificate-critical's " +
                    std::to_string(options.certificate_critical));
    // Tested up front so that an unreadable file is a usage error that names its cause, with or
    // without --nts. access answers for the real user ID, not the effective one.
    if (options.ca_file && access(options.ca_file->c_str(), R_OK) != 0)
        return fail("--ca-file: cannot read '" + *options.ca_file + "': " + std::strerror(errno));
    return result;
}
