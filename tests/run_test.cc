// The loop over servers in-process, through its seam: walk() with an
// exchange of the test's own that answers each server from a script, or
// fails as check() fails. Every rule of the walk from one table: chains to
// a source, every ending, a loop, the bound of 16, a timeout or a failure
// on the way, a send that cannot be made to an upstream or to the host,
// and which report each mode prints. The end-to-end walks show that the
// seam is the real exchange.
#include "ntpcheck/run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "captured.h"
#include "chain_header.h"
#include "fake_machine.h"
#include "help_text.h"
#include "in_process.h"
#include "scripted_exchange.h"
#include "stop_reasons.h"
#include "wire.h"

namespace {

// The heading is printed before the port is checked and before anyone is asked, so a recursive
// walk that fails at its very first step still has it in its output. Only a command line refused
// as a usage error goes without.
const std::string HEADER = CHAIN_HEADER + "\n";
// A row of the scripts' replies: offset 0.0, precision -20.
std::string row(const std::string& server, const std::string& stratum, const std::string& id) {
    // A text as wide as its column or wider comes back unchanged. The comparison also guards the
    // subtraction, which is unsigned and would wrap to a huge count of spaces for a longer text.
    auto pad = [](const std::string& text, std::size_t width) {
        return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
    };
    // Only the left half of the centring is made here; pad() adds the right. For "10" that is (7 -
    // 2) / 2 = 2 spaces before and 3 after. The stratum must not be longer than 7 characters, or
    // the unsigned subtraction wraps.
    std::string centred = std::string((7 - stratum.size()) / 2, ' ') + stratum;
    return pad(server, 15) + " | " + pad(centred, 7) + " | " + pad(id, 15) +
           " | 0.0                  | -20\n";
}

// A chain of count servers 127.0.0.3 on, each of stratum 2 naming the
// next, the last naming 127.0.0.last.
std::map<std::string, Behaviour> long_chain(int count, int last) {
    std::map<std::string, Behaviour> chain;
    for (int i = 0; i < count; ++i) {
        // Server i is 127.0.0.(3 + i) and names 127.0.0.(4 + i), except the last one, which names
        // what the caller chose. long_chain(16, 19) makes servers 3 to 18, the last naming 19, for
        // which the script has no entry.
        int next = i + 1 == count ? last : 4 + i;
        chain["127.0.0." + std::to_string(3 + i)] =
            answers(2, ip(127, 0, 0, static_cast<std::uint8_t>(next)));
    }
    return chain;
}
std::string long_chain_rows(int count, int last) {
    std::string rows;
    for (int i = 0; i < count; ++i) {
        // The same rule as in long_chain(); the two must change together, or the expected rows no
        // longer match the script.
        int next = i + 1 == count ? last : 4 + i;
        rows += row("127.0.0." + std::to_string(3 + i), "2", "127.0.0." + std::to_string(next));
    }
    return rows;
}

// One scripted walk and all that is expected of it. The tables fill it by position, so the order
// of the fields matters; failure has a default and is left out by the walks that do not throw.
struct WalkCase {
    const char* name;
    std::map<std::string, Behaviour> servers;
    std::string host;
    std::string out;                  // after the header
    std::vector<std::string> asked;   // in order; empty: the host alone
    // Empty for a walk that reaches a source, times out or fails, since none of these has a kind
    // in Stop::Why.
    std::optional<Stop::Why> ending;  // the kind of line that ends it
    std::string failure = {};         // what walk() throws, if anything
};

void expect_walk(const WalkCase& c, Options options) {
    SCOPED_TRACE(c.name);
    // The options came by value, so the host set for this case does not reach the next one.
    options.host = c.host;
    ScriptedExchange exchange(c.servers);
    Captured captured;
    std::string failure;
    // A value walk() is not expected to return, so a status that was never assigned cannot pass
    // for success.
    int status = -1;
    try {
        // std::ref hands over this very exchange and not a copy of it. With a copy, the servers,
        // ports and waits it records would be lost to the checks below.
        status = walk(options, captured.out(), std::ref(exchange));
    } catch (const std::exception& e) {
        // The message is kept and compared below, so an unexpected exception shows as a plain
        // mismatch with its text, and the output and the servers asked are still checked.
        failure = e.what();
    }
    EXPECT_EQ(failure, c.failure);
    // The status means something only if walk() returned. A loop, a kiss or a timeout is a finding
    // and no failure, so these walks return 0 as well.
    if (c.failure.empty()) {
        EXPECT_EQ(status, 0);
    }
    // Compared after a failure too: the rows printed before the throw must already be in the
    // output.
    EXPECT_EQ(captured.text(), (options.recursive ? HEADER : "") + c.out);
    EXPECT_EQ(exchange.asked(), c.asked.empty() ? std::vector<std::string>{c.host} : c.asked);
    // A set of one element: the upstreams are asked on the same port as the host, and a walk that
    // asked nobody would fail here.
    EXPECT_EQ(exchange.ports(), std::set<long long>{options.port});
    // Each reply within -w alone: ntpcheck has no deadline of the whole run.
    for (const Wait& wait : exchange.waits()) {
        EXPECT_EQ(wait.seconds, options.wait);
        EXPECT_FALSE(wait.until);
    }
    // The ending the row names is the core's walk's over the same script.
    EXPECT_EQ(ending_name(walk_ending(c.host, c.servers)), ending_name(c.ending));
}

// Each row fixes the output, the order of the servers asked and the ending together. In the
// endings decided from the reply alone, such as a group address, the reference is missing from the
// servers asked. After a refused send it is listed, because there the exchange itself was tried
// and said no.
TEST(Walk, EveryRuleOfTheChain) {
    setenv("TZ", "UTC", 1);
    const std::vector<WalkCase>
        cases =
            {
                {"three servers up to GPS",
                 {{"127.0.0.3", answers(3, ip(127, 0, 0, 4))},
                  {"127.0.0.4", answers(2, ip(127, 0, 0, 5))},
                  {"127.0.0.5", answers(1, GPS)}},
                 "127.0.0.3",
                 row("127.0.0.3", "3", "127.0.0.4") + row("127.0.0.4", "2", "127.0.0.5") +
                     row("127.0.0.5", "1", "GPS") +
                     "GPS             |    0    | Global Position System\n",
                 {"127.0.0.3", "127.0.0.4", "127.0.0.5"},
                 std::nullopt},
                {"a host of stratum 1",
                 {{"ntp.example", answers(1, GPS)}},
                 "ntp.example",
                 row("ntp.example", "1", "GPS") +
                     "GPS             |    0    | Global Position System\n",
                 {},
                 std::nullopt},
                {"a source named where an upstream belongs",
                 {{"127.0.0.3", answers(10, {'L', 'O', 'C', 'L'})}},
                 "127.0.0.3",
                 row("127.0.0.3", "10", "76.79.67.76") +
                     "LOCL            |    0    | некалиброванные локальные часы\n",
                 {},
                 std::nullopt},
                // Each ending, after the rows before it.
                {"rows before a kiss stay",
                 {{"127.0.0.3", answers(2, ip(127, 0, 0, 4))},
                  {"127.0.0.4", answers(0, {'R', 'A', 'T', 'E'})}},
                 "127.0.0.3",
                 row("127.0.0.3", "2", "127.0.0.4") +
                     "127.0.0.4       |    0    | 82.65.84.69     | нет                  | -20\n"
                     "127.0.0.4 - Код KoD: RATE.\n",
                 {"127.0.0.3", "127.0.0.4"},
                 Stop::Why::kiss},
                {"no reference",
                 {{"127.0.0.3", answers(3, ip(0, 0, 0, 0))}},
                 "127.0.0.3",
                 row("127.0.0.3", "3", "0.0.0.0") + "127.0.0.3 - Эталон не указан (stratum 3).\n",
                 {},
                 Stop::Why::no_reference},
                {"an upstream with LI 3",
                 {{"127.0.0.3", answers(2, ip(127, 0, 0, 4))},
                  {"127.0.0.4", answers(3, ip(127, 0, 0, 5), 0xE4)}},
                 "127.0.0.3",
                 row("127.0.0.3", "2", "127.0.0.4") + row("127.0.0.4", "3", "127.0.0.5") +
                     "127.0.0.4 - Сервер не синхронизирован (stratum 3).\n",
                 {"127.0.0.3", "127.0.0.4"},
                 Stop::Why::unsynchronised},
                {"a root distance of 16 s",
                 {{"127.0.0.3",
                   [] {
                       // The field is in 16.16 fixed point, so 16 << 16 is exactly 16 s, the first
                       // distance that counts as unsynchronised. The lambda is called on the spot,
                       // because a field cannot be changed inside the table's initialiser.
                       NtpReply reply = reply_of(2, ip(127, 0, 0, 4));
                       reply.root_dispersion = 16 << 16;
                       return answers(reply);
                   }()}},
                 "127.0.0.3",
                 row("127.0.0.3", "2", "127.0.0.4") +
                     "127.0.0.3 - Сервер не синхронизирован (корневое расстояние 16.0 с).\n",
                 {},
                 Stop::Why::unsynchronised},
                {"a group address",
                 {{"127.0.0.3", answers(3, ip(224, 0, 1, 1))}},
                 "127.0.0.3",
                 row("127.0.0.3", "3", "224.0.1.1") +
                     "127.0.0.3 - Эталон 224.0.1.1 не запрашивается: зарезервированный или "
                     "групповой адрес.\n",
                 {},
                 Stop::Why::reserved_or_group},
                {"the server's own loopback",
                 {{"192.0.2.10", answers(10, ip(127, 0, 0, 1))}},
                 "192.0.2.10",
                 row("192.0.2.10", "10", "127.0.0.1") +
                     "192.0.2.10 - Эталон 127.0.0.1 не запрашивается: адрес обратной петли "
                     "сервера.\n",
                 {},
                 Stop::Why::server_loopback},
                {"a loop",
                 {{"127.0.0.3", answers(2, ip(127, 0, 0, 4))},
                  {"127.0.0.4", answers(3, ip(127, 0, 0, 3))}},
                 "127.0.0.3",
                 row("127.0.0.3", "2", "127.0.0.4") + row("127.0.0.4", "3", "127.0.0.3") +
                     "127.0.0.3 - Цикл в цепочке эталонов.\n",
                 {"127.0.0.3", "127.0.0.4"},
                 Stop::Why::loop},
                {"a loop through a host name",
                 {{"localhost", answers(2, ip(127, 0, 0, 1))}},
                 "localhost",
                 row("localhost", "2", "127.0.0.1") + "127.0.0.1 - Цикл в цепочке эталонов.\n",
                 {},
                 Stop::Why::loop},
                {"the bound of 16 servers", long_chain(16, 19), "127.0.0.3",
                 long_chain_rows(16, 19) + "127.0.0.19 - Цепочка эталонов длиннее 16 серверов.\n",
                 [] {
                     std::vector<std::string> asked;
                     for (int i = 3; i < 19; ++i)
                         asked.push_back("127.0.0." + std::to_string(i));
                     return asked;
                 }(),
                 Stop::Why::too_long},
                {"a refused send to an upstream's broadcast address",
                 {{"10.0.0.1", answers(2, ip(10, 0, 0, 255))},
                  {"10.0.0.255", unsent(Unsent::broadcast)}},
                 "10.0.0.1",
                 row("10.0.0.1", "2", "10.0.0.255") +
                     "10.0.0.1 - Эталон 10.0.0.255 не запрашивается: зарезервированный или "
                     "групповой адрес.\n",
                 {"10.0.0.1", "10.0.0.255"},
                 Stop::Why::reserved_or_group},
                {"a prohibited send to an upstream",
                 {{"127.0.0.3", answers(2, ip(10, 0, 0, 1))},
                  {"10.0.0.1", unsent(Unsent::prohibited)}},
                 "127.0.0.3",
                 row("127.0.0.3", "2", "10.0.0.1") +
                     "127.0.0.3 - Эталон 10.0.0.1 не запрашивается: отправка запрещена.\n",
                 {"127.0.0.3", "10.0.0.1"},
                 Stop::Why::prohibited},
                {"no route to an upstream",
                 {{"127.0.0.3", answers(2, ip(44, 12, 34, 56))},
                  {"44.12.34.56", unsent(Unsent::no_route)}},
                 "127.0.0.3",
                 row("127.0.0.3", "2", "44.12.34.56") +
                     "127.0.0.3 - Эталон 44.12.34.56 не запрашивается: нет маршрута.\n",
                 {"127.0.0.3", "44.12.34.56"},
                 Stop::Why::no_route},
                // What ends a walk that is no ending of its own.
                {"a timeout on the way",
                 {{"127.0.0.3", answers(2, ip(127, 0, 0, 4))}, {"127.0.0.4", times_out()}},
                 "127.0.0.3",
                 row("127.0.0.3", "2", "127.0.0.4") + "127.0.0.4 - Ошибка подключения.\n",
                 {"127.0.0.3", "127.0.0.4"},
                 std::nullopt},
                {"a failure on the way",
                 {{"127.0.0.3", answers(2, ip(127, 0, 0, 4))},
                  {"127.0.0.4",
                   fails<ServerFailure>("the reply of 127.0.0.4 has mode 3, not a server's")}},
                 "127.0.0.3",
                 row("127.0.0.3", "2", "127.0.0.4"),
                 {"127.0.0.3", "127.0.0.4"},
                 std::nullopt,
                 "the reply of 127.0.0.4 has mode 3, not a server's"},
                // An upstream whose stamps contradict each other gave no
                // clock reading: the walk fails there, as for any reply
                // that is none.
                {"an upstream held the request longer than the exchange took",
                 {{"127.0.0.3", answers(2, ip(127, 0, 0, 4))}, {"127.0.0.4", holds(HELD_LONGER)}},
                 "127.0.0.3",
                 row("127.0.0.3", "2", "127.0.0.4"),
                 {"127.0.0.3", "127.0.0.4"},
                 std::nullopt,
                 "the reply of 127.0.0.4 has a negative round-trip delay: the server held the "
                 "request longer than the exchange took"},
                {"an upstream sent before it received",
                 {{"127.0.0.3", answers(2, ip(127, 0, 0, 4))}, {"127.0.0.4", holds(SENT_BEFORE)}},
                 "127.0.0.3",
                 row("127.0.0.3", "2", "127.0.0.4"),
                 {"127.0.0.3", "127.0.0.4"},
                 std::nullopt,
                 "the reply of 127.0.0.4 has a transmit time stamp before its receive time stamp"},
                {"a refused send to the host",
                 {{"10.0.0.255", unsent(Unsent::broadcast)}},
                 "10.0.0.255",
                 "",
                 {},
                 std::nullopt,
                 "cannot send to 10.0.0.255:1123: Permission denied"},
                {"no route to the host",
                 {{"44.12.34.56", unsent(Unsent::no_route)}},
                 "44.12.34.56",
                 "",
                 {},
                 std::nullopt,
                 "cannot send to 44.12.34.56:1123: Network is unreachable"},
                {"a prohibited send to the host",
                 {{"10.0.0.1", unsent(Unsent::prohibited)}},
                 "10.0.0.1",
                 "",
                 {},
                 std::nullopt,
                 "cannot send to 10.0.0.1:1123: Permission denied"},
            };
    Options options;
    options.recursive = true;
    // Not the usual 123, so a walk that ignored the option would be caught by the check on the
    // ports. The expected "cannot send to" messages contain this number and must change with it.
    options.port = 1123;
    options.wait = 2;
    std::set<Stop::Why> covered;
    for (const WalkCase& c : cases) {
        expect_walk(c, options);
        // Walks without a kind of ending add nothing, so they cannot hide a kind that the table
        // lacks.
        if (c.ending)
            covered.insert(*c.ending);
    }
    EXPECT_EQ(stop_reasons_left_out(covered), "") << "no walk in the table ends with these";
}

// Which report each mode prints, for one server: -v wins over -r (the
// chain's header stands above it, and nothing more is asked), the summary
// without either; a kiss and a timeout in each.
TEST(Walk, TheReportOfEachMode) {
    // The summary prints local time, and the texts below are written for UTC.
    setenv("TZ", "UTC", 1);
    // The second server would answer if it were asked. Only for this reason does the check on the
    // servers asked prove that -v with -r stops after the first.
    const std::map<std::string, Behaviour> chain = {{"127.0.0.3", answers(2, ip(127, 0, 0, 4))},
                                                    {"127.0.0.4", answers(1, GPS)}};
    const std::string summary =
        "NTP:\t01.01.2024 00:00:00.000000\nLocal:\t01.01.2024 00:00:00.000000\n"
        "Смещение относительно хоста: 0.0\n";
    struct Mode {
        bool verbose, recursive;
    };
    // With -v only the first lines are given here, since the detailed report is compared in full
    // elsewhere. A timeout replaces the report altogether: its line is the same in both modes with
    // -v, below the heading if -r is there.
    const struct {
        const char* name;
        Mode mode;
        std::map<std::string, Behaviour> servers;
        std::string start;  // what the output starts with, after any header
    } cases[] = {
        {"the summary", {false, false}, chain, summary},
        {"-v",
         {true, false},
         chain,
         "NTP-сервер: 127.0.0.3:123\nStratum: 2\nЭталон: 127.0.0.4\n\n"},
        {"-v over -r",
         {true, true},
         chain,
         "NTP-сервер: 127.0.0.3:123\nStratum: 2\nЭталон: 127.0.0.4\n\n"},
        {"a kiss's summary",
         {false, false},
         {{"127.0.0.3", answers(0, {'D', 'E', 'N', 'Y'})}},
         "127.0.0.3 - Код KoD: DENY.\n"},
        {"a timeout with -v",
         {true, false},
         {{"127.0.0.3", times_out()}},
         "127.0.0.3 - Ошибка подключения.\n"},
        {"a timeout with -v -r",
         {true, true},
         {{"127.0.0.3", times_out()}},
         "127.0.0.3 - Ошибка подключения.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.host = "127.0.0.3";
        options.verbose = c.mode.verbose;
        options.recursive = c.mode.recursive;
        ScriptedExchange exchange(c.servers);
        Captured captured;
        // Zero in all these cases: a kiss and a timeout are reported on standard output and do not
        // make the run fail.
        EXPECT_EQ(walk(options, captured.out(), std::ref(exchange)), 0);
        // Cutting the output to the length of the expected text makes this a comparison of
        // beginnings. An output that is too short is compared whole and fails.
        std::string want = (c.mode.recursive ? HEADER : "") + c.start;
        EXPECT_EQ(captured.text().substr(0, want.size()), want);
        // Without -v the expected text is complete, so nothing may follow it.
        if (!c.mode.verbose) {
            EXPECT_EQ(captured.text(), want);
        }
        EXPECT_EQ(exchange.asked(), std::vector<std::string>{"127.0.0.3"});
    }
}

// run() in-process: the command line's every outcome through the
// exchange's seam, as its status, its standard output and its standard
// error. The same through the built executable is in cmdline_e2e_test.cc
// and summary_e2e_test.cc.
struct RunResult {
    // Overwritten by run(); a status of -1 in a failure message would mean that no result was
    // stored.
    int status = -1;
    std::string out, err;
    // Empty when the command line settled the outcome, as for the help, a usage error or a bad
    // port; this shows that no exchange was tried.
    std::vector<std::string> asked;
};
std::string describe(const RunResult& r) {
    // Added to every check, so that one failing comparison shows the status and both streams
    // together; an unexpected status is usually explained by the text on standard error.
    return "status " + std::to_string(r.status) + "\nstandard output:\n" + r.out +
           "standard error:\n" + r.err;
}

// Runs argv with an exchange where every server does what does says; by
// default each answers as a stratum-1 GPS server on our own clock.
RunResult run_with(std::vector<std::string> argv, const Behaviour& does = {}) {
    RunResult result;
    // An empty Behaviour is false when tested, so a case that gives {} gets the default answer.
    // The same behaviour serves whatever name is asked, which is why the cases can use a host as
    // short as "h".
    auto exchange = ScriptedExchange::every_server(does ? does : answers(1, GPS));
    // Declared here so that it outlives the call: run() gets pointers from it, not strings of its
    // own.
    Arguments args(std::move(argv));
    MemoryStream out, err;
    // The two streams are kept apart, so a message sent to the wrong one is noticed. std::ref
    // leaves the record of the servers asked in our exchange, where the next line reads it.
    result.status = run(args.argv(), out.file(), err.file(), std::ref(exchange));
    result.asked = exchange.asked();
    // Read only after run() has returned, when everything it had to say has been written.
    result.out = out.text();
    result.err = err.text();
    return result;
}

// Three statuses: 0 for the help, a report or a timeout, 1 for a failure with one line on standard
// error, and 2 for a usage error, which puts the usage text first. The order of the checks is
// fixed as well: a negative time limit is reported before a bad port, and a bad port only after
// the chain's heading.
TEST(Run, EveryOutcomeOfTheCommandLine) {
    setenv("TZ", "UTC", 1);
    const std::string summary =
        "NTP:\t01.01.2024 00:00:00.000000\nLocal:\t01.01.2024 00:00:00.000000\n"
        "Смещение относительно хоста: 0.0\n";
    // The program's name in messages is the last part of argv[0], so bin/ntp gives "usage: ntp".
    // "--he" is accepted as a shortened --help. The name with the bell character is written as two
    // literals, because "\x07" followed directly by "c" would be read as one longer hexadecimal
    // escape. In the last case an int is thrown, which no handler for std::exception catches, so
    // run() needs one for everything else.
    const struct {
        const char* name;
        std::vector<std::string> argv;
        Behaviour does;  // every server's; empty: a stratum-1 GPS server's answer
        int status;
        std::string out, err;
        std::vector<std::string> asked;
    } cases[] = {
        {"the summary", {"ntpcheck", "h"}, {}, 0, summary, "", {"h"}},
        {"the help, the host missing", {"/usr/bin/ntpcheck", "-h"}, {}, 0, HELP, "", {}},
        {"the help, named by a symlink",
         {"bin/ntp", "--he", "h"},
         {},
         0,
         "usage: ntp" + HELP.substr(std::string("usage: ntpcheck").size()),
         "",
         {}},
        {"no host",
         {"ntpcheck"},
         {},
         2,
         "",
         USAGE + "ntpcheck: error: the following arguments are required: host\n",
         {}},
        {"a port that is no integer",
         {"ntpcheck", "-r", "--port=12abc", "h"},
         {},
         2,
         "",
         USAGE + "ntpcheck: error: argument -p/--port: invalid int value: '12abc'\n",
         {}},
        {"a control character in a usage error",
         {"ntpcheck", "-w", "1\x1b[2J", "h"},
         {},
         2,
         "",
         USAGE + "ntpcheck: error: argument -w/--wait: invalid int value: '1?[2J'\n",
         {}},
        {"the program's own name quoted",
         {"/tmp/ntp\x1b]0;x\x07"
          "check"},
         {},
         2,
         "",
         "usage: ntp?]0;x?check [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
         "ntp?]0;x?check: error: the following arguments are required: host\n",
         {}},
        {"a port out of range after the chain's header",
         {"ntpcheck", "-r", "-p", "0", "h"},
         {},
         1,
         HEADER,
         "ntpcheck: port out of range 1 to 65535: 0\n",
         {}},
        {"a port past 65535",
         {"ntpcheck", "-p", "65536", "h"},
         {},
         1,
         "",
         "ntpcheck: port out of range 1 to 65535: 65536\n",
         {}},
        {"the highest port", {"ntpcheck", "-p", "65535", "h"}, {}, 0, summary, "", {"h"}},
        {"a negative time limit before a bad port",
         {"ntpcheck", "-w", "-1", "-p", "0", "h"},
         {},
         1,
         "",
         "ntpcheck: the time limit must not be negative: -1 s\n",
         {}},
        {"a failure of the exchange",
         {"ntpcheck", "h"},
         fails<ServerFailure>("cannot resolve 'h': Name or service not known"),
         1,
         "",
         "ntpcheck: cannot resolve 'h': Name or service not known\n",
         {"h"}},
        {"a failure quoting the host",
         {"ntpcheck", "a\x1b[2Jb"},
         fails<ServerFailure>("cannot resolve 'a\x1b[2Jb': Name or service not known"),
         1,
         "",
         "ntpcheck: cannot resolve 'a?[2Jb': Name or service not known\n",
         {"a\x1b[2Jb"}},
        {"this machine's failure",
         {"ntpcheck", "-v", "h"},
         fails<MachineFailure>("no random numbers for the request: x"),
         1,
         "",
         "ntpcheck: no random numbers for the request: x\n",
         {"h"}},
        // Stamps that contradict each other are no clock reading: the
        // run fails with what they say, whatever the mode.
        {"the host held the request longer than the exchange took",
         {"ntpcheck", "h"},
         holds(HELD_LONGER),
         1,
         "",
         "ntpcheck: the reply of h has a negative round-trip delay: the server held the request "
         "longer than the exchange took\n",
         {"h"}},
        {"the host sent before it received",
         {"ntpcheck", "-v", "h"},
         holds(SENT_BEFORE),
         1,
         "",
         "ntpcheck: the reply of h has a transmit time stamp before its receive time stamp\n",
         {"h"}},
        {"the timeout",
         {"ntpcheck", "-r", "h"},
         times_out(),
         0,
         HEADER + "h - Ошибка подключения.\n",
         "",
         {"h"}},
        {"something unexpected",
         {"ntpcheck", "h"},
         [](const std::string&, std::uint16_t, const Wait&) -> Reply { throw 42; },
         1,
         "",
         "ntpcheck: unexpected failure\n",
         {"h"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new exchange and new streams for every row, so no case sees what an earlier one asked
        // or printed.
        RunResult r = run_with(c.argv, c.does);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(r.out, c.out) << describe(r);
        EXPECT_EQ(r.err, c.err) << describe(r);
        // The names are compared as they were typed. A host with an escape character reaches the
        // exchange unchanged, and only the message on standard error has the question mark in its
        // place.
        EXPECT_EQ(r.asked, c.asked) << describe(r);
    }
}

}  // namespace
