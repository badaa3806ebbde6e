#include "plugin.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace {

// printf into a string, in the C locale the program runs in.
[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...) {
    va_list values;
    va_start(values, pattern);
    va_list again;
    va_copy(again, values);
    int length = std::vsnprintf(nullptr, 0, pattern, values);
    va_end(values);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, pattern, again);
    va_end(again);
    return text;
}

// Seconds as the text shows them, to the microsecond.
std::string seconds_text(double seconds) {
    return format("%.6f s", seconds);
}
std::string signed_seconds_text(double seconds) {
    return format("%+.6f s", seconds);
}

// RFC 5905, section 7.4 (Figure 13): what each kiss code asks, in short.
std::string_view kiss_meaning(std::string_view code) {
    struct Meaning {
        std::string_view code, meaning;
    };
    static constexpr Meaning MEANINGS[] = {
        {"ACST", "the association belongs to a unicast server"},
        {"AUTH", "server authentication failed"},
        {"AUTO", "autokey sequence failed"},
        {"BCST", "the association belongs to a broadcast server"},
        {"CRYP", "cryptographic authentication or identification failed"},
        {"DENY", "access denied by the server"},
        {"DROP", "lost peer in symmetric mode"},
        {"RSTR", "access denied by the server's policy"},
        {"INIT", "not synchronised yet"},
        {"MCST", "the association belongs to a manycast server"},
        {"NKEY", "no key found"},
        {"RATE", "rate exceeded: the server asks to be queried less often"},
        {"RMOT", "the association was altered remotely"},
        {"STEP", "its clock was stepped and it is not synchronised again yet"},
    };
    for (const Meaning& m : MEANINGS)
        if (m.code == code)
            return m.meaning;
    return "";
}

std::string kiss_text(std::string_view code) {
    std::string text = "kiss code " + ascii(code);
    if (std::string_view meaning = kiss_meaning(code); !meaning.empty())
        text += " (" + std::string(meaning) + ")";
    return text;
}

// RFC 5905, section 7.4: RATE asks a client to slow down, which a monitor
// can; INIT and STEP are a server not (or not again) synchronised; every
// other code refuses the client.
Status kiss_status(std::string_view code) {
    return code == "RATE" ? Status::warning : Status::critical;
}

// The four bytes of the identifier as the server sent them, its zero
// bytes left out, as printable ASCII.
std::string identifier_bytes(std::uint32_t word) {
    std::string key = ref_id_key(word);
    key.erase(std::remove(key.begin(), key.end(), '\0'), key.end());
    return key.empty() ? "NULL" : ascii(key);
}

// What the reply names for its time: a stratum-1 server its source, one
// of strata 2 to 15 its upstream (or a source named in its place), any
// other its identifier.
std::string reference_text(const NTPPacket& reply) {
    if (names_reference_source(reply.stratum)) {
        if (auto clock = reference_clock(reply.ref_id_word))
            return "source " + clock->name;
        return "source " + identifier_bytes(reply.ref_id_word);
    }
    if (names_upstream(reply.stratum)) {
        if (auto source = source_named_as_upstream(reply.ref_id_word))
            return "source " + ascii(source->name);
        return "upstream " + dotted_address(reply.ref_id_word);
    }
    return "reference " + dotted_address(reply.ref_id_word);
}

// Why a reply that carries time is unsynchronised: each rule of its own
// word that holds, or its root distance.
std::string unsynchronised_reason(const NTPPacket& reply, const Reading& reading) {
    if (reading.unsynchronised == Unsynchronised::root_distance)
        return "root distance " + seconds_text(reading.root_distance);
    std::string reason;
    if (leap_alarm(reply))
        reason = "leap indicator " + std::to_string(ALARM_LEAP_INDICATOR);
    if (unsynchronised_stratum(reply))
        reason +=
            (reason.empty() ? "" : ", ") + std::string("stratum ") + std::to_string(reply.stratum);
    return reason;
}

// A metric's words, with the range that it broke, if any.
std::string metric_text(const std::string& words, double value, const std::optional<Range>& warning,
                        const std::optional<Range>& critical) {
    switch (threshold_status(value, warning, critical)) {
    case Status::critical: return words + " (critical " + ascii(critical->text) + ")";
    case Status::warning: return words + " (warning " + ascii(warning->text) + ")";
    case Status::ok:
    case Status::unknown: break;
    }
    return words;
}

std::string range_text(const std::optional<Range>& range) {
    return range ? ascii(range->text) : "";
}

// The status and words of an exchange that failed.
Finding failure_finding(const std::string& server, long long port, long long timeout) {
    try {
        throw;
    } catch (const TimeoutError&) {
        return {Status::critical, "no response from " + ascii(server) + ":" + std::to_string(port) +
                                      " within " + std::to_string(timeout) + " s"};
    } catch (const RequestUnsent& e) {
        return {Status::critical, ascii(e.what())};
    } catch (const ServerFailure& e) {
        return {Status::critical, ascii(e.what())};
    } catch (const std::exception& e) {
        return {Status::unknown, ascii(e.what())};
    }
}

// What ends a walk, after the host's own finding: a source reached is as
// good as the host; a server whose reply breaks the chain is CRITICAL; a
// server this machine cannot follow on WARNING, since the chain is not
// verified from here. A stop at the host for what the host's finding
// already says (its kiss, its being unsynchronised) adds nothing.
Finding chain_end(const Step& step, const std::string& host, const std::string& last,
                  const NTPPacket& reply, const Reading& reading, std::size_t answered) {
    std::string servers = std::to_string(answered) + (answered == 1 ? " server" : " servers");
    if (const auto* source = std::get_if<Source>(&step))
        return {Status::ok,
                "chain of " + servers + " to " + ascii(source->name) + " at " + ascii(last)};
    const Stop& stop = std::get<Stop>(step);
    const std::string broken = "chain broken at " + ascii(stop.server) + ": ";
    const std::string unverified = "chain not verified from here: ";
    const std::string named = ascii(stop.detail) + ", named by " + ascii(stop.server);
    bool at_host = answered == 1 && stop.server == host;
    switch (stop.why) {
    case Stop::Why::kiss:
        if (at_host)
            return {Status::ok, ""};
        return {Status::critical, broken + kiss_text(stop.detail)};
    case Stop::Why::unsynchronised:
        if (at_host)
            return {Status::ok, ""};
        return {Status::critical,
                broken + "unsynchronised (" + unsynchronised_reason(reply, reading) + ")"};
    case Stop::Why::no_reference:
        return {Status::critical,
                broken + "stratum " + std::to_string(stop.stratum) + " names no upstream"};
    case Stop::Why::loop:
        return {Status::critical,
                "chain broken at " + ascii(last) + ": a loop back to " + ascii(stop.server)};
    case Stop::Why::too_long:
        return {Status::critical, "chain broken at " + ascii(last) + ": longer than " +
                                      std::to_string(MAX_CHAIN_SERVERS) + " servers"};
    case Stop::Why::reserved_or_group:
        return {Status::warning,
                unverified + named + ", is a reserved, group or broadcast address"};
    case Stop::Why::server_loopback:
        return {Status::warning, unverified + named + ", is that server's own loopback address"};
    case Stop::Why::no_route: return {Status::warning, unverified + "no route to " + named};
    case Stop::Why::prohibited:
        return {Status::warning, unverified + "sending to " + named + ", is prohibited here"};
    }
    return {Status::unknown, "an ending of the walk without words"};
}

// Writes text whole to out and flushes it: false, with errno saying why,
// when any of it could not be written (a closed descriptor, a full device,
// a pipe whose reader is gone while SIGPIPE is ignored).
bool write_whole(std::FILE* out, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0 &&
           !std::ferror(out);
}

// What a run that wrote its output ends with: status, or UNKNOWN with a
// line on err where the output was lost, since an engine that reads no
// line must not be told by the status alone that all is well.
int written(std::FILE* out, std::FILE* err, const std::string& text, Status status) {
    if (write_whole(out, text))
        return static_cast<int>(status);
    std::fprintf(err, "check_ntp_server: cannot write the plugin's output: %s\n",
                 std::strerror(errno));
    return static_cast<int>(Status::unknown);
}

std::string status_line(const Finding& finding, const std::string& performance) {
    std::string line = "NTP " + std::string(status_name(finding.status)) + ": " + finding.text;
    if (!performance.empty())
        line += "|" + performance;
    return line;
}

}  // namespace

std::string_view status_name(Status status) {
    switch (status) {
    case Status::ok: return "OK";
    case Status::warning: return "WARNING";
    case Status::critical: return "CRITICAL";
    case Status::unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
}

Status worst(Status a, Status b) {
    return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

std::string ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c < 0x20 || c > 0x7E || c == '|')
            c = '?';
    return out;
}

Status threshold_status(double value, const std::optional<Range>& warning,
                        const std::optional<Range>& critical) {
    if (critical && alerts(*critical, value))
        return Status::critical;
    if (warning && alerts(*warning, value))
        return Status::warning;
    return Status::ok;
}

Finding judge_reply(const NTPPacket& reply, const Reading& reading, const PluginOptions& options) {
    if (reading.kiss)
        return {kiss_status(*reading.kiss), kiss_text(*reading.kiss)};
    double offset = std::fabs(reading.offset);
    auto stratum = static_cast<double>(reply.stratum);
    std::string facts =
        metric_text("offset " + signed_seconds_text(reading.offset), offset, options.offset_warning,
                    options.offset_critical) +
        ", " +
        metric_text("stratum " + std::to_string(reply.stratum), stratum, options.stratum_warning,
                    options.stratum_critical) +
        ", " + reference_text(reply) + ", " +
        metric_text("root distance " + seconds_text(reading.root_distance), reading.root_distance,
                    options.distance_warning, options.distance_critical);
    if (reading.unsynchronised != Unsynchronised::no)
        return {Status::critical,
                "unsynchronised (" + unsynchronised_reason(reply, reading) + "): " + facts};
    Status status =
        worst(threshold_status(offset, options.offset_warning, options.offset_critical),
              worst(threshold_status(stratum, options.stratum_warning, options.stratum_critical),
                    threshold_status(reading.root_distance, options.distance_warning,
                                     options.distance_critical)));
    return {status, facts};
}

std::string performance_data(const NTPPacket& reply, const Reading& reading,
                             const PluginOptions& options) {
    if (reading.kiss)
        return "";
    return format("offset=%.6fs;", reading.offset) + ascii(options.offset_warning.text) + ";" +
           ascii(options.offset_critical.text) + ";; " +
           format("delay=%.6fs;;;0; ", reading.delay) + "stratum=" + std::to_string(reply.stratum) +
           ";" + range_text(options.stratum_warning) + ";" + range_text(options.stratum_critical) +
           ";0;" + std::to_string(MAX_STRATUM) + " " +
           format("root_distance=%.6fs;", reading.root_distance) +
           range_text(options.distance_warning) + ";" + range_text(options.distance_critical) +
           ";0;";
}

std::string verbose_line(std::string_view server, const NTPPacket& reply, const Reading& reading) {
    std::string line = ascii(server) + ": ";
    if (reading.kiss)
        return line + kiss_text(*reading.kiss);
    return line + "offset " + signed_seconds_text(reading.offset) + ", delay " +
           seconds_text(reading.delay) + ", stratum " + std::to_string(reply.stratum) + ", " +
           reference_text(reply) + ", root distance " + seconds_text(reading.root_distance) +
           ", leap indicator " + std::to_string(reply.leap_indicator) + ", version " +
           std::to_string(reply.version_number) + ", precision " + std::to_string(reply.precision);
}

int plugin_run(std::span<char* const> args, std::FILE* out, std::FILE* err,
               const Exchange& exchange, Clocks& clocks) {
    std::vector<std::string> lines;
    auto finish = [&](const Finding& finding, const std::string& performance) {
        std::string text = status_line(finding, performance) + "\n";
        for (const std::string& line : lines)
            text += line + "\n";
        return written(out, err, text, finding.status);
    };

    PluginCommandLine command_line = parse_plugin_command_line(args);
    switch (command_line.outcome) {
    case PluginCommandLine::Outcome::help:
        return written(out, err, plugin_help_text() + "\n", Status::unknown);
    case PluginCommandLine::Outcome::version:
        return written(out, err,
                       std::string("check_ntp_server ") + NTPCHECK_VERSION + " (ntpcheck)\n",
                       Status::unknown);
    case PluginCommandLine::Outcome::usage_error:
        return finish({Status::unknown,
                       ascii(command_line.message) + " (check_ntp_server --help has the usage)"},
                      "");
    case PluginCommandLine::Outcome::run: break;
    }
    const PluginOptions& options = command_line.options;
    const auto port = static_cast<std::uint16_t>(options.port);
    const Wait wait{options.timeout, seconds_after(clocks.steady(), options.timeout)};

    ChainWalk chain(options.host);
    Reply reply;
    try {
        reply = exchange(options.host, port, wait);
    } catch (...) {
        return finish(failure_finding(options.host, options.port, options.timeout), "");
    }
    Reading reading = read_reply(reply.packet, reply.request_time, reply.arrive_time);
    Finding finding = judge_reply(reply.packet, reading, options);
    std::string performance = performance_data(reply.packet, reading, options);
    if (options.verbose > 0)
        lines.push_back(verbose_line(options.host, reply.packet, reading));
    if (!options.chain)
        return finish(finding, performance);

    // The walk, each reply waiting at most what is left of the whole
    // check's time.
    std::string last = options.host;
    Step step = chain.after_reply(reply.packet, reading, reply.server.address);
    Finding end;
    for (;;) {
        if (!std::holds_alternative<Follow>(step)) {
            end = chain_end(step, options.host, last, reply.packet, reading, chain.answered());
            break;
        }
        std::string server = chain.server();
        const std::string named = ascii(server) + ", named by " + ascii(last);
        try {
            if (clocks.steady() >= *wait.until)
                throw TimeoutError();
            reply = exchange(server, port, wait);
        } catch (const TimeoutError&) {
            end = {Status::warning, "chain not verified from here: no response from " + named +
                                        ", in the time left"};
            break;
        } catch (const RequestUnsent& unsent) {
            end = chain_end(*chain.unsent(unsent.why), options.host, last, reply.packet, reading,
                            chain.answered());
            break;
        } catch (const ServerFailure& failure) {
            end = {Status::critical,
                   "chain broken at " + ascii(server) + ": " + ascii(failure.what())};
            break;
        } catch (const std::exception& failure) {
            end = {Status::unknown, "chain not verified: " + ascii(failure.what())};
            break;
        }
        reading = read_reply(reply.packet, reply.request_time, reply.arrive_time);
        if (options.verbose > 0)
            lines.push_back(verbose_line(server, reply.packet, reading));
        last = server;
        step = chain.after_reply(reply.packet, reading, reply.server.address);
    }
    finding.status = worst(finding.status, end.status);
    if (!end.text.empty())
        finding.text += "; " + end.text;
    if (!performance.empty())
        performance += " ";
    performance +=
        "chain=" + std::to_string(chain.answered()) + ";;;0;" + std::to_string(MAX_CHAIN_SERVERS);
    return finish(finding, performance);
}
