// check_ntp_server, the monitoring plugin: ntpcheck's exchange and its
// reading of the reply (verdict.h), said as the statuses that Nagios,
// Icinga and their kin read. One line, "NTP STATUS: text|performance
// data", and the exit status of STATUS: OK 0, WARNING 1, CRITICAL 2,
// UNKNOWN 3; with -v a line more for each server that answered. Standard
// error carries one line only where that output could not be written.
//
// The text is English and printable ASCII: every byte a server chose or
// the user typed that is not is shown as '?', and so is '|', which would
// start the performance data. Numbers are written in the C locale, since
// the program never sets one.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clocks.h"
#include "plugin_cmdline.h"
#include "query.h"
#include "verdict.h"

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

// The status that value gets: CRITICAL where the critical range alerts,
// else WARNING where the warning range does, else OK. Either may be none.
Status threshold_status(double value, const std::optional<Range>& warning,
                        const std::optional<Range>& critical);

// The host's reply: a kiss its code's status (RATE WARNING, any other
// CRITICAL); an unsynchronised server CRITICAL, with why; else the worst
// that the thresholds give its absolute offset, its stratum and its root
// distance. The text names the offset, the stratum, the reference (the
// source, the upstream) and the root distance.
Finding judge_reply(const NTPPacket& reply, const Reading& reading, const PluginOptions& options);

// The performance data of the host's reply: offset, delay, stratum and
// root distance, with their ranges; empty for a kiss, which carries no
// time.
std::string performance_data(const NTPPacket& reply, const Reading& reading,
                             const PluginOptions& options);

// A line of -v for the reply of server.
std::string verbose_line(std::string_view server, const NTPPacket& reply, const Reading& reading);

// The run: the command line, the host's exchange and, with -r, the walk,
// the line to out and the exit status. exchange is check() on the
// system's machine in a run; clocks give the deadline of the whole check.
// Output that cannot be written whole ends the run UNKNOWN, whatever the
// check found, with one line on err ("check_ntp_server: cannot write the
// plugin's output: REASON").
int plugin_run(std::span<char* const> args, std::FILE* out, std::FILE* err,
               const Exchange& exchange, Clocks& clocks);
