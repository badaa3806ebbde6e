// Every line the run prints: the summary, the detailed report (-v), the
// rows of the reference chain table (-r), the lines that end a run or a
// walk, and the Output they go to.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "ntppacket.h"

// Standard output as the reports use it: every write ends with one line
// feed and reaches the stream at once. On a terminal, texts that come from
// the network are shown with their control characters as '?'.
class Output {
public:
    Output(std::FILE* stream, bool terminal) : stream_(stream), terminal_(terminal) {}

    // Writes text and a line feed, and flushes. Throws when the stream fails.
    void write(std::string_view text);

    // A text that a server chose, as it is to be shown on this output.
    std::string shown(std::string_view text) const;

private:
    std::FILE* stream_;
    bool terminal_;
};

// The server texts below are the command line's host or a dotted address
// made of a reply's identifier, and are written as they are.

// "SERVER - Ошибка подключения.": no reply in time.
void print_timeout(Output& out, std::string_view server);

void print_summary(Output& out, const NTPPacket& reply, double offset);

// "SERVER - Код KoD: CODE.": a kiss-o'-death, which carries no time.
void print_kiss(Output& out, std::string_view server, std::string_view code);

void print_detailed(Output& out, std::string_view server, long long port, const NTPPacket& reply,
                    double arrive_time, double offset);

// The chain table: server, stratum, reference, offset and precision.
void print_chain_header(Output& out);
void print_chain_row(Output& out, std::string_view server, const NTPPacket& reply, double offset);
// The row of the reference source that closes the chain, shown as stratum
// 0: that of a stratum-1 server, or a source named where an upstream
// server belongs.
void print_chain_source(Output& out, std::string_view name, std::string_view description);

// The lines that end a walk before the next server.
// A reply of stratum 0 or 16 to 255, whose reference identifier names no
// upstream: its kiss code, or that it names no reference, or that the
// server is not synchronised.
void print_chain_stop(Output& out, std::string_view server, const NTPPacket& reply);
// A reply of stratum 2 to 15 whose identifier is 0.0.0.0.
void print_no_reference(Output& out, std::string_view server, int stratum);
// An identifier that is no address to query: why the walk does not.
enum class NotQueried { reserved_or_group, server_loopback };
void print_not_queried(Output& out, std::string_view server, std::string_view reference,
                       NotQueried why);
// The next server was queried before.
void print_chain_loop(Output& out, std::string_view server);
// The next server would be one more than bound.
void print_chain_too_long(Output& out, std::string_view server, std::size_t bound);
