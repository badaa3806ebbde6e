// The three reports of a reply: the summary, the detailed report (-v) and
// the rows of the reference chain table (-r), and the Output they go to.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "ntppacket.h"

// Standard output as the reports use it: every write ends with one line
// feed and reaches the stream at once. On a terminal, texts that a server
// chooses are shown with their control characters as '?'.
class Output {
public:
    Output(std::FILE* stream, bool terminal) : stream_(stream), terminal_(terminal) {}

    // Writes text and a line feed, and flushes. Throws when the stream fails.
    void write(std::string_view text);

    // A text from the reply, as it is to be shown on this output.
    std::string shown(std::string_view text) const;

private:
    std::FILE* stream_;
    bool terminal_;
};

// "SERVER - Ошибка подключения."
std::string timeout_line(std::string_view server);

void print_summary(Output& out, const NTPPacket& reply, double offset);

void print_detailed(Output& out, std::string_view server, long long port, const NTPPacket& reply,
                    double arrive_time, double offset);

// The chain table: server, stratum, reference, offset and precision.
void print_chain_header(Output& out);
void print_chain_row(Output& out, std::string_view server, const NTPPacket& reply, double offset);
// The row of a stratum-1 server's reference source, shown as stratum 0.
void print_chain_source(Output& out, const NTPPacket& reply);
// The line that ends a walk at a reply of stratum 0 or 16 to 255, whose
// reference identifier names no upstream: its kiss code, or that it names
// no reference, or that the server is not synchronised.
void print_chain_stop(Output& out, std::string_view server, const NTPPacket& reply);
