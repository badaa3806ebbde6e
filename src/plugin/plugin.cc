#include "plugin/plugin.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.h"
#include "plugin/nts_check.h"

namespace {

// A number to the microsecond ("%.6f", or signed "%+.6f"), in the C
// locale the program runs in.
std::string microseconds(double value, bool sign = false) {
    auto print = [&](char* out, std::size_t size) {
        return sign ? std::snprintf(out, size, "%+.6f", value)
                    : std::snprintf(out, size, "%.6f", value);
    };
    int length = print(nullptr, 0);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        print(text.data(), text.size() + 1);
    return text;
}

// Seconds as the text shows them.
std::string seconds_text(double seconds) {
    return microseconds(seconds) + " s";
}
std::string signed_seconds_text(double seconds) {
    return microseconds(seconds, true) + " s";
}

std::string kiss_text(std::string_view code) {
    std::string text = "kiss code " + std::string(code);
    if (std::string_view meaning = kiss_meaning(code); !meaning.empty())
        text += " (" + std::string(meaning) + ")";
    return text;
}

// RFC 5905, section 7.4: RATE asks a client to slow down, which a monitor
// can; INIT and STEP are a server not (or not again) synchronised; every
// other code refuses the client.
Status kiss_status(std::string_view code) {
    return code == RATE_KISS ? Status::warning : Status::critical;
}

// A source as every place of the line names it: its identifier's bytes,
// each beyond ASCII one '?', or four zero bytes by their row of
// REF_ID_TABLE.
std::string source_name(const Source& source) {
    return ascii(source.bytes.empty() ? source.description : source.bytes);
}

// What a reply names for its time, by its verdict: a source, its upstream
// (or an address in its place), or at a stratum that names neither, its
// identifier as an address.
std::string reference_text(const NTPPacket& reply, const std::optional<Reference>& reference) {
    if (!reference)
        return "reference " + reply.ref_id;
    if (const auto* source = std::get_if<Source>(&*reference))
        return "source " + source_name(*source);
    return "upstream " + reply.ref_id;
}

std::optional<Reference> reference_of(const Verdict& verdict) {
    if (const auto* unsynchronised = std::get_if<Unsynchronised>(&verdict))
        return unsynchronised->reference;
    if (const auto* synchronised = std::get_if<Synchronised>(&verdict))
        return synchronised->reference;
    return std::nullopt;
}

// Why a server is unsynchronised: each rule of its own word that holds,
// or its root distance.
std::string unsynchronised_reason(const Unsynchronised& server) {
    if (!server.declared())
        return "root distance " + seconds_text(server.measured.root_distance);
    std::string reason;
    if (server.leap_alarm)
        reason = "leap indicator " + std::to_string(ALARM_LEAP_INDICATOR);
    if (server.unsynchronised_stratum)
        reason += (reason.empty() ? "" : ", ") + std::string("stratum ") +
                  std::to_string(server.measured.stratum);
    return reason;
}

// What the kernel's time stamps left untimed of the exchange, after the
// offset of a -v line: ", uncertain by B s (a send of W s that the kernel
// did not stamp)", or its arrival, or both; empty where they timed both
// ends. The round trip (the delay) holds either.
std::string untimed_text(const Reply& reply) {
    const Untimed& untimed = reply.untimed;
    std::string send = "a send of " + seconds_text(untimed.send_wait);
    std::string what;
    if (untimed.send_wait > 0 && untimed.arrival)
        what = send + " and an arrival";
    else if (untimed.send_wait > 0)
        what = send;
    else if (untimed.arrival)
        what = "an arrival";
    else
        return "";
    return ", uncertain by " + seconds_text(untimed_bound(reply)) + " (" + what +
           " that the kernel did not stamp)";
}

// The line's texts, each written once.
constexpr std::string_view BROKEN = "chain broken at ";
constexpr std::string_view UNVERIFIED = "chain not verified from here: ";
constexpr std::string_view NO_RESPONSE = "no response from ";

std::string broken_at(const std::string& server) {
    return std::string(BROKEN) + server + ": ";
}

// A metric's value in its performance data: seconds to the microsecond,
// a count as a whole number.
std::string value_text(const Metric& metric) {
    if (metric.unit == Metric::Unit::seconds)
        return microseconds(metric.value) + "s";
    return std::to_string(static_cast<long long>(metric.value));
}

std::string range_text(const std::optional<Range>& range) {
    return range ? range->text : "";
}

std::string bound_text(std::optional<double> bound) {
    return bound ? std::to_string(static_cast<long long>(*bound)) : "";
}

// The metrics of a reply that carries time, in the order of its
// performance data.
struct ReplyMetrics {
    Metric offset, delay, stratum, root_distance;
};

// The offset that -w and -c judge: as measured, or less the offset that
// -o expects, from which the words say how far it is.
Metric offset_metric(const Measured& numbers, const PluginOptions& options) {
    const double expected = options.expected_offset;
    const double offset = numbers.offset - expected;
    std::string words = "offset " + signed_seconds_text(offset);
    if (expected != 0)
        words += " from the expected " + plain_number(expected) + " s";
    return {"offset",
            offset,
            Metric::Unit::seconds,
            options.offset_warning,
            options.offset_critical,
            std::nullopt,
            std::nullopt,
            std::move(words),
            true};
}

ReplyMetrics reply_metrics(const Measured& numbers, const PluginOptions& options) {
    using Unit = Metric::Unit;
    return {
        offset_metric(numbers, options),
        {"delay", numbers.delay, Unit::seconds, std::nullopt, std::nullopt, 0, std::nullopt, "",
         false},
        {"stratum", static_cast<double>(numbers.stratum), Unit::count, options.stratum_warning,
         options.stratum_critical, 0, MAX_STRATUM, "stratum " + std::to_string(numbers.stratum),
         false},
        {"root_distance", numbers.root_distance, Unit::seconds, options.distance_warning,
         options.distance_critical, 0, std::nullopt,
         "root distance " + seconds_text(numbers.root_distance), false},
    };
}

// The walk's one metric: the servers that answered.
Metric chain_metric(std::size_t answered) {
    return {"chain",
            static_cast<double>(answered),
            Metric::Unit::count,
            std::nullopt,
            std::nullopt,
            0,
            static_cast<double>(MAX_CHAIN_SERVERS),
            "",
            false};
}

// The status and words of an exchange that failed.
Finding failure_finding(const std::string& server, long long port, long long timeout) {
    try {
        throw;
    } catch (const TimeoutError&) {
        return {Status::critical, std::string(NO_RESPONSE) +
                                      host_port_text(server, static_cast<std::uint16_t>(port)) +
                                      " within " + std::to_string(timeout) + " s"};
    } catch (const RequestUnsent& e) {
        return {Status::critical, e.what()};
    } catch (const ServerFailure& e) {
        return {Status::critical, e.what()};
    } catch (const std::exception& e) {
        return {Status::unknown, e.what()};
    }
}

std::string servers_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " server" : " servers");
}

// What the walk meets before asking a server past --chain-depth.
struct DepthReached {};

// What ends a walk, after the host's own finding: a source reached is as
// good as the host; a server whose reply breaks the chain is CRITICAL; a
// server this machine cannot follow on WARNING, since the chain is not
// verified from here. A stop at the host for what the host's finding
// already says (its kiss, its being unsynchronised) adds nothing.
Finding chain_end(const Step& step, const std::string& host, const std::string& last,
                  std::size_t answered, const std::string& remark) {
    if (const auto* source = std::get_if<Source>(&step))
        return {Status::ok, "chain of " + servers_text(answered) + " to " + source_name(*source) +
                                " at " + last};
    const Stop& stop = std::get<Stop>(step);
    const std::string broken = broken_at(stop.server);
    const std::string unverified(UNVERIFIED);
    const std::string named = stop.next + ", named by " + stop.server;
    bool at_host = answered == 1 && stop.server == host;
    switch (stop.why) {
    case Stop::Why::kiss:
        if (at_host)
            return {Status::ok, ""};
        return {Status::critical, broken + kiss_text(stop.kiss)};
    case Stop::Why::unsynchronised:
        if (at_host)
            return {Status::ok, ""};
        return {Status::critical,
                broken + "unsynchronised (" + unsynchronised_reason(stop.unsynchronised) + ")"};
    case Stop::Why::no_reference:
        return {Status::critical,
                broken + "stratum " + std::to_string(stop.stratum) + " names no upstream"};
    case Stop::Why::loop: return {Status::critical, broken + "a loop back to " + stop.next};
    case Stop::Why::too_long:
        return {Status::critical,
                broken + "longer than " + std::to_string(MAX_CHAIN_SERVERS) + " servers"};
    case Stop::Why::reserved_or_group:
        return {Status::warning,
                unverified + named + ", is a reserved, group or broadcast address" + remark};
    case Stop::Why::server_loopback:
        return {Status::warning,
                unverified + named + ", is that server's own loopback address" + remark};
    case Stop::Why::no_route:
        return {Status::warning, unverified + "no route to " + named + remark};
    case Stop::Why::prohibited:
        return {Status::warning,
                unverified + "sending to " + named + ", is prohibited here" + remark};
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

// An IPv4 upstream under -6, which asks IPv6 addresses alone: not asked.
class FamilyLeftOut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// RFC 5905, section 7.3: a server synchronised to an IPv6 upstream names
// the first four bytes of a hash of its address, which read as an IPv4
// address that is none of the upstream's. Where the server was asked over
// IPv6 the walk cannot tell that from an IPv4 upstream, and says so
// beside each ending that did not verify the chain.
constexpr std::string_view IPV6_HASH_REMARK =
    " (a server asked over IPv6 may name an IPv6 upstream by a hash of its address, which no "
    "walk can follow)";

// The plugin's steps of the walk from one address of the host: the
// host's reply judged, a line of -v for each reply, and with -r what ends
// the chain, each upstream waiting at most what is left of the whole
// check's time.
class PluginWalk final : public Walker {
public:
    PluginWalk(const PluginOptions& options, Clocks& clocks, SteadyClock::time_point until,
               std::string asked)
        : options_(options), clocks_(clocks), until_(until), asked_(std::move(asked)) {}

    void before_query(const ChainWalk& chain) override {
        if (chain.named_by().empty())
            return;
        if (chain.answered() >= options_.chain_depth)
            throw DepthReached();
        if (clocks_.steady() >= until_)
            throw TimeoutError();
        // The upstreams a reference identifier names are IPv4 addresses.
        if (options_.families == Families::ipv6)
            throw FamilyLeftOut(chain.server() + ", named by " + chain.named_by() +
                                ", is an IPv4 address, which -6 leaves out");
    }
    bool reply(const ChainWalk& chain, const Reply& reply) override {
        if (chain.named_by().empty()) {
            Judged judged = judge_reply(reply, options_);
            finding = std::move(judged.finding);
            performance = std::move(judged.performance);
        }
        if (options_.verbose > 0)
            lines.push_back(verbose_line(chain.server(), reply));
        return options_.chain;
    }
    void end(const ChainWalk& chain, const Step& step) override {
        answered = chain.answered();
        ending = chain_end(step, asked_, chain.server(), answered, remark(chain));
    }
    void failed(const ChainWalk& chain) override {
        answered = chain.answered();
        if (chain.named_by().empty()) {
            host_failed = true;
            finding = failure_finding(asked_, options_.port, options_.timeout);
            if (options_.quiet && finding.status == Status::critical)
                finding.status = Status::unknown;
            return;
        }
        const std::string& server = chain.server();
        const std::string named = ", named by " + chain.named_by();
        const std::string unverified(UNVERIFIED);
        try {
            throw;
        } catch (const DepthReached&) {
            // The servers asked are all the walk was asked to check: each
            // was judged by its own reply, and the one past them is left
            // unasked by the user's choice, not for want of an answer.
            ending = {Status::ok, "chain of " + servers_text(answered) + " to " + chain.named_by() +
                                      " (--chain-depth " + std::to_string(options_.chain_depth) +
                                      ")"};
        } catch (const TimeoutError&) {
            ending = {Status::warning, unverified + std::string(NO_RESPONSE) + server + named +
                                           ", in the time left" + remark(chain)};
        } catch (const FamilyLeftOut& left_out) {
            ending = {Status::warning, unverified + left_out.what() + remark(chain)};
        } catch (const Undelivered& undelivered) {
            ending = {Status::warning, unverified + undelivered.what() + named + remark(chain)};
        } catch (const ServerFailure& failure) {
            ending = {Status::critical, broken_at(server) + failure.what()};
        } catch (const std::exception& failure) {
            ending = {Status::unknown, std::string("chain not verified: ") + failure.what()};
        }
    }

    Finding finding;  // of the host's reply, or of its failed exchange
    bool host_failed = false;
    std::string performance;  // of the host's reply
    Finding ending;           // what ended the chain
    std::size_t answered = 0;
    std::vector<std::string> lines;  // of -v

private:
    // The remark on an upstream named by the host asked over IPv6.
    std::string remark(const ChainWalk& chain) const {
        bool by_host =
            chain.named_by() == asked_ || (chain.named_by().empty() && chain.server() == asked_);
        return by_host && asked_.find(':') != std::string::npos ? std::string(IPV6_HASH_REMARK)
                                                                : "";
    }

    const PluginOptions& options_;
    Clocks& clocks_;
    SteadyClock::time_point until_;
    std::string asked_;
};

// What the check of one address found: its status and words, its
// performance data, its lines of -v.
struct AddressCheck {
    std::string address;
    Finding finding;
    std::string performance;
    std::vector<std::string> lines;
    bool host_failed = false;
    Finding ending;  // with -r, what ended the chain
    std::size_t answered = 0;
};

AddressCheck check_address(const std::string& address, const PluginOptions& options,
                           const Wait& wait, const Exchange& exchange, Clocks& clocks) {
    PluginWalk walk(options, clocks, *wait.until, address);
    walk_from(address, static_cast<std::uint16_t>(options.port), wait, exchange, walk);
    AddressCheck checked{address,          walk.finding, walk.performance, std::move(walk.lines),
                         walk.host_failed, walk.ending,  walk.answered};
    if (walk.host_failed || !options.chain)
        return checked;
    const Finding& end = walk.ending;
    checked.finding.status = worst(checked.finding.status, end.status);
    if (!end.text.empty())
        checked.finding.text += ", " + end.text;
    if (!checked.performance.empty())
        checked.performance += " ";
    checked.performance += performance(chain_metric(walk.answered));
    return checked;
}

// Each address checked at once, on a thread of its own, within the one
// deadline of the whole check, so that an address that does not answer
// costs no other its time; in the order given.
std::vector<AddressCheck> check_addresses(const std::vector<std::string>& addresses,
                                          const PluginOptions& options, const Wait& wait,
                                          const Exchange& exchange, Clocks& clocks) {
    std::vector<AddressCheck> checks(addresses.size());
    if (addresses.size() == 1) {
        checks[0] = check_address(addresses[0], options, wait, exchange, clocks);
        return checks;
    }
    auto check_one = [&](std::size_t i) {
        try {
            checks[i] = check_address(addresses[i], options, wait, exchange, clocks);
        } catch (const std::exception& e) {
            checks[i].address = addresses[i];
            checks[i].finding.status = Status::unknown;
            checks[i].finding.text = e.what();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // Where no thread can be made, the address is checked on this one.
        try {
            threads.emplace_back(check_one, i);
        } catch (const std::system_error&) {
            check_one(i);
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    return checks;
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

std::string line_text(std::string_view text) {
    std::string out = printable(text);
    for (char& c : out)
        if (c == '|' || c == ';')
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

Finding evaluate(const Metric& metric) {
    double judged = metric.absolute ? std::fabs(metric.value) : metric.value;
    Status status = threshold_status(judged, metric.warning, metric.critical);
    switch (status) {
    case Status::critical:
        return {status, metric.words + " (critical " + metric.critical->text + ")"};
    case Status::warning: return {status, metric.words + " (warning " + metric.warning->text + ")"};
    case Status::ok:
    case Status::unknown: break;
    }
    return {status, metric.words};
}

std::string performance(const Metric& metric) {
    return metric.label + "=" + value_text(metric) + ";" + range_text(metric.warning) + ";" +
           range_text(metric.critical) + ";" + bound_text(metric.min) + ";" +
           bound_text(metric.max);
}

Judged judge_reply(const Reply& reply, const PluginOptions& options) {
    if (const auto* kiss = std::get_if<Kiss>(&reply.verdict))
        return {{kiss_status(kiss->code), kiss_text(kiss->code)}, ""};
    const ReplyMetrics metrics = reply_metrics(*measured(reply.verdict), options);
    const Finding offset = evaluate(metrics.offset);
    const Finding stratum = evaluate(metrics.stratum);
    const Finding distance = evaluate(metrics.root_distance);
    std::string facts = offset.text + ", " + stratum.text + ", " +
                        reference_text(reply.packet, reference_of(reply.verdict)) + ", " +
                        distance.text;
    std::string data = performance(metrics.offset) + " " + performance(metrics.delay) + " " +
                       performance(metrics.stratum) + " " + performance(metrics.root_distance);
    if (const auto* unsynchronised = std::get_if<Unsynchronised>(&reply.verdict))
        return {{Status::critical,
                 "unsynchronised (" + unsynchronised_reason(*unsynchronised) + "): " + facts},
                std::move(data)};
    Status status = worst(offset.status, worst(stratum.status, distance.status));
    return {{status, std::move(facts)}, std::move(data)};
}

std::string verbose_line(std::string_view server, const Reply& reply) {
    std::string line = std::string(server) + ": ";
    if (const auto* kiss = std::get_if<Kiss>(&reply.verdict))
        return line_text(line + kiss_text(kiss->code));
    const Measured& numbers = *measured(reply.verdict);
    const NTPPacket& packet = reply.packet;
    return line_text(
        line + "offset " + signed_seconds_text(numbers.offset) + untimed_text(reply) + ", delay " +
        seconds_text(numbers.delay) + ", stratum " + std::to_string(numbers.stratum) + ", " +
        reference_text(packet, reference_of(reply.verdict)) + ", root distance " +
        seconds_text(numbers.root_distance) + ", leap indicator " +
        std::to_string(packet.leap_indicator) + ", version " +
        std::to_string(packet.version_number) + ", precision " + std::to_string(packet.precision));
}

std::string status_line(const Finding& finding, const std::string& performance_data) {
    std::string line =
        line_text("NTP " + std::string(status_name(finding.status)) + ": " + finding.text);
    if (!performance_data.empty()) {
        line += '|';
        line += ascii(performance_data);
    }
    return line;
}

Resolver resolver_on(Network& network) {
    return [&network](const std::string& host, Families families, SteadyClock::time_point until) {
        std::vector<std::string> texts;
        for (const Endpoint& address : network.addresses(host, until, families))
            texts.push_back(address_text(address));
        return texts;
    };
}

std::optional<std::string> host_to_resolve(const std::string& host, std::string& refused) {
    if (host.empty() || host.front() != '[')
        return host;
    std::size_t close = host.find(']');
    if (close == std::string::npos) {
        refused = "-H/--hostname: '" + host + "' has no closing bracket";
        return std::nullopt;
    }
    std::string inside = host.substr(1, close - 1);
    if (close + 1 != host.size()) {
        refused = "-H/--hostname: '" + host +
                  "' has something after its bracket: give the port with -p, the address "
                  "without one";
        return std::nullopt;
    }
    if (inside.find(':') == std::string::npos) {
        refused = "-H/--hostname: '" + host + "' has brackets around no IPv6 address";
        return std::nullopt;
    }
    return inside;
}

int plugin_run(std::span<char* const> args, std::FILE* out, std::FILE* err,
               const Exchange& exchange, const Resolver& resolve, Clocks& clocks) {
    std::vector<std::string> lines;
    auto finish = [&](const Finding& finding, const std::string& performance) {
        std::string text = status_line(finding, performance) + "\n";
        for (const std::string& line : lines)
            text += line + "\n";
        return written(out, err, text, finding.status);
    };
    auto usage_error = [&](const std::string& message) {
        return finish({Status::unknown, message + " (check_ntp_server --help has the usage)"}, "");
    };

    PluginCommandLine command_line = parse_plugin_command_line(args);
    switch (command_line.outcome) {
    case PluginCommandLine::Outcome::help:
        return written(out, err, plugin_help_text() + "\n", Status::unknown);
    case PluginCommandLine::Outcome::version:
        return written(out, err,
                       std::string("check_ntp_server ") + NTPCHECK_VERSION + " (ntpcheck)\n",
                       Status::unknown);
    case PluginCommandLine::Outcome::usage_error: return usage_error(command_line.message);
    case PluginCommandLine::Outcome::run: break;
    }
    const PluginOptions& options = command_line.options;
    const Wait wait{options.timeout, seconds_after(clocks.steady(), options.timeout)};
    std::string refused;
    const std::optional<std::string> host = host_to_resolve(options.host, refused);
    if (!host)
        return usage_error(refused);

    std::optional<NtsChecked> nts;
    if (options.nts) {
        nts = nts_check(options, *wait.until, system_network(), clocks);
        lines = std::move(nts->lines);
        if (!nts->authenticated || !options.chain)
            return finish(nts->finding, nts->performance);
    }
    std::vector<std::string> addresses;
    try {
        addresses = resolve(*host, options.families, *wait.until);
    } catch (...) {
        Finding failed = failure_finding(*host, options.port, options.timeout);
        if (options.quiet && failed.status == Status::critical)
            failed.status = Status::unknown;
        return finish(failed, "");
    }
    if (addresses.empty())
        return finish({options.quiet ? Status::unknown : Status::critical,
                       "cannot resolve '" + *host + "': no address"},
                      "");
    if (!options.every_address)
        addresses.resize(1);
    std::vector<AddressCheck> checks = check_addresses(addresses, options, wait, exchange, clocks);

    // The worst address, the first of the worst status.
    std::size_t worst_at = 0;
    for (std::size_t i = 1; i < checks.size(); ++i)
        if (worst(checks[i].finding.status, checks[worst_at].finding.status) !=
            checks[worst_at].finding.status)
            worst_at = i;
    const AddressCheck& chosen = checks[worst_at];
    Finding finding = chosen.finding;
    if (checks.size() > 1)
        finding.text = std::to_string(checks.size()) + " addresses of " + *host +
                       " checked, the worst " + chosen.address + ": " + finding.text;
    else if (chosen.address != *host)
        finding.text = chosen.address + " of " + *host + ": " + finding.text;
    // Its performance data, or where it has none the first address's that has.
    std::string performance = chosen.performance;
    for (std::size_t i = 0; i < checks.size() && performance.empty(); ++i)
        performance = checks[i].performance;
    // With -v, each address's own line where there are several, then the
    // lines of the servers it asked.
    for (const AddressCheck& check : checks) {
        if (options.verbose == 0)
            break;
        if (checks.size() > 1)
            lines.push_back(ascii(check.address + ": " +
                                  std::string(status_name(check.finding.status)) + ", " +
                                  check.finding.text));
        lines.insert(lines.end(), check.lines.begin(), check.lines.end());
    }
    if (nts) {
        // With --nts the host's finding is the authenticated reply's; the walk
        // went on from the host's plain reply, and adds its ending.
        if (chosen.host_failed)
            return finish(chosen.finding, chosen.performance);
        finding = nts->finding;
        finding.status = worst(finding.status, chosen.ending.status);
        if (!chosen.ending.text.empty())
            finding.text += ", " + chosen.ending.text;
        performance = nts->performance + " " + ::performance(chain_metric(chosen.answered));
    }
    return finish(finding, performance);
}
