// Every line the run prints: the summary, the detailed report (-v), the
// rows of the reference chain table (-r), the lines that end a run or a
// walk, and the Output they go to.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/ntppacket.h"
#include "core/verdict.h"

// Standard output as the reports use it: every write ends with one line
// feed and reaches the stream at once. On a terminal, texts that come from
// the network or the command line are shown through printable(): their
// control characters, bidirectional controls and bytes that are not UTF-8
// as '?'. A pipe or a file gets every byte as it is.
class Output {
public:
    Output(std::FILE* stream, bool terminal) : stream_(stream), terminal_(terminal) {}

    // Writes text and a line feed, and flushes. Throws when the stream fails.
    void write(std::string_view text);

    // A text that a server chose or the user typed, as it is to be shown
    // on this output.
    std::string shown(std::string_view text) const;

private:
    std::FILE* stream_;
    bool terminal_;
};

// The server texts below are the command line's host or a dotted address
// made of a reply's identifier, and are written as Output::shown() has it.

// "SERVER - Ошибка подключения.": no reply in time.
void print_timeout(Output& out, std::string_view server);

// The server's transmit time, our clock's time of the request and the
// offset; for a server that declares itself unsynchronised, a fourth line
// that says so: "SERVER - Сервер не синхронизирован (stratum N).".
void print_summary(Output& out, std::string_view server, const NTPPacket& reply,
                   double request_time, const Verdict& verdict);

// "SERVER - Код KoD: CODE.": a kiss-o'-death, which carries no time.
void print_kiss(Output& out, std::string_view server, std::string_view code);

// request_time and arrive_time are our clock's readings for the request
// and the reply. The offset line shows the kiss code of a kiss in place of
// a number.
void print_detailed(Output& out, std::string_view server, long long port, const NTPPacket& reply,
                    double request_time, double arrive_time, const Verdict& verdict);

// The chain table: server, stratum, reference, offset and precision.
void print_chain_header(Output& out);
// The offset cell of a kiss reads "нет".
void print_chain_row(Output& out, std::string_view server, const NTPPacket& reply,
                     const Verdict& verdict);
// The row of the reference source that closes the chain, shown as stratum
// 0: that of a stratum-1 server, or a source named where an upstream
// server belongs.
void print_chain_source(Output& out, const Source& source);
// The line that ends a walk before the next server.
void print_chain_stop(Output& out, const Stop& stop);
