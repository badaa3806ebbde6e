// The monitoring plugin in-process: plugin_run() with an exchange of the
// test's own that answers each server from a script, or fails as check()
// fails, and a clock of the test's own for the whole check's deadline.
// Every status from one table: a synchronised server against each
// threshold, a kiss, an unsynchronised server, every failure, and with -r
// every way a walk ends; then the command line's forms and errors. The
// built program against real servers is in plugin_e2e_test.cc.
#include "plugin/plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_machine.h"
#include "in_process.h"
#include "scratch.h"
#include "scripted_exchange.h"
#include "stop_reasons.h"
#include "wire.h"

namespace {

// The server's clock ahead of ours by seconds (negative: behind).
Behaviour ahead(double seconds, NtpReply reply = reply_of(1, GPS)) {
    // Rounding down, not towards zero, keeps the fraction from 0 up to 1 for a clock that is
    // behind as well. For -0.25 the whole is -1 and the rest 0.75, where a plain cast would give 0
    // and a negative rest that an unsigned fraction cannot hold.
    auto whole = static_cast<std::int64_t>(std::floor(seconds));
    // An NTP time stamp counts its fraction in units of 2^-32 s, hence the factor 4294967296. An
    // offset of 0.25 s gives 1073741824, and -0.25 s, with its rest of 0.75, gives 3221225472.
    // Quarters are exact in binary, so the expected lines can show them to the microsecond.
    auto fraction =
        static_cast<std::uint32_t>((seconds - static_cast<double>(whole)) * 4294967296.0);
    // Both stamps get the one instant, so the server seems to have held the request for no time
    // and the whole shift shows as offset, none of it as delay. The seconds are counted from
    // NTP_2024, the instant that the expected lines treat as an offset of zero: ahead(100) has to
    // print +100.000000.
    reply.receive = reply.transmit =
        Timestamp{static_cast<std::uint32_t>(NTP_2024 + whole), fraction};
    // The reply came by value, so the stamps set above are on this behaviour's own copy; a reply
    // that a test passes in can be used again for another row.
    return answers(reply);
}

// All that one run of the plugin leaves behind for a test to judge. The families are noted while
// the run goes on; the rest is filled in after plugin_run() has returned, so nothing here is to be
// read from inside a scripted server.
struct Outcome {
    // The statuses expected in these tests go from 0 to 3, so the -1 of an outcome that was never
    // filled in matches none of them.
    int status = -1;
    std::string out, err;
    // One entry for each exchange, in the order they came in. A walk asks its servers one after
    // another, so its order can be compared as it stands; with --every-address the order hangs on
    // the threads, and a test has to sort first.
    std::vector<std::string> asked;
    // The deadline given to each exchange. It is optional because a wait may carry none, so a test
    // asserts that it is there before it looks inside.
    std::vector<std::optional<SteadyClock::time_point>> untils;
    // One entry for each call of the resolver, a call that then fails included. Comparing the
    // whole vector thus also tells how many times the resolver was called.
    std::vector<Families> families;  // as the resolver was asked
};

// A standard output that takes room bytes, then fails with error, as a
// full device, a closed descriptor or a pipe without its reader does.
struct LosingOutput {
    // Counted over the whole life of the object, not for each write: a room of 20 is used up by
    // one write of 20 bytes or by two of 10.
    std::size_t room = 0;
    // An errno value such as ENOSPC, which the plugin is expected to put into words on standard
    // error.
    int error = 0;
    std::string taken;  // what it took before it failed

    // Gives a stdio stream whose writes end up in this object. The stream keeps a bare pointer to
    // the object, so the object must stay where it is until the caller has closed the stream.
    // fopencookie() is an extension of the GNU C library, not part of standard C++.
    std::FILE* open() {
        cookie_io_functions_t functions{};
        // A lambda without captures converts to the plain function pointer that stdio wants. It
        // can therefore see no member by itself, and the object comes back to it through the
        // cookie given to fopencookie().
        functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
            auto& self = *static_cast<LosingOutput*>(cookie);
            // The text taken never grows past room, so the unsigned subtraction cannot wrap. With
            // a room of 20 and a first write of 100 bytes, n is 20; on a later write the room left
            // is 0 and n is 0.
            std::size_t n = std::min(size, self.room - self.taken.size());
            self.taken.append(data, n);
            // A write that just fits is no failure: with room equal to the length of the status
            // line the whole line goes through. This is what lets a row of the output test tell
            // enough room from one byte too few.
            if (n < size) {
                errno = self.error;
                return -1;
            }
            return static_cast<ssize_t>(n);
        };
        return fopencookie(this, "w", functions);
    }
};

// The port that args name (-p N), else NTP's.
long long port_in(const std::vector<std::string>& args) {
    // Looks for -p standing alone as an argument; -p1123 or --port are not seen and count as 123.
    // The value must be a number, since std::stoll throws on a service's name. A test that asks a
    // server on another port through plugin() therefore has to write the two arguments apart.
    auto option = std::find(args.begin(), args.end(), "-p");
    return option != args.end() && option + 1 != args.end() ? std::stoll(*(option + 1)) : 123;
}

// A name's addresses, as a resolver of the test's own gives them; a host
// that has none resolves to itself, as an address does.
using Names = std::map<std::string, std::vector<std::string>>;

// plugin_run() over argv, its exchange the scripts' (the addresses of
// --every-address ask it from threads of their own, one at a time), its
// resolver names'. Its standard output a memory stream, or lossy's.
Outcome plugin(std::vector<std::string> argv, const std::map<std::string, Behaviour>& servers,
               FakeClocks& clocks, LosingOutput* lossy = nullptr, const Names& names = {}) {
    // The resolver below holds a reference to this object and adds to it during the run, so it is
    // declared ahead of the lambdas and returned only when the run is over.
    Outcome outcome;
    ScriptedExchange scripted(servers);
    // Guards the scripted exchange, which keeps one record of who was asked, at which port and
    // with which wait, for all the threads together.
    std::mutex asking;
    Exchange exchange = [&](const std::string& server, std::uint16_t port,
                            const Wait& wait) -> Reply {
        // Held until the script has answered, so the records of one exchange are complete before
        // the next begins. A behaviour thus runs with the lock taken: one that called this
        // exchange again would wait for itself for ever, as std::mutex does not let its owner in
        // twice.
        std::lock_guard<std::mutex> lock(asking);
        return scripted(server, port, wait);
    };
    // The deadline is left without a name because this resolver answers at once. What it notes
    // first is the family, ahead of both the lookup and the throw, so a name that fails to resolve
    // leaves its entry too.
    Resolver resolve = [&](const std::string& host, Families families,
                           SteadyClock::time_point) -> std::vector<std::string> {
        outcome.families.push_back(families);
        auto found = names.find(host);
        // A host missing from the table and one listed with no address are two different things.
        // The first resolves to itself, which lets most tests use a plain "h" with no table at
        // all; the second, such as none.lab, fails.
        if (found == names.end())
            return {host};
        // Thrown as a ServerFailure, so a name without addresses is judged as the server's trouble
        // and not this machine's: the address test expects status 2 for it, where a MachineFailure
        // would give 3.
        if (found->second.empty())
            throw ServerFailure("cannot resolve '" + host + "': no IPv6 address");
        return found->second;
    };
    // The program's name comes first, here with its folder, as a monitoring engine would start it.
    // The expected lines, such as the version and the usage remark, say check_ntp_server with no
    // folder.
    argv.insert(argv.begin(), "/usr/lib/nagios/plugins/check_ntp_server");
    Arguments args(argv);
    MemoryStream out, err;
    // Null when the test has no losing output, and the memory stream is used then. When there is
    // one, the memory stream stays empty and so does outcome.out: such a test has to read the text
    // from taken instead.
    std::FILE* lost = lossy != nullptr ? lossy->open() : nullptr;
    outcome.status = plugin_run(args.argv(), lost != nullptr ? lost : out.file(), err.file(),
                                exchange, resolve, clocks);
    // Closing pushes out whatever stdio still holds for this stream, so taken is final only after
    // it. The status is already stored by then and does not change.
    if (lost != nullptr)
        std::fclose(lost);
    // The texts and records are read only now that plugin_run() is back and nothing is left to
    // write to them.
    outcome.out = out.text();
    outcome.err = err.text();
    outcome.asked = scripted.asked();
    // The waits come in the order of the exchanges, so untils has as many entries as asked, and
    // entry number n belongs to server number n.
    for (const Wait& wait : scripted.waits())
        outcome.untils.push_back(wait.until);
    // A run refused at its command line, or stopped by the resolver, asked nobody and has no port
    // to compare. In the others the set must hold a single port, which checks at no cost to the
    // tests that upstreams and further addresses are asked at the host's port as well. It also
    // means that port_in() reads a -p only when the plugin has accepted it.
    if (!scripted.ports().empty()) {
        EXPECT_EQ(scripted.ports(), std::set<long long>{port_in(argv)}) << outcome.out;
    }
    return outcome;
}
// The short form for a test that neither moves the clock nor loses output. Each call has fake
// clocks of its own, so time that passed in one run cannot eat into the deadline of the next.
Outcome plugin(std::vector<std::string> argv, const std::map<std::string, Behaviour>& servers) {
    FakeClocks clocks;
    return plugin(std::move(argv), servers, clocks);
}

// The performance data of a reply on our clock, stratum N, with the
// default thresholds.
std::string perf(int stratum, const std::string& distance = "0.000000",
                 const std::string& offset = "0.000000") {
    // Each item follows the plugin guidelines' form label=value;warn;crit;min;max. The offset
    // carries the default ranges 60 and 120 and no bounds, the stratum no ranges but the bounds 0
    // and 16. There is neither the leading '|' nor the newline here, so callers can put a chain
    // item after it. A test that sets a threshold writes its line out in full, because the ranges
    // here are fixed.
    return "offset=" + offset +
           "s;60;120;; delay=0.000000s;;;0; stratum=" + std::to_string(stratum) +
           ";;;0;16 root_distance=" + distance + "s;;;0;";
}
// The text between the status and the performance data, without "NTP OK: ", so that rows can set
// another finding before it, such as "unsynchronised (leap indicator 3): ", or a chain's result
// after it.
const std::string GOOD = "offset +0.000000 s, stratum 1, source GPS, root distance 0.000000 s";

// One run of the plugin and what must come of it: arguments and scripted servers go in; a status,
// the exact output and the servers asked come out.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, Behaviour> servers;
    // 0 is OK, 1 WARNING, 2 CRITICAL and 3 UNKNOWN, as monitoring plugins report them by their
    // exit status.
    int status;
    std::string out;                      // the whole output
    // Left empty it still checks something: that a single exchange took place, as long as the row
    // has servers at all. For a chain row this says that the upstream was judged without being
    // asked, as with a group address or a server's own loopback.
    std::vector<std::string> asked = {};  // in order; empty: the host alone
};

// Runs one row on fresh clocks and compares the whole output, newline included. Standard error
// must stay empty in each row, whatever the status: the findings belong on standard output, where
// the engine reads them.
void expect_case(const Case& c) {
    SCOPED_TRACE(c.name);
    Outcome o = plugin(c.args, c.servers);
    EXPECT_EQ(o.status, c.status) << o.out;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    // An order given in the row is compared as it is, so an extra server, a missing one or one
    // asked twice fails the row.
    if (!c.asked.empty()) {
        EXPECT_EQ(o.asked, c.asked);
    } else if (!c.servers.empty()) {
        // Counts only, without a look at the name. The output goes with it because its text
        // usually tells which server was asked beyond the host.
        EXPECT_EQ(o.asked.size(), 1u) << o.out;
    }
}
void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        expect_case(c);
}

// A row of the chain's table: a case, and how the core's walk over its
// script ends (walk_ending), which the row's line says in its own words.
struct ChainCase {
    const char* name;
    // Empty when the core's walk does not end in a Stop: a source was reached, or the exchange
    // with a server failed or ran out of time. A row with --chain-depth gives the ending of the
    // walk without that option, since walk_ending() is handed the host and the servers alone.
    std::optional<Stop::Why> ending;
    std::vector<std::string> args;
    std::map<std::string, Behaviour> servers;
    int status;
    std::string out;
    std::vector<std::string> asked = {};
};

// Each row as a case; every kind of Stop is some row's ending.
void expect_chain_cases(const std::vector<ChainCase>& cases) {
    // Gathers the endings that the rows name, to be held against the full list once the table is
    // through.
    std::set<Stop::Why> covered;
    for (const ChainCase& c : cases) {
        // The row without its ending is an ordinary case, so the plugin's status, output and order
        // of servers are checked by the same code as for a host alone.
        expect_case({c.name, c.args, c.servers, c.status, c.out, c.asked});
        // The host is the argument after -H, so a chain row has to give the two apart: -Hh or
        // --hostname=h would not be found here.
        auto host = std::find(c.args.begin(), c.args.end(), "-H");
        // A failed ASSERT leaves this function at once, so the remaining rows and the final check
        // for uncovered endings are skipped as well.
        ASSERT_NE(host + 1, c.args.end()) << c.name;
        // Walks the same script a second time, now through the core without the plugin. The row
        // thereby ties the plugin's wording to the core's own verdict: if one changes without the
        // other, the row fails. The endings are compared by name, so a failure prints words rather
        // than an enumerator's number.
        EXPECT_EQ(ending_name(walk_ending(*(host + 1), c.servers)), ending_name(c.ending))
            << c.name;
        // Taken from the row, not from the walk, so an ending counts as covered even when its row
        // has just failed; that failure is already on record above.
        if (c.ending)
            covered.insert(*c.ending);
    }
    // Names the kinds of Stop that no row claims. Whoever adds a kind has to add a row with the
    // status and the words the plugin gives for it, otherwise the text compared here is not empty.
    EXPECT_EQ(stop_reasons_left_out(covered), "") << "no row of the chain ends with these";
}

// The host's reply, and every failure of its exchange.
TEST(Plugin, TheStatusOfTheHost) {
    NtpReply far = reply_of(1, GPS);
    // Root dispersion is a fixed-point number with 16 bits of fraction, so 17 << 16 is 17 s. With
    // nothing else adding to it the root distance prints as 17.000000, just past the 16 s at which
    // a server counts as unsynchronised, whatever ranges the command line sets.
    far.root_dispersion = 17 << 16;
    NtpReply half_second = reply_of(2, ip(127, 0, 0, 3));
    // In the same fixed-point form 1 << 15 is 32768 / 65536, half a second: above the row's
    // warning of 0.1 and below its critical of 1, so the row can only come out as WARNING.
    half_second.root_dispersion = 1 << 15;
    // A '|' in a plugin's output starts the performance data. One that came over the network must
    // not cut the line in two, so the row expects the code to print as R?TE.
    NtpReply pipe_kiss = reply_of(0, {'R', '|', 'T', 'E'});
    // clang-format off
    expect_cases({
        {"a good server", {"-H", "h"}, {{"h", answers(1, GPS)}}, 0,
         "NTP OK: " + GOOD + "|" + perf(1) + "\n"},
        {"100 s ahead", {"-H", "h"}, {{"h", ahead(100)}}, 1,
         "NTP WARNING: offset +100.000000 s (warning 60), stratum 1, source GPS, root distance "
         "0.000000 s|" + perf(1, "0.000000", "100.000000") + "\n"},
        {"130 s behind", {"-H", "h"}, {{"h", ahead(-130)}}, 2,
         "NTP CRITICAL: offset -130.000000 s (critical 120), stratum 1, source GPS, root distance "
         "0.000000 s|" + perf(1, "0.000000", "-130.000000") + "\n"},
        {"60 s ahead: the end is within", {"-H", "h"}, {{"h", ahead(60)}}, 0,
         "NTP OK: offset +60.000000 s, stratum 1, source GPS, root distance 0.000000 s|" +
             perf(1, "0.000000", "60.000000") + "\n"},
        {"0.25 s against -w 0.1 -c 0.5", {"-H", "h", "-w", "0.1", "-c", "0.5"},
         {{"h", ahead(0.25)}}, 1,
         "NTP WARNING: offset +0.250000 s (warning 0.1), stratum 1, source GPS, root distance "
         "0.000000 s|offset=0.250000s;0.1;0.5;; delay=0.000000s;;;0; stratum=1;;;0;16 "
         "root_distance=0.000000s;;;0;\n"},
        {"inside an @ range", {"-H", "h", "-c", "@0:0.5"}, {{"h", ahead(-0.25)}}, 2,
         "NTP CRITICAL: offset -0.250000 s (critical @0:0.5), stratum 1, source GPS, root "
         "distance 0.000000 s|offset=-0.250000s;60;@0:0.5;; delay=0.000000s;;;0; "
         "stratum=1;;;0;16 root_distance=0.000000s;;;0;\n"},
        {"stratum 2 against -W 1", {"-H", "h", "-W", "1", "-C", "4"},
         {{"h", answers(2, ip(127, 0, 0, 3))}}, 1,
         "NTP WARNING: offset +0.000000 s, stratum 2 (warning 1), upstream 127.0.0.3, root "
         "distance 0.000000 s|offset=0.000000s;60;120;; delay=0.000000s;;;0; stratum=2;1;4;0;16 "
         "root_distance=0.000000s;;;0;\n"},
        {"stratum 5 against -C 4", {"-H", "h", "--stratum-warning=1", "--stratum-crit", "4"},
         {{"h", answers(5, ip(127, 0, 0, 3))}}, 2,
         "NTP CRITICAL: offset +0.000000 s, stratum 5 (critical 4), upstream 127.0.0.3, root "
         "distance 0.000000 s|offset=0.000000s;60;120;; delay=0.000000s;;;0; stratum=5;1;4;0;16 "
         "root_distance=0.000000s;;;0;\n"},
        {"a root distance of 0.5 s", {"-H", "h", "--distance-warning", "0.1",
                                      "--distance-critical=1"},
         {{"h", answers(half_second)}}, 1,
         "NTP WARNING: offset +0.000000 s, stratum 2, upstream 127.0.0.3, root distance "
         "0.500000 s (warning 0.1)|offset=0.000000s;60;120;; delay=0.000000s;;;0; "
         "stratum=2;;;0;16 root_distance=0.500000s;0.1;1;0;\n"},
        {"the worst of three", {"-H", "h", "-w", "50", "-C", "0", "--distance-warning", "1"},
         {{"h", ahead(100)}}, 2,
         "NTP CRITICAL: offset +100.000000 s (warning 50), stratum 1 (critical 0), source GPS, "
         "root distance 0.000000 s|offset=100.000000s;50;120;; delay=0.000000s;;;0; "
         "stratum=1;;0;0;16 root_distance=0.000000s;1;;0;\n"},
        // -o: the ranges judge the offset less the one expected, which
        // the text and the performance data give alike.
        {"75 s ahead of the 70 expected", {"-H", "h", "-o", "70", "-w", "3"}, {{"h", ahead(75)}},
         1,
         "NTP WARNING: offset +5.000000 s from the expected 70 s (warning 3), stratum 1, source "
         "GPS, root distance 0.000000 s|offset=5.000000s;3;120;; delay=0.000000s;;;0; "
         "stratum=1;;;0;16 root_distance=0.000000s;;;0;\n"},
        {"0.25 s behind as expected", {"-H", "h", "--time-offset=-2.5e-1", "-w", "0.1"},
         {{"h", ahead(-0.25)}}, 0,
         "NTP OK: offset +0.000000 s from the expected -0.25 s, stratum 1, source GPS, root "
         "distance 0.000000 s|offset=0.000000s;0.1;120;; delay=0.000000s;;;0; stratum=1;;;0;16 "
         "root_distance=0.000000s;;;0;\n"},
        {"-o 0 is no expected offset", {"-H", "h", "-o", "-0"}, {{"h", ahead(100)}}, 1,
         "NTP WARNING: offset +100.000000 s (warning 60), stratum 1, source GPS, root distance "
         "0.000000 s|" + perf(1, "0.000000", "100.000000") + "\n"},
        // Each threshold in the guidelines' grammar, in the text as in the
        // performance data, whatever form it was typed in.
        {"ranges typed with a sign, a fraction alone, an exponent",
         {"-H", "h", "-w", "+.2", "-c", "~:5E-1", "-W", "0x2", "--distance-warning", "1.50:"},
         {{"h", ahead(0.25)}}, 1,
         "NTP WARNING: offset +0.250000 s (warning 0.2), stratum 1, source GPS, root distance "
         "0.000000 s (warning 1.5:)|offset=0.250000s;0.2;~:0.5;; delay=0.000000s;;;0; "
         "stratum=1;2;;0;16 root_distance=0.000000s;1.5:;;0;\n"},
        {"a source named where an upstream belongs", {"-H", "h"},
         {{"h", answers(10, {'L', 'O', 'C', 'L'})}}, 0,
         "NTP OK: offset +0.000000 s, stratum 10, source LOCL, root distance 0.000000 s|" +
             perf(10) + "\n"},
        // A source's code as its bytes came, each beyond ASCII one '?';
        // four zero bytes by their row of the vocabulary.
        {"a byte beyond ASCII in a source's code", {"-H", "h"},
         {{"h", answers(1, {'X', 0xE9, 0, 'Z'})}}, 0,
         "NTP OK: offset +0.000000 s, stratum 1, source X?Z, root distance 0.000000 s|" +
             perf(1) + "\n"},
        {"a source's code of four zero bytes", {"-H", "h"}, {{"h", answers(1, {0, 0, 0, 0})}}, 0,
         "NTP OK: offset +0.000000 s, stratum 1, source NULL, root distance 0.000000 s|" +
             perf(1) + "\n"},
        {"a reference clock", {"-H", "h"}, {{"h", answers(1, ip(127, 127, 1, 1))}}, 0,
         "NTP OK: offset +0.000000 s, stratum 1, source 127.127.1.1, root distance 0.000000 s|" +
             perf(1) + "\n"},
        {"a source's bytes past ASCII", {"-H", "h"}, {{"h", answers(1, {'G', 0xC3, 0xA9, '|'})}},
         0,
         "NTP OK: offset +0.000000 s, stratum 1, source G???, root distance 0.000000 s|" +
             perf(1) + "\n"},
        // A server that says it is not synchronised, or whose root distance
        // is past RFC 5905's 16 s.
        {"leap indicator 3", {"-H", "h"}, {{"h", answers(1, GPS, 0xE4)}}, 2,
         "NTP CRITICAL: unsynchronised (leap indicator 3): " + GOOD + "|" + perf(1) + "\n"},
        {"chronyd with no source", {"-H", "h"}, {{"h", answers(0, ip(0, 0, 0, 0), 0xE4)}}, 2,
         "NTP CRITICAL: unsynchronised (leap indicator 3, stratum 0): offset +0.000000 s, "
         "stratum 0, reference 0.0.0.0, root distance 0.000000 s|" + perf(0) + "\n"},
        {"stratum 16", {"-H", "h"}, {{"h", answers(16, ip(127, 0, 0, 3))}}, 2,
         "NTP CRITICAL: unsynchronised (stratum 16): offset +0.000000 s, stratum 16, reference "
         "127.0.0.3, root distance 0.000000 s|" + perf(16) + "\n"},
        {"a root distance of 17 s", {"-H", "h"}, {{"h", answers(far)}}, 2,
         "NTP CRITICAL: unsynchronised (root distance 17.000000 s): offset +0.000000 s, stratum "
         "1, source GPS, root distance 17.000000 s|" + perf(1, "17.000000") + "\n"},
        // Kisses carry no time: no number, no performance data.
        {"RATE", {"-H", "h"}, {{"h", answers(0, {'R', 'A', 'T', 'E'})}}, 1,
         "NTP WARNING: kiss code RATE (rate exceeded: the server asks to be queried less "
         "often)\n"},
        {"INIT", {"-H", "h"}, {{"h", answers(0, {'I', 'N', 'I', 'T'})}}, 2,
         "NTP CRITICAL: kiss code INIT (not synchronised yet)\n"},
        {"STEP", {"-H", "h"}, {{"h", answers(0, {'S', 'T', 'E', 'P'})}}, 2,
         "NTP CRITICAL: kiss code STEP (its clock was stepped and it is not synchronised again "
         "yet)\n"},
        {"DENY", {"-H", "h"}, {{"h", answers(0, {'D', 'E', 'N', 'Y'})}}, 2,
         "NTP CRITICAL: kiss code DENY (access denied by the server)\n"},
        {"RSTR", {"-H", "h"}, {{"h", answers(0, {'R', 'S', 'T', 'R'})}}, 2,
         "NTP CRITICAL: kiss code RSTR (access denied by the server's policy)\n"},
        {"a code of no meaning, with a '|'", {"-H", "h"}, {{"h", answers(pipe_kiss)}}, 2,
         "NTP CRITICAL: kiss code R?TE\n"},
        // -q: no offset measured is UNKNOWN; a reply that says why keeps
        // its status, as does an offset that was measured.
        {"-q: no reply in time", {"-H", "h", "-q", "-t", "3"}, {{"h", times_out()}}, 3,
         "NTP UNKNOWN: no response from h:123 within 3 s\n"},
        {"-q: a name that does not resolve", {"-H", "h", "--quiet"},
         {{"h", fails<ServerFailure>("cannot resolve 'h': Name or service not known")}}, 3,
         "NTP UNKNOWN: cannot resolve 'h': Name or service not known\n"},
        {"-q: a send the kernel refuses", {"-H", "h", "-q"}, {{"h", unsent(Unsent::prohibited)}},
         3, "NTP UNKNOWN: cannot send to h:123: Permission denied\n"},
        {"-q: a kiss stays", {"-H", "h", "-q"}, {{"h", answers(0, {'D', 'E', 'N', 'Y'})}}, 2,
         "NTP CRITICAL: kiss code DENY (access denied by the server)\n"},
        {"-q: an offset past -c stays", {"-H", "h", "-q"}, {{"h", ahead(-130)}}, 2,
         "NTP CRITICAL: offset -130.000000 s (critical 120), stratum 1, source GPS, root distance "
         "0.000000 s|" + perf(1, "0.000000", "-130.000000") + "\n"},
        // Failures: the server's side CRITICAL, this machine's UNKNOWN.
        {"no reply in time", {"-H", "h", "-t", "3", "-p", "1123"}, {{"h", times_out()}}, 2,
         "NTP CRITICAL: no response from h:1123 within 3 s\n"},
        {"a name that does not resolve", {"-H", "h"},
         {{"h", fails<ServerFailure>("cannot resolve 'h': Name or service not known")}}, 2,
         "NTP CRITICAL: cannot resolve 'h': Name or service not known\n"},
        {"a reply without time stamps", {"-H", "h"},
         {{"h", fails<ServerFailure>("the reply of h has no transmit time stamp")}}, 2,
         "NTP CRITICAL: the reply of h has no transmit time stamp\n"},
        {"stamps that say the server held the request longer than the exchange took",
         {"-H", "h"}, {{"h", holds(HELD_LONGER)}}, 2,
         "NTP CRITICAL: the reply of h has a negative round-trip delay: the server held the "
         "request longer than the exchange took\n"},
        {"a transmit time stamp before the receive time stamp", {"-H", "h", "-v"},
         {{"h", holds(SENT_BEFORE)}}, 2,
         "NTP CRITICAL: the reply of h has a transmit time stamp before its receive time "
         "stamp\n"},
        {"a reply of another mode", {"-H", "h"},
         {{"h", fails<ServerFailure>("the reply of h has mode 3, not a server's")}}, 2,
         "NTP CRITICAL: the reply of h has mode 3, not a server's\n"},
        {"a short reply", {"-H", "h"},
         {{"h", fails<ServerFailure>("reply of 20 bytes is shorter than the 48-byte NTP header")}},
         2, "NTP CRITICAL: reply of 20 bytes is shorter than the 48-byte NTP header\n"},
        {"no route to the host", {"-H", "h"}, {{"h", unsent(Unsent::no_route)}}, 2,
         "NTP CRITICAL: cannot send to h:123: Network is unreachable\n"},
        {"no random numbers", {"-H", "h"},
         {{"h", fails<MachineFailure>("no random numbers for the request: x")}}, 3,
         "NTP UNKNOWN: no random numbers for the request: x\n"},
        {"a step of the local clock", {"-H", "h"},
         {{"h", fails<MachineFailure>("the local clock was stepped by 1.5 s during the exchange "
                                      "with h: no offset can be measured")}}, 3,
         "NTP UNKNOWN: the local clock was stepped by 1.5 s during the exchange with h: no "
         "offset can be measured\n"},
        {"no socket", {"-H", "h"},
         {{"h", fails<MachineFailure>("cannot open a UDP socket: Too many open files")}}, 3,
         "NTP UNKNOWN: cannot open a UDP socket: Too many open files\n"},
        // The host as typed: printable UTF-8 as itself; a control, a
        // bidirectional control, a byte that is not UTF-8, '|' and ';' '?'.
        {"the host as typed, printable", {"-H", "ntp\x1b[2J\xC3\xA9|x"},
         {{"ntp\x1b[2J\xC3\xA9|x", times_out()}}, 2,
         "NTP CRITICAL: no response from ntp?[2J\xC3\xA9?x:123 within 10 s\n"},
        {"a host name in UTF-8", {"-H", "\xD0\xB2\xD1\x80\xD0\xB5\xD0\xBC\xD1\x8F.example"},
         {{"\xD0\xB2\xD1\x80\xD0\xB5\xD0\xBC\xD1\x8F.example", times_out()}}, 2,
         "NTP CRITICAL: no response from \xD0\xB2\xD1\x80\xD0\xB5\xD0\xBC\xD1\x8F.example:123 "
         "within 10 s\n"},
        {"a host's invalid bytes, bidirectional control and ';'",
         {"-H", "a\xFF\xC3;b\xE2\x80\xAE" "c"}, {{"a\xFF\xC3;b\xE2\x80\xAE" "c", times_out()}}, 2,
         "NTP CRITICAL: no response from a???b?c:123 within 10 s\n"},
        {"the host's DEL", {"-H", "ntp\x7f"}, {{"ntp\x7f", times_out()}}, 2,
         "NTP CRITICAL: no response from ntp?:123 within 10 s\n"},
    });
    // clang-format on
}

// With -r: the host judged as above, then the walk's end. A source
// reached keeps the host's status; an upstream whose own reply breaks the
// chain is CRITICAL, named; one this machine cannot follow is WARNING,
// named: the chain is not verified from here.
TEST(Plugin, TheStatusOfAChain) {
    // What the scripted host of stratum 3 gives in most rows, without its status: the same text
    // has to follow OK, WARNING, CRITICAL or UNKNOWN, depending on how the walk goes on.
    const std::string host =
        "offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 s";
    const std::string host_ok = "NTP OK: " + host;
    // Unlike perf() this brings the '|' before and the newline after. The count is of servers that
    // gave a usable reply, not of those asked: an upstream's kiss makes it 2, while an upstream
    // that stays silent or whose reply has no transmit time stamp leaves it at 1, though both
    // servers were asked. The 16 is the bound of the walk.
    auto chain_perf = [](int stratum, int servers) {
        return "|" + perf(stratum) + " chain=" + std::to_string(servers) + ";;;0;16\n";
    };
    // Each server's reference is the address of the next, and the strata fall 3, 2, 1 until the
    // last names GPS, where the walk has its source. Rows with a depth use the same script and
    // merely stop earlier in it.
    const std::map<std::string, Behaviour> to_gps = {{"127.0.0.3", answers(3, ip(127, 0, 0, 4))},
                                                     {"127.0.0.4", answers(2, ip(127, 0, 0, 5))},
                                                     {"127.0.0.5", answers(1, GPS)}};
    auto then = [&](Behaviour upstream) {
        return std::map<std::string, Behaviour>{{"127.0.0.3", answers(3, ip(127, 0, 0, 4))},
                                                {"127.0.0.4", std::move(upstream)}};
    };
    NtpReply far = reply_of(2, ip(127, 0, 0, 5));
    // The same 17 s as for a host, this time at the upstream. The host's own root distance stays
    // 0, so the fault must be found in, and named at, the second server.
    far.root_dispersion = 17 << 16;
    // A chain with no source and no loop, so that nothing but the bound on its length can end the
    // walk.
    std::map<std::string, Behaviour> sixteen;
    for (int i = 3; i < 19; ++i)
        sixteen["127.0.0." + std::to_string(i)] =
            answers(2, ip(127, 0, 0, static_cast<std::uint8_t>(i + 1)));
    // clang-format off
    expect_chain_cases({
        {"three servers up to GPS", std::nullopt, {"-H", "127.0.0.3", "-r"}, to_gps, 0,
         host_ok + ", chain of 3 servers to GPS at 127.0.0.5" + chain_perf(3, 3),
         {"127.0.0.3", "127.0.0.4", "127.0.0.5"}},
        {"a host of stratum 1", std::nullopt, {"-H", "h", "--chain"}, {{"h", answers(1, GPS)}}, 0,
         "NTP OK: " + GOOD + ", chain of 1 server to GPS at h" + chain_perf(1, 1)},
        {"a thresholds' status stays", std::nullopt, {"-H", "127.0.0.3", "-r", "-W", "2"}, to_gps, 1,
         "NTP WARNING: offset +0.000000 s, stratum 3 (warning 2), upstream 127.0.0.4, root "
         "distance 0.000000 s, chain of 3 servers to GPS at 127.0.0.5|offset=0.000000s;60;120;; "
         "delay=0.000000s;;;0; stratum=3;2;;0;16 root_distance=0.000000s;;;0; chain=3;;;0;16\n",
         {"127.0.0.3", "127.0.0.4", "127.0.0.5"}},
        // A source's identifier in one form wherever the line names it:
        // each byte beyond ASCII one '?', four zero bytes by their name.
        {"a source's bytes beyond ASCII", std::nullopt, {"-H", "h", "-r"},
         {{"h", answers(1, {0x01, 0xE9, 'x', 0})}}, 0,
         "NTP OK: offset +0.000000 s, stratum 1, source ??x, root distance 0.000000 s, chain of 1 "
         "server to ??x at h" + chain_perf(1, 1)},
        {"a source of four zero bytes", std::nullopt, {"-H", "h", "-r"}, {{"h", answers(1, {0, 0, 0, 0})}}, 0,
         "NTP OK: offset +0.000000 s, stratum 1, source NULL, root distance 0.000000 s, chain of "
         "1 server to NULL at h" + chain_perf(1, 1)},
        // --chain-depth: the walk ends OK at the last server it was to ask,
        // unless that server's reply ends it first.
        {"the host and its upstream", std::nullopt, {"-H", "127.0.0.3", "-r", "--chain-depth", "2"}, to_gps, 0,
         host_ok + ", chain of 2 servers to 127.0.0.4 (--chain-depth 2)" + chain_perf(3, 2),
         {"127.0.0.3", "127.0.0.4"}},
        {"the host alone", std::nullopt, {"-H", "127.0.0.3", "-r", "--chain-depth=1"}, to_gps, 0,
         host_ok + ", chain of 1 server to 127.0.0.3 (--chain-depth 1)" + chain_perf(3, 1),
         {"127.0.0.3"}},
        {"a source at the depth", std::nullopt, {"-H", "127.0.0.3", "-r", "--chain-depth", "3"}, to_gps, 0,
         host_ok + ", chain of 3 servers to GPS at 127.0.0.5" + chain_perf(3, 3),
         {"127.0.0.3", "127.0.0.4", "127.0.0.5"}},
        {"a kiss at the depth", Stop::Why::kiss, {"-H", "127.0.0.3", "-r", "--chain-depth", "2"},
         then(answers(0, {'D', 'E', 'N', 'Y'})), 2,
         "NTP CRITICAL: " + host + ", chain broken at 127.0.0.4: kiss code DENY (access denied "
         "by the server)" + chain_perf(3, 2),
         {"127.0.0.3", "127.0.0.4"}},
        {"a depth past the thresholds' status", std::nullopt, {"-H", "127.0.0.3", "-r", "--chain-depth", "2",
                                                 "-W", "2"}, to_gps, 1,
         "NTP WARNING: offset +0.000000 s, stratum 3 (warning 2), upstream 127.0.0.4, root "
         "distance 0.000000 s, chain of 2 servers to 127.0.0.4 (--chain-depth 2)|"
         "offset=0.000000s;60;120;; delay=0.000000s;;;0; stratum=3;2;;0;16 "
         "root_distance=0.000000s;;;0; chain=2;;;0;16\n",
         {"127.0.0.3", "127.0.0.4"}},
        {"-q leaves an upstream's silence", std::nullopt, {"-H", "127.0.0.3", "-r", "-q"}, then(times_out()), 1,
         "NTP WARNING: " + host + ", chain not verified from here: no response from 127.0.0.4, "
         "named by 127.0.0.3, in the time left" + chain_perf(3, 1),
         {"127.0.0.3", "127.0.0.4"}},
        // An upstream whose reply breaks the chain.
        {"an upstream's kiss", Stop::Why::kiss, {"-H", "127.0.0.3", "-r"}, then(answers(0, {'D', 'E', 'N', 'Y'})), 2,
         "NTP CRITICAL: offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain broken at 127.0.0.4: kiss code DENY (access denied by the server)" +
             chain_perf(3, 2),
         {"127.0.0.3", "127.0.0.4"}},
        {"an upstream's RATE breaks it too", Stop::Why::kiss, {"-H", "127.0.0.3", "-r"},
         then(answers(0, {'R', 'A', 'T', 'E'})), 2,
         "NTP CRITICAL: offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain broken at 127.0.0.4: kiss code RATE (rate exceeded: the server asks to be "
         "queried less often)" + chain_perf(3, 2),
         {"127.0.0.3", "127.0.0.4"}},
        {"an unsynchronised upstream", Stop::Why::unsynchronised, {"-H", "127.0.0.3", "-r"},
         then(answers(0, ip(0, 0, 0, 0), 0xE4)), 2,
         "NTP CRITICAL: offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain broken at 127.0.0.4: unsynchronised (leap indicator 3, stratum 0)" +
             chain_perf(3, 2),
         {"127.0.0.3", "127.0.0.4"}},
        {"an upstream 17 s from its source", Stop::Why::unsynchronised, {"-H", "127.0.0.3", "-r"}, then(answers(far)), 2,
         "NTP CRITICAL: offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain broken at 127.0.0.4: unsynchronised (root distance 17.000000 s)" +
             chain_perf(3, 2),
         {"127.0.0.3", "127.0.0.4"}},
        {"an upstream's reply without time stamps", std::nullopt, {"-H", "127.0.0.3", "-r"},
         then(fails<ServerFailure>("the reply of 127.0.0.4 has no transmit time stamp")), 2,
         "NTP CRITICAL: " + host + ", chain broken at 127.0.0.4: the reply of 127.0.0.4 has no transmit time "
         "stamp" + chain_perf(3, 1),
         {"127.0.0.3", "127.0.0.4"}},
        {"an upstream's stamps that contradict each other", std::nullopt, {"-H", "127.0.0.3", "-r"},
         then(holds(HELD_LONGER)), 2,
         "NTP CRITICAL: " + host + ", chain broken at 127.0.0.4: the reply of 127.0.0.4 has a "
         "negative round-trip delay: the server held the request longer than the exchange took" +
             chain_perf(3, 1),
         {"127.0.0.3", "127.0.0.4"}},
        {"an upstream that names no upstream", Stop::Why::no_reference, {"-H", "127.0.0.3", "-r"},
         then(answers(4, ip(0, 0, 0, 0))), 2,
         "NTP CRITICAL: offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain broken at 127.0.0.4: stratum 4 names no upstream" + chain_perf(3, 2),
         {"127.0.0.3", "127.0.0.4"}},
        {"a host that names no upstream", Stop::Why::no_reference, {"-H", "127.0.0.3", "-r"},
         {{"127.0.0.3", answers(3, ip(0, 0, 0, 0))}}, 2,
         "NTP CRITICAL: offset +0.000000 s, stratum 3, upstream 0.0.0.0, root distance 0.000000 "
         "s, chain broken at 127.0.0.3: stratum 3 names no upstream" + chain_perf(3, 1)},
        {"a loop", Stop::Why::loop, {"-H", "127.0.0.3", "-r"}, then(answers(2, ip(127, 0, 0, 3))), 2,
         "NTP CRITICAL: " + host + ", chain broken at 127.0.0.4: a loop back to 127.0.0.3" + chain_perf(3, 2),
         {"127.0.0.3", "127.0.0.4"}},
        {"the bound of 16 servers", Stop::Why::too_long, {"-H", "127.0.0.3", "-r"}, sixteen, 2,
         "NTP CRITICAL: offset +0.000000 s, stratum 2, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain broken at 127.0.0.18: longer than 16 servers" + chain_perf(2, 16),
         [] {
             // A loop cannot stand in an initialiser, so a lambda called on the spot builds the
             // list.
             std::vector<std::string> asked;
             // The bounds must stay those of the loop that fills the scripted servers, 3 up to but
             // not including 19, or the order expected no longer fits the chain.
             for (int i = 3; i < 19; ++i)
                 asked.push_back("127.0.0." + std::to_string(i));
             return asked;
         }()},
        // An upstream this machine cannot follow.
        {"an upstream that does not answer", std::nullopt, {"-H", "127.0.0.3", "-r"}, then(times_out()), 1,
         "NTP WARNING: offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain not verified from here: no response from 127.0.0.4, named by 127.0.0.3, in the "
         "time left" + chain_perf(3, 1),
         {"127.0.0.3", "127.0.0.4"}},
        {"no route to an upstream", Stop::Why::no_route, {"-H", "127.0.0.3", "-r"}, then(unsent(Unsent::no_route)), 1,
         "NTP WARNING: offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain not verified from here: no route to 127.0.0.4, named by 127.0.0.3" +
             chain_perf(3, 1),
         {"127.0.0.3", "127.0.0.4"}},
        {"a prohibited send to an upstream", Stop::Why::prohibited, {"-H", "127.0.0.3", "-r"},
         then(unsent(Unsent::prohibited)), 1,
         "NTP WARNING: offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain not verified from here: sending to 127.0.0.4, named by 127.0.0.3, is "
         "prohibited here" + chain_perf(3, 1),
         {"127.0.0.3", "127.0.0.4"}},
        {"an upstream's broadcast address", Stop::Why::reserved_or_group, {"-H", "127.0.0.3", "-r"},
         then(unsent(Unsent::broadcast)), 1,
         "NTP WARNING: offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain not verified from here: 127.0.0.4, named by 127.0.0.3, is a reserved, group "
         "or broadcast address" + chain_perf(3, 1),
         {"127.0.0.3", "127.0.0.4"}},
        {"a group address", Stop::Why::reserved_or_group, {"-H", "127.0.0.3", "-r"}, {{"127.0.0.3", answers(3, ip(224, 0, 1, 1))}},
         1,
         "NTP WARNING: offset +0.000000 s, stratum 3, upstream 224.0.1.1, root distance 0.000000 "
         "s, chain not verified from here: 224.0.1.1, named by 127.0.0.3, is a reserved, group "
         "or broadcast address" + chain_perf(3, 1)},
        {"a server's own loopback", Stop::Why::server_loopback, {"-H", "h", "-r"}, {{"h", answers(10, ip(127, 0, 0, 1))}}, 1,
         "NTP WARNING: offset +0.000000 s, stratum 10, upstream 127.0.0.1, root distance 0.000000 "
         "s, chain not verified from here: 127.0.0.1, named by h, is that server's own loopback "
         "address" + chain_perf(10, 1)},
        {"this machine cannot go on", std::nullopt, {"-H", "127.0.0.3", "-r"},
         then(fails<MachineFailure>("no random numbers for the request: x")), 3,
         "NTP UNKNOWN: offset +0.000000 s, stratum 3, upstream 127.0.0.4, root distance 0.000000 "
         "s, chain not verified: no random numbers for the request: x" + chain_perf(3, 1),
         {"127.0.0.3", "127.0.0.4"}},
        // The host's own kiss or unsynchronised clock is its finding alone.
        {"the host's kiss", Stop::Why::kiss, {"-H", "h", "-r"}, {{"h", answers(0, {'R', 'A', 'T', 'E'})}}, 1,
         "NTP WARNING: kiss code RATE (rate exceeded: the server asks to be queried less "
         "often)|chain=1;;;0;16\n"},
        {"an unsynchronised host", Stop::Why::unsynchronised, {"-H", "h", "-r"}, {{"h", answers(16, ip(127, 0, 0, 4))}}, 2,
         "NTP CRITICAL: unsynchronised (stratum 16): offset +0.000000 s, stratum 16, reference "
         "127.0.0.4, root distance 0.000000 s" + chain_perf(16, 1)},
        {"a host that does not answer", std::nullopt, {"-H", "h", "-r"}, {{"h", times_out()}}, 2,
         "NTP CRITICAL: no response from h:123 within 10 s\n"},
    });
    // clang-format on
}

// The address asked, named wherever it is not -H as given, in every
// status: a name's first address alone, or with --every-address each at
// once, the worst (the first of the worst status) named with how many were
// checked, and -v a line for each; an IPv6 address bare or in brackets;
// an upstream named by a host asked over IPv6; an ICMP error about the
// request.
TEST(Plugin, TheAddressAsked) {
    // deadfirst.lab has a dead address before a good one, which shows both that a plain run does
    // not go on to the second and that --every-address does. In warm.lab two addresses share the
    // worst status, so the choice between them is put to the test. none.lab is listed with nothing
    // and makes the resolver fail.
    const Names names = {{"deadfirst.lab", {"127.0.0.10", "127.0.0.2"}},
                         {"good.lab", {"127.0.0.2"}},
                         {"three.lab", {"127.0.0.10", "127.0.0.11", "fd00::12"}},
                         {"warm.lab", {"127.0.0.20", "127.0.0.21", "127.0.0.2"}},
                         {"six.lab", {"fd00::2"}},
                         {"none.lab", {}}};
    // Keyed by address, never by name, because the exchange is handed what the resolver returned.
    // IPv6 keys have no brackets either: the row that types [fd00::12] must ask fd00::12. One map
    // serves all rows, and each row lists which of these it may touch.
    const std::map<std::string, Behaviour> servers = {
        {"127.0.0.10", times_out()},
        {"127.0.0.11", answers(0, {'I', 'N', 'I', 'T'})},
        {"127.0.0.2", answers(1, GPS)},
        {"127.0.0.20", ahead(100)},
        {"127.0.0.21", ahead(-100)},
        {"fd00::12", answers(1, GPS)},
        {"fd00::2", answers(2, ip(192, 0, 2, 4))},
        {"192.0.2.4", unsent(Unsent::no_route)},
        {"fd00::1", times_out()},
        {"fd00::3", answers(2, ip(192, 0, 2, 5))},
        {"192.0.2.5",
         fails<Undelivered>("port 123 of 192.0.2.5 unreachable (ICMP): the port is closed")},
        {"127.0.0.9",
         fails<Undelivered>("port 123 of 127.0.0.9 unreachable (ICMP): the port is closed")},
    };
    // Holds the performance data too. The worst address here measured an offset, so the numbers
    // are its own; in the rows where the worst address is silent, the numbers expected are those
    // of the address that did send the time.
    const std::string ahead_100 =
        "offset +100.000000 s (warning 60), stratum 1, source GPS, root distance 0.000000 s|" +
        perf(1, "0.000000", "100.000000");
    // Ends just where the reason begins, so the rows can add either the missing route or the
    // address that -6 leaves out. The text must open with the address and its name, as the host
    // was given as six.lab.
    const std::string v6_host =
        "offset +0.000000 s, stratum 2, upstream 192.0.2.4, root distance 0.000000 s, chain not "
        "verified from here: ";
    // An NTP reference identifier has four bytes, too few for an IPv6 address, so an upstream read
    // from one may be no address at all. The remark is expected whenever the walk stops past a
    // host asked over IPv6. It runs on into the performance data, with a chain of 1, since just
    // the host had replied.
    const std::string hash_remark =
        " (a server asked over IPv6 may name an IPv6 upstream by a hash of its address, which no "
        "walk can follow)|" +
        perf(2) + " chain=1;;;0;16\n";
    // The end of each complaint about the command line, with the newline that closes the output.
    const std::string see = " (check_ntp_server --help has the usage)\n";
    // A table of its own type rather than Case, because these rows need the names above and
    // compare the servers without regard to order.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::vector<std::string> asked;  // in any order
    } cases[] = {
        {"a name's first address, dead",
         {"-H", "deadfirst.lab"},
         2,
         "NTP CRITICAL: 127.0.0.10 of deadfirst.lab: no response from 127.0.0.10:123 within 10 "
         "s\n",
         {"127.0.0.10"}},
        {"a name's first address, good",
         {"-H", "good.lab"},
         0,
         "NTP OK: 127.0.0.2 of good.lab: " + GOOD + "|" + perf(1) + "\n",
         {"127.0.0.2"}},
        {"every address, one dead",
         {"-H", "deadfirst.lab", "--every-address"},
         2,
         "NTP CRITICAL: 2 addresses of deadfirst.lab checked, the worst 127.0.0.10: no response "
         "from 127.0.0.10:123 within 10 s|" +
             perf(1) + "\n",
         {"127.0.0.10", "127.0.0.2"}},
        {"every address, one dead, one INIT, one good, -v",
         {"-H", "three.lab", "--every-address", "-v"},
         2,
         "NTP CRITICAL: 3 addresses of three.lab checked, the worst 127.0.0.10: no response from "
         "127.0.0.10:123 within 10 s|" +
             perf(1) +
             "\n"
             "127.0.0.10: CRITICAL, no response from 127.0.0.10:123 within 10 s\n"
             "127.0.0.11: CRITICAL, kiss code INIT (not synchronised yet)\n"
             "127.0.0.11: kiss code INIT (not synchronised yet)\n"
             "fd00::12: OK, " +
             GOOD +
             "\n"
             "fd00::12: offset +0.000000 s, delay 0.000000 s, stratum 1, source GPS, root distance "
             "0.000000 s, leap indicator 0, version 4, precision -20\n",
         {"127.0.0.10", "127.0.0.11", "fd00::12"}},
        {"two of one status: the first is the worst",
         {"-H", "warm.lab", "--every-address"},
         1,
         "NTP WARNING: 3 addresses of warm.lab checked, the worst 127.0.0.20: " + ahead_100 + "\n",
         {"127.0.0.20", "127.0.0.21", "127.0.0.2"}},
        {"an address is not named",
         {"-H", "127.0.0.2", "--every-address"},
         0,
         "NTP OK: " + GOOD + "|" + perf(1) + "\n",
         {"127.0.0.2"}},
        {"an IPv6 address in brackets",
         {"-H", "[fd00::12]"},
         0,
         "NTP OK: " + GOOD + "|" + perf(1) + "\n",
         {"fd00::12"}},
        {"no response from an IPv6 address",
         {"-H", "[fd00::1]", "-t", "2"},
         2,
         "NTP CRITICAL: no response from [fd00::1]:123 within 2 s\n",
         {"fd00::1"}},
        {"a name without an address",
         {"-H", "none.lab", "--every-address"},
         2,
         "NTP CRITICAL: cannot resolve 'none.lab': no IPv6 address\n",
         {}},
        {"a closed port",
         {"-H", "127.0.0.9"},
         2,
         "NTP CRITICAL: port 123 of 127.0.0.9 unreachable (ICMP): the port is closed\n",
         {"127.0.0.9"}},
        {"an upstream named by a host asked over IPv6",
         {"-H", "six.lab", "-r"},
         1,
         "NTP WARNING: fd00::2 of six.lab: " + v6_host + "no route to 192.0.2.4, named by fd00::2" +
             hash_remark,
         {"fd00::2", "192.0.2.4"}},
        {"-6 asks no IPv4 upstream",
         {"-H", "six.lab", "-r", "-6"},
         1,
         "NTP WARNING: fd00::2 of six.lab: " + v6_host +
             "192.0.2.4, named by fd00::2, is an IPv4 address, which -6 leaves out" + hash_remark,
         {"fd00::2"}},
        {"an upstream's closed port",
         {"-H", "fd00::3", "-r"},
         1,
         "NTP WARNING: offset +0.000000 s, stratum 2, upstream 192.0.2.5, root distance 0.000000 "
         "s, chain not verified from here: port 123 of 192.0.2.5 unreachable (ICMP): the port is "
         "closed, named by fd00::3" +
             hash_remark,
         {"fd00::3", "192.0.2.5"}},
        {"a port given in brackets",
         {"-H", "[::1]:123"},
         3,
         "NTP UNKNOWN: -H/--hostname: '[::1]:123' has something after its bracket: give the port "
         "with -p, the address without one" +
             see,
         {}},
        {"a bracket left open",
         {"-H", "[::1"},
         3,
         "NTP UNKNOWN: -H/--hostname: '[::1' has no closing bracket" + see,
         {}},
        {"brackets around a name",
         {"-H", "[good.lab]"},
         3,
         "NTP UNKNOWN: -H/--hostname: '[good.lab]' has brackets around no IPv6 address" + see,
         {}},
    };
    // New clocks for each row, so that a row's time-out is measured from its own start and not
    // from where the row before left the clock.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClocks clocks;
        Outcome o = plugin(c.args, servers, clocks, nullptr, names);
        EXPECT_EQ(o.status, c.status) << o.out;
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
        // Copies, so that both lists can be sorted: the addresses of one name are asked from
        // several threads, and their order may differ from run to run. Duplicates survive the
        // sorting, so an address asked twice still fails. For a refused command line both lists
        // are empty, which says that nobody was asked.
        std::vector<std::string> asked = o.asked, expected = c.asked;
        std::sort(asked.begin(), asked.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(asked, expected);
    }
}

// Every address of a name is asked within the one -t: each exchange is
// given the deadline of the whole check, not one of its own.
TEST(Plugin, EveryAddressWithinTheOneDeadline) {
    FakeClocks clocks;
    // Read on the same fake clocks before the run begins, so the plugin's own start cannot be
    // earlier than this.
    auto start = clocks.steady_of(clocks.true_ns());
    const Names names = {{"three.lab", {"127.0.0.10", "127.0.0.11", "fd00::12"}}};
    const std::map<std::string, Behaviour> servers = {{"127.0.0.10", times_out()},
                                                      {"127.0.0.11", answers(1, GPS)},
                                                      {"fd00::12", answers(1, GPS)}};
    Outcome o =
        plugin({"-H", "three.lab", "--every-address", "-t", "7"}, servers, clocks, nullptr, names);
    // One address times out while two are good, and the worst decides: CRITICAL.
    EXPECT_EQ(o.status, 2) << o.out;
    // An ASSERT, since the loop below compares with the first entry and must not reach for it in
    // an empty list.
    ASSERT_EQ(o.untils.size(), 3u);
    for (const auto& until : o.untils) {
        // An exchange without a deadline would leave nothing to look into on the next line, so the
        // test stops here in that case.
        ASSERT_TRUE(until);
        // Equality is the real test. A deadline worked out anew for each address could still fall
        // within the few milliseconds allowed below, but would not be the same instant.
        EXPECT_EQ(*until, *o.untils.front());
        // From 7 s to just under 7.01 s after the start: never less than -t asks for, and with 10
        // ms to spare, since the fake clocks move on a little with each reading before the plugin
        // has set its deadline.
        EXPECT_GE(*until, start + std::chrono::seconds(7));
        EXPECT_LT(*until, start + std::chrono::milliseconds(7010));
    }
}

// -4, -6 and --every-address as the command line takes them, and the
// family the resolver is asked for.
TEST(Plugin, TheFamilyOptions) {
    // The rows also cover how options may be written: the same family given twice is no conflict,
    // -4H is two options in one argument with h as the value of the second, and --every is enough
    // for --every-address.
    const struct {
        std::vector<std::string> args;
        Families families;
        bool every_address;
    } accepted[] = {
        {{"-H", "h"}, Families::either, false},
        {{"-H", "h", "-4"}, Families::ipv4, false},
        {{"-6", "-H", "h", "-6"}, Families::ipv6, false},
        {{"-H", "h", "--every-address"}, Families::either, true},
        {{"-4H", "h", "--every"}, Families::ipv4, true},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.args.back());
        // The host "h" has no entry among the names, so it resolves to itself and the run ends OK;
        // what the row is after is the family that the resolver noted.
        Outcome o = plugin(c.args, {{"h", answers(1, GPS)}});
        EXPECT_EQ(o.status, 0) << o.out;
        // A vector of one: the resolver must have been called once, with this family.
        EXPECT_EQ(o.families, std::vector<Families>{c.families});
        // Parsed a second time without a run, because a host with a single address gives the same
        // output with and without --every-address; the option can be seen only in the parsed
        // options.
        std::vector<std::string> argv{"check_ntp_server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<char*> args;
        // The pointers lead into the strings of argv, so argv must be complete before this loop
        // and must not change or go away while args is in use. Taking each string by reference
        // matters for the same reason: a copy would be gone after its turn.
        for (std::string& arg : argv)
            args.push_back(arg.data());
        EXPECT_EQ(parse_plugin_command_line(args).options.every_address, c.every_address);
    }
    const std::string see = " (check_ntp_server --help has the usage)\n";
    // One message for the two families whichever comes first, and also when both stand in one
    // argument as -46.
    const std::string both =
        "NTP UNKNOWN: -4 and -6 together: give one of them, or neither for "
        "either family" +
        see;
    const struct {
        std::vector<std::string> args;
        std::string out;
    } refused[] = {
        {{"-H", "h", "-4", "-6"}, both},
        {{"-6", "-H", "h", "-4"}, both},
        {{"-H", "h", "-46"}, both},
        {{"-H", "h", "--every-address=yes"}, "NTP UNKNOWN: --every-address: takes no value" + see},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.out);
        // No server is scripted, as a refused command line must not get as far as an exchange.
        Outcome o = plugin(c.args, {});
        EXPECT_EQ(o.status, 3);
        EXPECT_EQ(o.out, c.out);
        // The status and the message alone would not show a request that went out before the
        // options were refused.
        EXPECT_TRUE(o.asked.empty());
    }
}

// Each reply waits at most what is left of the whole check's time: every
// exchange is given the one deadline, -t seconds from the start, and an
// upstream is not asked once it has passed.
TEST(Plugin, OneDeadlineForTheWholeCheck) {
    FakeClocks clocks;
    auto start = clocks.steady_of(clocks.true_ns());
    const std::map<std::string, Behaviour> servers = {
        {"127.0.0.3", answers(3, ip(127, 0, 0, 4))},
        {"127.0.0.4", [&](const std::string& server, std::uint16_t port, const Wait& wait) {
             // In nanoseconds, and exactly the -t of the run. The lambda moves the clocks that the
             // plugin was given, so after this reply the deadline has gone by and the walk finds
             // no time left for the next server.
             clocks.pass(7000000000);  // 7 s for this one
             // Builds the ordinary answer and calls it at once with the arguments received, so the
             // late server differs from a normal one in its delay alone.
             return answers(2, ip(127, 0, 0, 5))(server, port, wait);
         }}};
    Outcome o = plugin({"-H", "127.0.0.3", "-r", "-t", "7"}, servers, clocks);
    // WARNING, not CRITICAL: the host itself was good, and running out of time shows no fault in
    // the chain, just that it could not be followed to its end.
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(o.asked, (std::vector<std::string>{"127.0.0.3", "127.0.0.4"}));
    ASSERT_EQ(o.untils.size(), 2u);
    // Both exchanges get the deadline counted from the start of the check. Were the second given 7
    // s of its own, the walk could go on for 16 times the time asked for.
    for (const auto& until : o.untils) {
        ASSERT_TRUE(until);
        EXPECT_GE(*until, start + std::chrono::seconds(7));
        EXPECT_LT(*until, start + std::chrono::milliseconds(7010));
    }
    // Looks for the one remark and not the whole line, as the offsets and the performance data are
    // not what this test is about.
    EXPECT_NE(o.out.find("chain not verified from here: no response from 127.0.0.5, named by "
                         "127.0.0.4, in the time left"),
              std::string::npos)
        << o.out;
}

// -v: a line more for each server that answered, after the status line.
TEST(Plugin, VerboseLinesAfterTheStatusLine) {
    // The second server gives a kiss, so the test sees both kinds of -v line: one with all the
    // measured values, one with the code and its meaning alone.
    std::map<std::string, Behaviour> servers = {{"127.0.0.3", answers(3, ip(127, 0, 0, 4))},
                                                {"127.0.0.4", answers(0, {'R', 'A', 'T', 'E'})}};
    Outcome o = plugin({"-H", "127.0.0.3", "-r", "-v"}, servers);
    // Where the second line begins. If there were no newline at all, npos + 1 wraps to 0 and the
    // comparison below sees the whole output, so the test fails with the text shown rather than by
    // an exception.
    auto second = o.out.find('\n') + 1;
    EXPECT_EQ(o.out.substr(second),
              "127.0.0.3: offset +0.000000 s, delay 0.000000 s, stratum 3, upstream 127.0.0.4, "
              "root distance 0.000000 s, leap indicator 0, version 4, precision -20\n"
              "127.0.0.4: kiss code RATE (rate exceeded: the server asks to be queried less "
              "often)\n");
    // The same run without -v: the first newline must also be the last character, so not one
    // further line may follow.
    Outcome quiet = plugin({"-H", "127.0.0.3", "-r"}, servers);
    EXPECT_EQ(quiet.out.find('\n') + 1, quiet.out.size()) << quiet.out;
}

// What the kernel's stamps did not time widens the offset's bound, said in
// the -v line after the offset (the delay holds it too), the status line
// as it always is: a send held 300 ms before the datagram left, stamped by
// the kernel or not, an arrival stamped by the receive that read it, and
// both; the fake machine's readings take a microsecond each.
TEST(Plugin, TheVerboseLineSaysWhatTheKernelDidNotTime) {
    using Stamps = FakeNetwork::ReceiveStamps;
    // The end that all the -v lines here share; it also brings the newline, which the status lines
    // in the table do not have.
    const std::string rest =
        ", stratum 1, source GPS, root distance 0.000000 s, leap indicator 0, "
        "version 4, precision -20\n";
    // A send held for 0.3 s that goes unstamped looks like travel time on the way out: the delay
    // becomes 0.300001 s and the offset is wrong by half of it, 0.150000 s. The bound is half of
    // the 0.300003 s the send took, printed as 0.150002. An arrival stamped late shifts the offset
    // the other way by 0.000004 s, so with both the offset is 0.150000 - 0.000004 = 0.149996 s.
    const struct {
        const char* name;
        Behaviour server;
        std::string status_line;
        std::string verbose_line;
    } cases[] = {
        {"a held send, stamped", timed(300000000, true, Stamps::at_arrival),
         "NTP OK: " + GOOD + "|" + perf(1), "h: offset +0.000000 s, delay 0.000000 s" + rest},
        {"a held send, no transmit stamp", timed(300000000, false, Stamps::at_arrival),
         "NTP OK: offset +0.150000 s, stratum 1, source GPS, root distance 0.000000 s|"
         "offset=0.150000s;60;120;; delay=0.300001s;;;0; stratum=1;;;0;16 "
         "root_distance=0.000000s;;;0;",
         "h: offset +0.150000 s, uncertain by 0.150002 s (a send of 0.300003 s that the kernel "
         "did not stamp), delay 0.300001 s" +
             rest},
        {"an arrival stamped by the receive", timed(0, true, Stamps::at_receive),
         "NTP OK: offset -0.000004 s, stratum 1, source GPS, root distance 0.000000 s|"
         "offset=-0.000004s;60;120;; delay=0.000010s;;;0; stratum=1;;;0;16 "
         "root_distance=0.000000s;;;0;",
         "h: offset -0.000004 s, uncertain by 0.000005 s (an arrival that the kernel did not "
         "stamp), delay 0.000010 s" +
             rest},
        {"both", timed(300000000, false, Stamps::at_receive),
         "NTP OK: offset +0.149996 s, stratum 1, source GPS, root distance 0.000000 s|"
         "offset=0.149996s;60;120;; delay=0.300010s;;;0; stratum=1;;;0;16 "
         "root_distance=0.000000s;;;0;",
         "h: offset +0.149996 s, uncertain by 0.150005 s (a send of 0.300003 s and an arrival "
         "that the kernel did not stamp), delay 0.300010 s" +
             rest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row runs on new clocks. The expected figures go down to the microsecond, and each
        // reading of the fake clock costs one, so reading the clock more or less often during an
        // exchange can change the last digits of this table.
        Outcome o = plugin({"-H", "h", "-v"}, {{"h", c.server}});
        // All rows stay OK: even the widest error, 0.15 s, is far below the warning of 60 s, and
        // the uncertainty takes no part in the status.
        EXPECT_EQ(o.status, 0) << o.out;
        EXPECT_EQ(o.out, c.status_line + "\n" + c.verbose_line);
        EXPECT_EQ(o.err, "");
    }
}

// Output that cannot be written whole, from its first byte or partway
// through the status line or a -v line, is UNKNOWN whatever the check
// found, with one line on standard error saying why; an engine that read
// no line is never told by the status alone that the server is good.
TEST(Plugin, OutputThatCannotBeWrittenWholeIsUnknown) {
    // Both maps are named variables because the rows of the table hold references to them; they
    // have to live as long as the table does.
    const std::map<std::string, Behaviour> good = {{"h", answers(1, GPS)}};
    const std::map<std::string, Behaviour> denied = {{"h", answers(0, {'D', 'E', 'N', 'Y'})}};
    // The complete output of a good run. Its length serves as the room in two rows, so it has to
    // match what the plugin prints to the byte.
    const std::string line = "NTP OK: " + GOOD + "|" + perf(1) + "\n";
    // Up to the reason, which each row adds from the error it makes the output fail with.
    const std::string lost = "check_ntp_server: cannot write the plugin's output: ";
    // The row for a denied server shows that even CRITICAL becomes UNKNOWN when its line is lost,
    // and the one for --help that this holds for output that is no check result. In the -v row the
    // status line got through whole and the status is UNKNOWN all the same. The last row is the
    // counterpart, with exactly enough room, and must stay OK and silent.
    const struct {
        const char* name;
        std::vector<std::string> args;
        const std::map<std::string, Behaviour>& servers;
        // How many bytes get through before the failure: 0 for none, 20 for a cut in the status
        // line, the line's length and 5 more for a cut in the line that -v adds.
        std::size_t room;
        int error;
        int status;
        std::string err;
    } cases[] = {
        {"a full device", {"-H", "h"}, good, 0, ENOSPC, 3, lost + std::strerror(ENOSPC) + "\n"},
        {"a closed descriptor", {"-H", "h"}, good, 0, EBADF, 3, lost + std::strerror(EBADF) + "\n"},
        {"a pipe without its reader, halfway",
         {"-H", "h"},
         good,
         20,
         EPIPE,
         3,
         lost + std::strerror(EPIPE) + "\n"},
        {"CRITICAL lost", {"-H", "h"}, denied, 0, EPIPE, 3, lost + std::strerror(EPIPE) + "\n"},
        {"the -v line lost",
         {"-H", "h", "-v"},
         good,
         line.size() + 5,
         ENOSPC,
         3,
         lost + std::strerror(ENOSPC) + "\n"},
        {"the help lost", {"--help"}, good, 0, ENOSPC, 3, lost + std::strerror(ENOSPC) + "\n"},
        {"room for the line", {"-H", "h"}, good, line.size(), ENOSPC, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClocks clocks;
        // New for each row, as it adds up what it has taken and would have no room left for a
        // second run.
        LosingOutput out{c.room, c.error, {}};
        Outcome o = plugin(c.args, c.servers, clocks, &out);
        // Shows out.taken on failure, because o.out is empty in a run whose output goes to a
        // losing stream.
        EXPECT_EQ(o.status, c.status) << out.taken;
        // Compared whole, so there must be one line and no more, although more than one write may
        // have failed. In the row with enough room it must be empty.
        EXPECT_EQ(o.err, c.err);
        // All that it had room for was written, no more.
        EXPECT_EQ(out.taken.size(), c.room) << out.taken;
        // An OK is legitimate only when the engine could have read the full line, its newline
        // included.
        if (c.status == 0) {
            EXPECT_EQ(out.taken, line);
        }
    }
}

// The command line: every option in its short and long forms, and what
// is wrong with one that is not, in one line with status 3.
TEST(Plugin, TheCommandLine) {
    // What the parser must make of each command line. The rows cover values attached to their
    // option or standing apart, shortened long names, several flags in one argument (-rvv is the
    // chain and a verbosity of 2) and repeated options, where the last one wins: -H a -H b asks b.
    const struct {
        std::vector<std::string> args;
        std::string host;
        long long port, timeout;
        // The range as the plugin will print it, not as it was typed: 1e-1 is expected back as
        // 0.1, +.5 as 0.5 and @+1:2e0 as @1:2.
        std::string warning, critical;
        bool chain;
        int verbose;
        // This and the two fields below have the options' own defaults, so the rows that leave
        // them out check that those defaults hold. The values used, such as -0.5, 20 from 2E1 and
        // 16 from 0x10, are exact in binary and can be compared with plain equality.
        double expected_offset = 0;
        bool quiet = false;
        std::size_t chain_depth = 16;
    } accepted[] = {
        {{"-H", "h"}, "h", 123, 10, "60", "120", false, 0},
        {{"--hostname=h", "--port", "1123", "--timeout=3", "--warning", "0.1", "--critical=0.5"},
         "h",
         1123,
         3,
         "0.1",
         "0.5",
         false,
         0},
        {{"-Hh", "-p1123", "-t", "1", "-w@1:2", "-c", "~:3", "-rvv"},
         "h",
         1123,
         1,
         "@1:2",
         "~:3",
         true,
         2},
        {{"--host", "h", "--chain", "--verb"}, "h", 123, 10, "60", "120", true, 1},
        {{"-H", "a", "-H", "b", "-p", "65535"}, "b", 65535, 10, "60", "120", false, 0},
        // check_ntp_time's options and forms: a service's name, an expected
        // offset, -q; an exponent, a sign, a fraction alone, each range's
        // text in the guidelines' grammar.
        {{"-H", "h", "-p", "ntp", "-o", "-0.5", "-q", "-w", "1e-1", "-c", "+.5"},
         "h",
         123,
         10,
         "0.1",
         "0.5",
         false,
         0,
         -0.5,
         true},
        {{"-Hh", "--time-offset=2E1", "--quiet", "-r", "--chain-depth", "2", "-w", "@+1:2e0"},
         "h",
         123,
         10,
         "@1:2",
         "120",
         true,
         0,
         20,
         true,
         2},
        {{"-H", "h", "--time-o=0x10", "--chain-depth=1", "--chain-depth=16"},
         "h",
         123,
         10,
         "60",
         "120",
         false,
         0,
         16},
    };
    for (const auto& c : accepted) {
        // Calls the parser directly, because some options, a timeout that never runs out for one,
        // leave no trace in the output of a run.
        std::vector<std::string> argv{"check_ntp_server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Arguments args(argv);
        PluginCommandLine parsed = parse_plugin_command_line(args.argv());
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "");
        // The options are worth comparing only after a command line that was accepted; otherwise
        // the test stops here and shows the parser's complaint.
        ASSERT_EQ(parsed.outcome, PluginCommandLine::Outcome::run) << parsed.message;
        EXPECT_EQ(parsed.options.host, c.host);
        EXPECT_EQ(parsed.options.port, c.port);
        EXPECT_EQ(parsed.options.timeout, c.timeout);
        EXPECT_EQ(parsed.options.offset_warning.text, c.warning);
        EXPECT_EQ(parsed.options.offset_critical.text, c.critical);
        EXPECT_EQ(parsed.options.chain, c.chain);
        EXPECT_EQ(parsed.options.verbose, c.verbose);
        EXPECT_EQ(parsed.options.expected_offset, c.expected_offset);
        EXPECT_EQ(parsed.options.quiet, c.quiet);
        EXPECT_EQ(parsed.options.chain_depth, c.chain_depth);
    }
    const std::string see = " (check_ntp_server --help has the usage)\n";
    // Rows worth noting: 10:5 has its start above its end, 1e309 is too large for a double, and -t
    // -1 takes -1 as the value, not as an option. In -rx the complaint is about x alone.
    // --distance fits two options and is therefore refused. A warning of 10 days for certificates
    // is refused against the default critical of 14. The escape byte in a bad range prints as '?',
    // so a message cannot steer the terminal that shows it.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } refused[] = {
        {{}, "NTP UNKNOWN: -H/--hostname is required" + see},
        {{"-p", "123"}, "NTP UNKNOWN: -H/--hostname is required" + see},
        {{"-H", ""}, "NTP UNKNOWN: -H/--hostname: the host is empty" + see},
        {{"-H"}, "NTP UNKNOWN: -H/--hostname: a value is missing" + see},
        {{"-H", "h", "-w", "1:x"}, "NTP UNKNOWN: -w/--warning: invalid range '1:x'" + see},
        {{"-H", "h", "-c", "10:5"}, "NTP UNKNOWN: -c/--critical: invalid range '10:5'" + see},
        {{"-H", "h", "-W", "x"}, "NTP UNKNOWN: -W/--stratum-warning: invalid range 'x'" + see},
        {{"-H", "h", "-C", ""}, "NTP UNKNOWN: -C/--stratum-critical: invalid range ''" + see},
        {{"-H", "h", "--distance-warning=~"},
         "NTP UNKNOWN: --distance-warning: invalid range '~'" + see},
        {{"-H", "h", "--distance-critical", "1e309"},
         "NTP UNKNOWN: --distance-critical: invalid range '1e309'" + see},
        {{"-H", "h", "-w", "inf"}, "NTP UNKNOWN: -w/--warning: invalid range 'inf'" + see},
        {{"-H", "h", "-p", "0"}, "NTP UNKNOWN: -p/--port: not a port from 1 to 65535: '0'" + see},
        {{"-H", "h", "-p", "65536"},
         "NTP UNKNOWN: -p/--port: not a port from 1 to 65535: '65536'" + see},
        {{"-H", "h", "-p", "12x"},
         "NTP UNKNOWN: -p/--port: not a port from 1 to 65535 nor a UDP service: '12x'" + see},
        {{"-H", "h", "-p", "no-such-service"},
         "NTP UNKNOWN: -p/--port: not a port from 1 to 65535 nor a UDP service: "
         "'no-such-service'" +
             see},
        {{"-H", "h", "-p", ""},
         "NTP UNKNOWN: -p/--port: not a port from 1 to 65535 nor a UDP service: ''" + see},
        {{"-H", "h", "-o", "1:2"},
         "NTP UNKNOWN: -o/--time-offset: not a number of seconds: '1:2'" + see},
        {{"-H", "h", "-o", "nan"},
         "NTP UNKNOWN: -o/--time-offset: not a number of seconds: 'nan'" + see},
        {{"-H", "h", "--time-offset= 1"},
         "NTP UNKNOWN: -o/--time-offset: not a number of seconds: ' 1'" + see},
        {{"-H", "h", "-o"}, "NTP UNKNOWN: -o/--time-offset: a value is missing" + see},
        {{"-H", "h", "--quiet=yes"}, "NTP UNKNOWN: -q/--quiet: takes no value" + see},
        {{"-H", "h", "--chain-depth", "0"},
         "NTP UNKNOWN: --chain-depth: not a number of servers from 1 to 16: '0'" + see},
        {{"-H", "h", "--chain-depth=17"},
         "NTP UNKNOWN: --chain-depth: not a number of servers from 1 to 16: '17'" + see},
        {{"-H", "h", "--chain-depth", "2.5"},
         "NTP UNKNOWN: --chain-depth: not a number of servers from 1 to 16: '2.5'" + see},
        // --ch is --chain and --chain-depth alike.
        {{"-H", "h", "--ch"}, "NTP UNKNOWN: unknown or ambiguous option --ch" + see},
        {{"-H", "h", "-t", "0"},
         "NTP UNKNOWN: -t/--timeout: not a whole number of seconds from 1: '0'" + see},
        {{"-H", "h", "-t", "0.5"},
         "NTP UNKNOWN: -t/--timeout: not a whole number of seconds from 1: '0.5'" + see},
        {{"-H", "h", "-t", "-1"},
         "NTP UNKNOWN: -t/--timeout: not a whole number of seconds from 1: '-1'" + see},
        {{"-H", "h", "-x"}, "NTP UNKNOWN: unknown option -x" + see},
        {{"-H", "h", "-rx"}, "NTP UNKNOWN: unknown option -x" + see},
        {{"-H", "h", "--bogus=1"}, "NTP UNKNOWN: unknown or ambiguous option --bogus" + see},
        {{"-H", "h", "--distance"}, "NTP UNKNOWN: unknown or ambiguous option --distance" + see},
        {{"-H", "h", "--chain=yes"}, "NTP UNKNOWN: -r/--chain: takes no value" + see},
        {{"-H", "h", "extra"}, "NTP UNKNOWN: unexpected argument 'extra'" + see},
        {{"-H", "h", "-w", "1\x1b[2J"}, "NTP UNKNOWN: -w/--warning: invalid range '1?[2J'" + see},
        {{"-H", "h", "--nts", "--certificate-warning", "10"},
         "NTP UNKNOWN: --certificate-warning: 10 days is below --certificate-critical's 14" + see},
        {{"-H", "h", "--nts", "--certificate-critical", "1.5"},
         "NTP UNKNOWN: --certificate-critical: not a whole number of days: '1.5'" + see},
        {{"-H", "h", "--nts", "--ca-file", "/nonexistent/ca.pem"},
         "NTP UNKNOWN: --ca-file: cannot read '/nonexistent/ca.pem': No such file or directory" +
             see},
        {{"-H", "h", "--nts", "--nts-port", "0"},
         "NTP UNKNOWN: --nts-port: not a port from 1 to 65535: '0'" + see},
        {{"-H", "h", "--nts=yes"}, "NTP UNKNOWN: --nts: takes no value" + see},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.out);
        // Goes through the whole plugin and not the parser alone, so that the prefix, the status 3
        // and the usage remark are checked together with the message.
        Outcome o = plugin(c.args, {});
        EXPECT_EQ(o.status, 3);
        EXPECT_EQ(o.out, c.out);
        EXPECT_TRUE(o.asked.empty());
    }
    // --help wins although a host is given too, and no server is asked for it. Its status is 3, so
    // a service set up with --help by mistake never shows as OK.
    Outcome help = plugin({"-H", "h", "--help"}, {});
    EXPECT_EQ(help.status, 3);
    // 41 is the length of the text compared; it has to change with it.
    EXPECT_EQ(help.out.substr(0, 41), "Usage: check_ntp_server -H HOST [-p PORT]");
    // Asks for no host: -V alone is accepted, where any command line that starts a check must have
    // -H.
    Outcome version = plugin({"-V"}, {});
    EXPECT_EQ(version.status, 3);
    EXPECT_EQ(version.out, std::string("check_ntp_server ") + NTPCHECK_VERSION + " (ntpcheck)\n");
}

// --extra-opts: the options of an ini file's section, before every option
// of the command line wherever it stands; what is wrong with the file, its
// section or a key is UNKNOWN, one line.
TEST(Plugin, ExtraOptsFromAnIniFile) {
    ScratchDir dir;
    const std::string file = dir.path() + "/plugins.ini";
    // The stream is a temporary and is closed at the end of this statement, so the whole text is
    // on disk before the plugin opens the file. The text itself tests the format: blanks around
    // the '=' and before a key, comments with '#' and with ';', an empty line, and quiet= with no
    // value for an option that takes none.
    std::ofstream(file) << "# the plugins' options\n"
                           "[check_ntp_server]\n"
                           "hostname = h\n"
                           "warning=0.1\n"
                           "  quiet=\n"
                           "; a comment\n"
                           "\n"
                           "[ntp_lab]\n"
                           "hostname=lab\n"
                           "critical=+.5\n"
                           "chain-depth=2\n";
    // Writes a small ini file and gives back its path, so a row can make its file right where it
    // names it in an argument. The files are all in place once the table has been built, before
    // the first row runs.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() + "/" + name) << text;
        return dir.path() + "/" + name;
    };
    // In the last row ntp_lab sets the host lab, the critical range and a depth of 2; the plugin's
    // own section comes after it and sets the host h, the warning and quiet. The host is thus h,
    // while 0.5 and 2 remain from the first. In the row before it -w 0.3 wins over the file's 0.1
    // although it stands ahead of --extra-opts.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string host, warning, critical;
        bool quiet;
        std::size_t chain_depth;
    } accepted[] = {
        {"the plugin's section", {"--extra-opts=@" + file}, "h", "0.1", "120", true, 16},
        {"a section named", {"--extra-opts=ntp_lab@" + file}, "lab", "60", "0.5", false, 2},
        {"the command line after the file",
         {"-w", "0.3", "--extra-opts=@" + file, "-H", "x"},
         "x",
         "0.3",
         "120",
         true,
         16},
        {"two sections in their order",
         {"--extra-opts=ntp_lab@" + file, "--extra-opts=@" + file},
         "h",
         "0.1",
         "0.5",
         true,
         2},
    };
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"check_ntp_server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<char*> args;
        // As elsewhere, the pointers lead into argv, which must stay unchanged until parsing is
        // done and the results have been compared.
        for (std::string& arg : argv)
            args.push_back(arg.data());
        // The section is looked up by the program's name when none is given before the '@', so the
        // first argument built above has to be check_ntp_server.
        PluginCommandLine parsed = parse_plugin_command_line(args);
        ASSERT_EQ(parsed.outcome, PluginCommandLine::Outcome::run) << parsed.message;
        EXPECT_EQ(parsed.options.host, c.host);
        EXPECT_EQ(parsed.options.offset_warning.text, c.warning);
        EXPECT_EQ(parsed.options.offset_critical.text, c.critical);
        EXPECT_EQ(parsed.options.quiet, c.quiet);
        EXPECT_EQ(parsed.options.chain_depth, c.chain_depth);
    }

    // The whole run, its host and ranges from the file.
    Outcome run = plugin({"--extra-opts=@" + file}, {{"h", answers(1, GPS)}});
    // The command line gives no -H, so an OK means that the host came from the file. The quiet= in
    // the same section changes nothing here, as it matters only when no offset could be measured.
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "NTP OK: " + GOOD +
                           "|offset=0.000000s;0.1;120;; delay=0.000000s;;;0; stratum=1;;;0;16 "
                           "root_distance=0.000000s;;;0;\n");

    // The file that MP_CONFIG_FILE names, without @FILE.
    ASSERT_EQ(setenv("MP_CONFIG_FILE", file.c_str(), 1), 0);
    Outcome named = plugin({"--extra-opts=ntp_lab"}, {{"lab", answers(1, GPS)}});
    // A path in the scratch folder where nothing has been written, so that reading it must fail.
    const std::string none = dir.path() + "/none.ini";
    setenv("MP_CONFIG_FILE", none.c_str(), 1);
    // --extra-opts with neither a section nor a file: -H is not taken as its value but read as the
    // option it is. The file then comes from the environment, and its absence is an error, not a
    // reason to go on without it.
    Outcome unreadable = plugin({"--extra-opts", "-H", "h"}, {});
    // The environment belongs to the whole process. Cleared before the results are judged, so that
    // neither the rows below nor a later test can pick up this file.
    unsetenv("MP_CONFIG_FILE");
    EXPECT_EQ(named.status, 0) << named.out;
    // Both pieces were used: the section from the argument and the file from the environment,
    // whose ntp_lab names the host lab.
    EXPECT_EQ(named.asked, std::vector<std::string>{"lab"});
    EXPECT_EQ(unreadable.out, "NTP UNKNOWN: --extra-opts: cannot read '" + dir.path() +
                                  "/none.ini': No such file or directory (check_ntp_server "
                                  "--help has the usage)\n");

    const std::string see = " (check_ntp_server --help has the usage)\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string out;
    } refused[] = {
        {"a file that is not there",
         {"-H", "h", "--extra-opts=@" + dir.path() + "/none.ini"},
         "NTP UNKNOWN: --extra-opts: cannot read '" + dir.path() +
             "/none.ini': No such file or directory" + see},
        {"a folder",
         {"-H", "h", "--extra-opts=@" + dir.path()},
         "NTP UNKNOWN: --extra-opts: cannot read '" + dir.path() + "': Is a directory" + see},
        {"a section that is not there",
         {"-H", "h", "--extra-opts=nosuch@" + file},
         "NTP UNKNOWN: --extra-opts: no section [nosuch] in '" + file + "'" + see},
        {"an unknown key",
         {"--extra-opts=@" + write("bogus.ini", "[check_ntp_server]\nhostname=h\nbogus=1\n")},
         "NTP UNKNOWN: --extra-opts: unknown option 'bogus' in [check_ntp_server] of '" +
             dir.path() + "/bogus.ini'" + see},
        {"a short option's letter as a key",
         {"--extra-opts=@" + write("letter.ini", "[check_ntp_server]\nH=h\n")},
         "NTP UNKNOWN: --extra-opts: unknown option 'H' in [check_ntp_server] of '" + dir.path() +
             "/letter.ini'" + see},
        {"extra-opts in the file",
         {"--extra-opts=@" + write("nested.ini", "[check_ntp_server]\nextra-opts=x\n")},
         "NTP UNKNOWN: --extra-opts: unknown option 'extra-opts' in [check_ntp_server] of '" +
             dir.path() + "/nested.ini'" + see},
        {"a line that is no key=value",
         {"--extra-opts=@" + write("line.ini", "[check_ntp_server]\nhostname h\n")},
         "NTP UNKNOWN: --extra-opts: line 2 of '" + dir.path() +
             "/line.ini' is neither [SECTION] nor KEY=VALUE" + see},
        {"a value that is wrong",
         {"--extra-opts=@" + write("value.ini", "[check_ntp_server]\nhostname=h\nwarning=x\n")},
         "NTP UNKNOWN: -w/--warning: invalid range 'x'" + see},
        {"an empty value takes nothing after it",
         {"--extra-opts=@" + write("empty.ini", "[check_ntp_server]\nwarning=\n"), "-H", "h"},
         "NTP UNKNOWN: -w/--warning: invalid range ''" + see},
        {"a value for an option that takes none",
         {"--extra-opts=@" + write("flag.ini", "[check_ntp_server]\nhostname=h\nquiet=1\n")},
         "NTP UNKNOWN: -q/--quiet: takes no value" + see},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Outcome o = plugin(c.args, {});
        EXPECT_EQ(o.status, 3) << o.out;
        EXPECT_EQ(o.out, c.out);
        // Whatever is wrong with a file stops the check before any server is asked, even in the
        // rows where the command line gave a host of its own.
        EXPECT_TRUE(o.asked.empty());
    }
}

}  // namespace
