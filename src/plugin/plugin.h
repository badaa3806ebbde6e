// check_ntp_server, the monitoring plugin: the core's exchange, its walk
// and its verdict on each reply, said as the statuses that Nagios, Icinga
// and their kin read. One line, "NTP STATUS: text|performance
// data", and the exit status of STATUS: OK 0, WARNING 1, CRITICAL 2,
// UNKNOWN 3; with -v a line more for each server that answered. Standard
// error carries one line only where that output could not be written.
//
// The text is English and printable: what the user typed (a host name) is
// shown as itself where it is printable UTF-8, every control, format
// character and byte that is not UTF-8 as '?' (printable() of text.h); a
// server's bytes (a reference identifier) as printable ASCII, each other
// byte '?'. '|', which would start the performance data, and ';', which
// Nagios 4 rewrites to ':' in what it records, are '?' wherever they come
// from, and the line's own words use neither. Numbers are written in the
// C locale, since the program never sets one.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clocks.h"
#include "core/exchange.h"
#include "core/verdict.h"
#include "core/walk.h"
#include "plugin/cmdline.h"
#include "plugin/ranges.h"

enum class Status { ok = 0, warning = 1, critical = 2, unknown = 3 };

// "OK", "WARNING", "CRITICAL", "UNKNOWN".
std::string_view status_name(Status status);
// The worse of two statuses, UNKNOWN the worst: a check that could not be
// made says nothing of the server.
Status worst(Status a, Status b);

// What the plugin says of one thing: its status and the words for it.
struct Finding {
    Status status = Status::ok;
    std::string text;
};

// text as printable ASCII, '|' and every other byte '?'.
std::string ascii(std::string_view text);
// text as the line shows it: printable(), with '|' and ';' as '?'.
std::string line_text(std::string_view text);

// The status that value gets: CRITICAL where the critical range alerts,
// else WARNING where the warning range does, else OK. Either may be none.
Status threshold_status(double value, const std::optional<Range>& warning,
                        const std::optional<Range>& critical);

// One metric of the check, a row as the guidelines' performance data
// writes it (label=value[unit];warning;critical;min;max): evaluated once
// into a state and its words, its performance data from the same row.
struct Metric {
    enum class Unit {
        seconds,  // to the microsecond, unit "s"
        count,    // a whole number, no unit
    };
    std::string label;
    double value = 0;
    Unit unit = Unit::count;
    std::optional<Range> warning, critical;
    std::optional<double> min, max;
    // The words of the line's text for it ("stratum 2"); empty for a
    // metric that the text does not name.
    std::string words;
    // Whether the ranges judge its magnitude (the offset's, either way).
    bool absolute = false;
};

// The metric's state by its ranges (threshold_status), with its words and,
// where a range alerts, which: "offset +75.000000 s (warning 60)".
Finding evaluate(const Metric& metric);
// "offset=75.000000s;60;120;;".
std::string performance(const Metric& metric);

// The host's reply judged: a kiss its code's status (RATE WARNING, any
// other CRITICAL) and no performance data, since a kiss carries no time;
// an unsynchronised server CRITICAL, with why; else the worst state of its
// metrics, the absolute offset, the stratum and the root distance. The
// text names the offset, the stratum, the reference (the source, the
// upstream) and the root distance; the performance data are the offset,
// the delay, the stratum and the root distance, with their ranges.
struct Judged {
    Finding finding;
    std::string performance;
};
Judged judge_reply(const Reply& reply, const PluginOptions& options);

// A line of -v for the reply of server, printable: its numbers, and after
// the offset what widens its bound where the kernel's time stamps did not
// time the send or the arrival (Untimed, untimed_bound()).
std::string verbose_line(std::string_view server, const Reply& reply);

// The finished line, "NTP STATUS: text|performance data", made printable
// once: the text as line_text() has it, the performance data as ascii().
std::string status_line(const Finding& finding, const std::string& performance_data);

// The addresses of host that the plugin asks, of the families asked, in
// the resolver's order, each as the exchange takes it (dotted IPv4, IPv6
// text), within until. Throws as check() does where host has none.
using Resolver = std::function<std::vector<std::string>(const std::string& host, Families families,
                                                        SteadyClock::time_point until)>;
// The addresses network gives: Network::addresses().
Resolver resolver_on(Network& network);

// -H as the resolver takes it: an IPv6 address in brackets without them.
// A bracketed address with a port after it, or brackets around no IPv6
// address, are refused: nullopt, with the one line that says why in
// refused.
std::optional<std::string> host_to_resolve(const std::string& host, std::string& refused);

// The run: the command line, the host's addresses and, for the first (or
// with --every-address each, at once) its exchange and with -r the walk,
// the line to out and the exit status. exchange is check() on the
// system's machine in a run (the ICMP errors about the request heard),
// resolve its addresses; clocks give the deadline of the whole check.
// Output that cannot be written whole ends the run UNKNOWN, whatever the
// check found, with one line on err ("check_ntp_server: cannot write the
// plugin's output: REASON").
int plugin_run(std::span<char* const> args, std::FILE* out, std::FILE* err,
               const Exchange& exchange, const Resolver& resolve, Clocks& clocks);
