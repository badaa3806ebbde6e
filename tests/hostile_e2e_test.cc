// Hostile replies, hostile command lines and the terminal: whatever comes
// in, the built executable prints what it should or fails with one line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "core/exchange.h"
#include "fake_server.h"
#include "process.h"
#include "scratch.h"

namespace {

const std::string HOST = "127.0.0.2";

ProcessResult verbose(const NtpReply& reply) {
    FakeServer server(HOST, 0, FakeServer::answer(reply));
    return ntpcheck({"-v", HOST, "-p", std::to_string(server.port()), "-w", ANSWER_WAIT});
}

// A server's reply (mode 4) of any version and leap indicator is
// reported as it is; a datagram of any other mode that echoes the request
// is none, and the run fails at the deadline naming its mode.
TEST(HostileReply, EveryFirstByteThatMatters) {
    struct Case {
        std::uint8_t first;
        const char* version;  // or the mode in the failure
        const char* leap;     // empty: no reply
    } cases[] = {
        {0x04, "0", "Нет предупреждений"},
        {0x7C, "7", "Последняя минута суток содержит 61 секунду"},
        {0x84, "0", "Последняя минута суток содержит 59 секунд"},
        {0xDC, "3", "Неизвестно (часы не синхронизированы)"},
        {0xFC, "7", "Неизвестно (часы не синхронизированы)"},
        {0x00, "0", ""},
        {0xC1, "1", ""},  // a symmetric peer, active
        {0x1A, "2", ""},  // a symmetric peer, passive
        {0x1B, "3", ""},  // our own request reflected
        {0x25, "5", ""},  // broadcast
        {0x26, "6", ""},  // a control message
        {0xFF, "7", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.first});
        NtpReply reply;
        reply.first = c.first;
        FakeServer server(HOST, 0, FakeServer::answer(reply));
        // A reply is waited for as long as it takes; a run without one ends
        // at its limit.
        auto r = ntpcheck(
            {"-v", HOST, "-p", std::to_string(server.port()), "-w", *c.leap ? ANSWER_WAIT : "1"});
        SCOPED_TRACE(r);
        if (*c.leap == 0) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "ntpcheck: the reply of " + HOST + " has mode " + c.version +
                                 ", not a server's\n");
            expect_ended_at_the_limit(r, 1);
            continue;
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(line_value(r.out, "Версия протокола: "), c.version);
        EXPECT_EQ(line_value(r.out, "Индикатор високосной секунды: "), c.leap);
    }
}

TEST(HostileReply, OddFieldValues) {
    struct Case {
        const char* name;
        NtpReply reply;
        const char* label;
        const char* value;
    };
    auto with = [](auto change) {
        NtpReply r;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"stratum 0", with([](NtpReply& r) {
             r.stratum = 0, r.ref_id = {0, 0, 0, 0};
         }),
         "Эталон: ", "0.0.0.0"},
        {"stratum 15", with([](NtpReply& r) {
             r.stratum = 15, r.ref_id = {255, 0, 1, 254};
         }),
         "Эталон: ", "255.0.1.254"},
        {"stratum 16", with([](NtpReply& r) {
             r.stratum = 16, r.ref_id = {'I', 'N', 'I', 'T'};
         }),
         "Эталон: ", "73.78.73.84"},
        {"stratum 255", with([](NtpReply& r) {
             r.stratum = 255, r.ref_id = {255, 255, 255, 255};
         }),
         "Stratum: ", "255"},
        {"precision -128", with([](NtpReply& r) { r.precision = -128; }), "Точность: ", "-128"},
        {"precision 127", with([](NtpReply& r) { r.precision = 127; }), "Точность: ", "127"},
        {"delay all ones", with([](NtpReply& r) { r.root_delay = 0xFFFFFFFF; }),
         "Корневая задержка: ", "65535.99998474121"},
        {"dispersion all ones", with([](NtpReply& r) { r.root_dispersion = 0xFFFFFFFF; }),
         "Корневая дисперсия: ", "65535.99998474121"},
        // A server never synchronised: its reference time is not set.
        {"reference time zero", with([](NtpReply& r) {
             r.reference = {0, 0};
         }),
         "Временная метка эталона:           ", "01.01.1900 00:00:00.000000"},
        // All ones is the next whole second already, the end of NTP era 0.
        {"time stamps all ones", with([](NtpReply& r) {
             r.reference = r.receive = r.transmit = {~0u, ~0u};
         }),
         "Временная метка эталона:           ", "07.02.2036 06:28:16.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verbose(c.reply);
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(line_value("\n" + r.out, c.label), c.value);
    }
}

// A reply is decoded from its first 48 bytes, whatever follows them (an
// authenticator, say). A shorter datagram from the server cannot be
// matched to the request and is dropped: the full reply after it is the
// one reported; without one, the run fails with it at the deadline.
TEST(HostileReply, DatagramSizes) {
    NtpReply reply;
    reply.receive = reply.transmit = {NTP_2024, 33554432};
    const std::string summary = "NTP:\t01.01.2024 00:00:00.007812\n";
    const struct {
        std::size_t size;
        bool then_full;  // a full reply follows it
        int status;
        std::string out, err;
    } cases[] = {
        {48, false, 0, summary, ""},
        {68, false, 0, summary, ""},
        {1000, false, 0, summary, ""},
        {47, true, 0, summary, ""},
        {0, true, 0, summary, ""},
        {47, false, 1, "", "ntpcheck: reply of 47 bytes is shorter than the 48-byte NTP header\n"},
        {0, false, 1, "", "ntpcheck: reply of 0 bytes is shorter than the 48-byte NTP header\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.then_full ? " then 48" : ""));
        FakeServer server(HOST, 0, [&](const Bytes& request) {
            auto out = FakeServer::answer(reply)(request);
            if (c.then_full)
                out.insert(out.begin(), out[0]);
            out[0].bytes.resize(c.size, 0xA5);
            return out;
        });
        auto r = ntpcheck(
            {HOST, "-p", std::to_string(server.port()), "-w", c.status == 0 ? ANSWER_WAIT : "1"});
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(r.out.empty(), c.status != 0);
        if (c.status != 0) {
            expect_ended_at_the_limit(r, 1);  // the failure waits for the deadline
        }
    }
}

// A datagram that echoes the request but whose receive or transmit time
// stamp is not set (both words 0) carries no time, one whose stamps
// contradict each other (sent before it was received, or held longer than
// the whole exchange took) is no reading of a clock, and one whose mode is
// not a server's is no reply: each is dropped like any datagram that does
// not answer, and the reply after it is the one reported; without one, the
// run fails at the deadline naming the field, what the stamps say, or the
// mode.
// Short datagrams from another port or another address of the server are
// stray datagrams too: alone, they end in the timeout line.
TEST(HostileReply, RepliesWithoutTimeAndStrayShortDatagrams) {
    NtpReply reply;
    // Received at 00:00:00.007809 and sent 3.5 us later, a hold shorter
    // than any round trip over loopback: stamps that agree.
    reply.receive = {NTP_2024, 33538967};  // 0.007809 s
    reply.transmit = {NTP_2024, 33554432};
    const std::string summary = "NTP:\t01.01.2024 00:00:00.007812\n";
    const std::string fails = "ntpcheck: the reply of " + HOST + " has ";
    // Each datagram is spoiled through the builder's fields: its time
    // stamps unset, its mode, its length, where it comes from.
    const struct {
        const char* name;
        std::function<void(NtpReply&)> spoil;
        std::size_t size;  // of the datagram sent, at most the header's
        From from;
        bool then_full;
        int status;
        std::string out, err;
    } cases[] = {
        {"no transmit", [](NtpReply& r) { r.transmit = {}; }, 48, From::server, false, 1, "",
         fails + "no transmit time stamp\n"},
        {"no receive", [](NtpReply& r) { r.receive = {}; }, 48, From::server, false, 1, "",
         fails + "no receive time stamp\n"},
        {"neither", [](NtpReply& r) { r.receive = r.transmit = {}; }, 48, From::server, false, 1,
         "", fails + "no receive and no transmit time stamp\n"},
        {"no transmit, then the reply", [](NtpReply& r) { r.transmit = {}; }, 48, From::server,
         true, 0, summary, ""},
        {"no receive, then the reply", [](NtpReply& r) { r.receive = {}; }, 48, From::server, true,
         0, summary, ""},
        {"neither, then the reply", [](NtpReply& r) { r.receive = r.transmit = {}; }, 48,
         From::server, true, 0, summary, ""},
        // Stamps that contradict each other: sent before received, or a
        // hold of two thousand million seconds, received 1e9 s before the
        // request and sent 1e9 s after it.
        {"transmit before receive", [](NtpReply& r) { r.receive.seconds += 1; }, 48, From::server,
         false, 1, "", fails + "a transmit time stamp before its receive time stamp\n"},
        {"held longer than the exchange",
         [](NtpReply& r) {
             r.receive = ntp_now(-1e9);
             r.transmit = ntp_now(1e9);
         },
         48, From::server, false, 1, "",
         fails + "a negative round-trip delay: the server held the request longer than the "
                 "exchange took\n"},
        {"held longer, then the reply",
         [](NtpReply& r) {
             r.receive = ntp_now(-1e9);
             r.transmit = ntp_now(1e9);
         },
         48, From::server, true, 0, summary, ""},
        // Our own request reflected, with and without time stamps: no
        // reply, named by its mode.
        {"mode 3", [](NtpReply& r) { r.first = 0x1B; }, 48, From::server, false, 1, "",
         fails + "mode 3, not a server's\n"},
        {"mode 3 and no transmit",
         [](NtpReply& r) {
             r.first = 0x1B;
             r.transmit = {};
         },
         48, From::server, false, 1, "", fails + "mode 3, not a server's\n"},
        {"mode 3, then the reply", [](NtpReply& r) { r.first = 0x1B; }, 48, From::server, true, 0,
         summary, ""},
        {"short from another port", [](NtpReply&) {}, 20, From::other_port, false, 0,
         HOST + " - Ошибка подключения.\n", ""},
        {"short from another address", [](NtpReply&) {}, 20, From::other_address, false, 0,
         HOST + " - Ошибка подключения.\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(HOST, 0, [&](const Bytes& request) {
            NtpReply spoilt = reply;
            spoilt.originate = request_transmit(request);
            c.spoil(spoilt);
            Bytes bytes = spoilt.bytes();
            bytes.resize(c.size);
            std::vector<Datagram> out{{bytes, c.from}};
            if (c.then_full) {
                auto full = FakeServer::answer(reply)(request);
                out.insert(out.end(), full.begin(), full.end());
            }
            return out;
        });
        auto r = ntpcheck(
            {HOST, "-p", std::to_string(server.port()), "-w", c.then_full ? ANSWER_WAIT : "1"});
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        if (!c.then_full) {
            EXPECT_EQ(r.out, c.out);
            expect_ended_at_the_limit(r, 1);  // the wait goes on to the deadline
        }
    }
}

// Datagrams from the server's own address and port that do not echo the
// request's transmit time stamp as their origin answer nothing: the reply
// that follows them is the one reported, and one request is all that goes
// out.
TEST(HostileReply, OnlyTheAnswerToOurRequestCounts) {
    NtpReply real;
    real.receive = real.transmit = {NTP_2024, 33554432};
    NtpReply forged;
    forged.stratum = 9;
    forged.transmit = {NTP_2024 + 86400, 0};
    const struct {
        const char* name;
        std::function<void(NtpReply&, Timestamp request)> forge;
    } cases[] = {
        {"origin 0",
         [](NtpReply& f, Timestamp) {
             f.originate = {0, 0};
         }},
        {"origin of an earlier request",
         [](NtpReply& f, Timestamp t) {
             f.originate = {t.seconds - 1, t.fraction};
         }},
        {"origin off by one unit of the fraction",
         [](NtpReply& f, Timestamp t) {
             f.originate = {t.seconds, t.fraction ^ 1};
         }},
        {"origin and transmit swapped",
         [](NtpReply& f, Timestamp t) {
             f.originate = f.transmit;
             f.transmit = t;
         }},
    };
    const TestDeadline deadline;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(HOST, 0, [&](const Bytes& request) {
            NtpReply f = forged;
            c.forge(f, request_transmit(request));
            auto out = FakeServer::answer(real)(request);
            out.insert(out.begin(), 3, Datagram{f.bytes()});
            return out;
        });
        auto r = ntpcheck({HOST, "-p", std::to_string(server.port()), "-w", ANSWER_WAIT});
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, 32), "NTP:\t01.01.2024 00:00:00.007812\n");
        EXPECT_EQ(server.all_requests(deadline.left()), 1);
    }
}

TEST(HostileReply, ForgedDatagramsAloneEndInTheTimeoutLine) {
    NtpReply forged;  // origin 0, from the server's own address and port
    FakeServer server(HOST, 0, [&](const Bytes&) {
        return std::vector<Datagram>(100, Datagram{forged.bytes()});
    });
    for (const char* mode : {"", "-v", "-r"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args{HOST, "-p", std::to_string(server.port()), "-w", "1"};
        if (*mode != 0)
            args.insert(args.begin(), mode);
        auto r = ntpcheck(args);
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        ASSERT_NE(r.out.find(HOST), std::string::npos);
        EXPECT_EQ(r.out.substr(r.out.find(HOST)), HOST + " - Ошибка подключения.\n");
        expect_ended_at_the_limit(r, 1);
    }
}

// The program's socket can only be given one of these two ports in the
// namespaces of the floods below, so that a flood is aimed at it before
// it starts.
const std::vector<std::uint16_t> PROGRAM_PORTS{61000, 61001};

// The program run at a fake server on port 123 of HOST, in a network
// namespace of its own, while a flood of decoy from senders on other ports
// of HOST goes on from before it starts until after it ends: either it
// ends by itself with the flood still going, or the support kills it when
// the test's time runs out. The request must come from one of
// PROGRAM_PORTS: the flood went to the program's socket.
Isolated<ProcessResult> flooded_run(const std::vector<std::string>& before, int senders,
                                    const NtpReply& decoy) {
    const TestDeadline deadline;
    return in_isolated_network([&] {
        FakeServer server(HOST, 123, FakeServer::silent());
        Flood flood(HOST, senders, PROGRAM_PORTS, decoy.bytes());
        std::string why_not = only_local_ports(PROGRAM_PORTS.front(), PROGRAM_PORTS.back());
        EXPECT_EQ(why_not, "");
        EXPECT_TRUE(flood.wait_until_under_way(deadline.left())) << "the flood did not start";
        std::vector<std::string> argv = before;
        argv.insert(argv.end(), {ntpcheck_path(), HOST, "-w", "1"});
        ProcessResult r = run_process(argv, {"TZ=UTC"}, deadline.left());
        EXPECT_EQ(server.all_requests(deadline.left()), 1);
        std::uint16_t from = ntohs(server.last_source().sin_port);
        EXPECT_NE(std::find(PROGRAM_PORTS.begin(), PROGRAM_PORTS.end(), from), PROGRAM_PORTS.end())
            << "the request came from port " << from << ", where no flood went";
        return r;
    });
}

TEST(HostileReply, FloodFromOtherPortsDoesNotWinOrStretchTheWait) {
    NtpReply decoy;
    decoy.transmit = {NTP_2024 + 86400, 0};
    NtpReply real;
    real.transmit = {NTP_2024, 0};
    {
        // The reply comes after the flood. A flood can fill the socket's
        // receive queue so that the kernel drops the reply (a slower build
        // drains it more slowly): then the wait ends at its deadline. What
        // must never happen is a decoy taken as the reply.
        FakeServer server(HOST, 0, [&](const Bytes& request) {
            std::vector<Datagram> out(2000, Datagram{decoy.bytes(), From::other_port});
            out.push_back(FakeServer::answer(real)(request)[0]);
            return out;
        });
        auto r = ntpcheck({HOST, "-p", std::to_string(server.port()), "-w", "2"});
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        if (r.out != HOST + " - Ошибка подключения.\n") {
            EXPECT_EQ(r.out.substr(0, 32), "NTP:\t01.01.2024 00:00:00.000000\n");
        }
    }
    {
        // A flood from another port that outlasts the wait, sent as fast as
        // one sender can: the wait ends at its deadline all the same.
        auto run = flooded_run({}, 1, decoy);
        if (!run)
            GTEST_SKIP() << run.why_not;
        const ProcessResult& r = *run;
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, HOST + " - Ошибка подключения.\n");
        expect_ended_at_the_limit(r, 1);
    }
}

// A flood from several senders at once, each from a socket of its own on
// the server's address, faster than the program drains it and for as long
// as the program runs, so that its socket's queue never runs empty: the
// wait still ends at its deadline, with the timeout line, while the flood
// goes on. To outpace a program that drains a datagram in a microsecond,
// the program runs at the lowest priority. (The rule itself is held
// in-process, WaitForReply in query_test.cc, with a source that cannot be
// outrun; this is the check that the socket is that source.)
TEST(HostileReply, FloodFromSeveralSendersEndsAtTheDeadline) {
    auto run = flooded_run({"nice", "-n", "19"}, 3, NtpReply{});
    if (!run)
        GTEST_SKIP() << run.why_not;
    const ProcessResult& r = *run;
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, HOST + " - Ошибка подключения.\n");
    expect_ended_at_the_limit(r, 1);
}

TEST(HostileCommandLine, CleanErrorAndNothingOnStandardOutput) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err_start;
    } cases[] = {
        {"huge host", {std::string(100000, 'a')}, 1, "ntpcheck: cannot resolve 'aaaa"},
        {"empty host", {""}, 1, "ntpcheck: cannot resolve '': "},
        {"not UTF-8", {"\xff\xfe\x80.invalid"}, 1, "ntpcheck: cannot resolve '???.invalid': "},
        {"format text", {"%n%s%n.invalid"}, 1, "ntpcheck: cannot resolve '%n%s%n.invalid': "},
        {"port 2^63",
         {"-p", "9223372036854775808", "x.invalid"},
         2,
         "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
         "ntpcheck: error: argument -p/--port: invalid int value: '9223372036854775808'\n"},
        {"wait -2^63",
         {"-w", "-9223372036854775808", "x.invalid"},
         1,
         "ntpcheck: the time limit must not be negative: -9223372036854775808 s\n"},
        // What the user typed is shown as a terminal is shown a server's
        // text: no control character reaches standard error, and each
        // message stays one line.
        {"an escape in the host", {"\x1b[31mred"}, 1, "ntpcheck: cannot resolve '?[31mred': "},
        {"a line feed in the host",
         {"two\nlines.invalid"},
         1,
         "ntpcheck: cannot resolve 'two?lines.invalid': "},
        {"a C1 control in the host",
         {"\xc2\x9b"
          "2J.invalid"},
         1,
         "ntpcheck: cannot resolve '?2J.invalid': "},
        {"an option's value",
         {"-p", "1\x1b[2J", "x.invalid"},
         2,
         "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
         "ntpcheck: error: argument -p/--port: invalid int value: '1?[2J'\n"},
        {"an unknown option",
         {"--bo\ngus", "x.invalid"},
         2,
         "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
         "ntpcheck: error: unrecognized arguments: --bo?gus\n"},
        {"a flag's value",
         {"--verbose=\r", "x.invalid"},
         2,
         "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
         "ntpcheck: error: argument -v/--verbose: ignored explicit argument '?'\n"},
        {"extra arguments",
         {"x.invalid", "b\x7f", "c\td"},
         2,
         "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
         "ntpcheck: error: unrecognized arguments: b? c?d\n"},
        // A lone C1 byte (CSI to an 8-bit terminal), a byte that is not
        // UTF-8 and the right-to-left override, in each argument: one '?'
        // each, so that a message is one line of valid UTF-8.
        {"a lone 0x9B in the host",
         {"\x9b"
          "2J.invalid"},
         1,
         "ntpcheck: cannot resolve '?2J.invalid': "},
        {"a right-to-left override in the host",
         {"\xe2\x80\xae"
          "dilavni.x"},
         1,
         "ntpcheck: cannot resolve '?dilavni.x': "},
        {"not UTF-8 in an option's value",
         {"-w", "5\xc0\xaf", "x.invalid"},
         2,
         "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
         "ntpcheck: error: argument -w/--wait: invalid int value: '5?"
         "?'\n"},
        {"an isolate in an unknown option",
         {"--\xe2\x81\xa6x", "x.invalid"},
         2,
         "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
         "ntpcheck: error: unrecognized arguments: --?x\n"},
        {"0x9B in a flag's value",
         {"--recursive=\x9b", "x.invalid"},
         2,
         "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
         "ntpcheck: error: argument -r/--recursive: ignored explicit argument '?'\n"},
        {"bidirectional marks in extra arguments",
         {"x.invalid",
          "\xe2\x80\x8f"
          "a",
          "\xd8\x9c"
          "b\xff"},
         2,
         "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
         "ntpcheck: error: unrecognized arguments: ?a ?b?\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lookups of names that must not resolve stay in a network of their own.
        auto isolated = ntpcheck_isolated(c.args);
        if (!isolated)
            GTEST_SKIP() << isolated.why_not;
        const ProcessResult& r = *isolated;
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
        if (c.status == 2)
            EXPECT_EQ(r.err, c.err_start);  // the usage line and the message
        else
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // one diagnostic line
        for (char byte : r.err)
            EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F) || (byte & 0x80))
                << int{byte};
    }
}

// The program's own name, as a symlink gives it, is quoted as anything
// typed is: in the usage line and in a failure's line.
TEST(HostileCommandLine, TheProgramsOwnNameFromASymlink) {
    ScratchDir scratch;
    const std::string link = scratch.path() + "/nt\x1b[2Jp\xe2\x80\xae\x9b";
    ASSERT_EQ(symlink(ntpcheck_path(), link.c_str()), 0) << std::strerror(errno);
    auto usage = run_process({link, "--bogus", "x"});
    SCOPED_TRACE(usage);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err,
              "usage: nt?[2Jp?? [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
              "nt?[2Jp??: error: unrecognized arguments: --bogus\n");
    auto failure = run_process({link, "-p", "0", "x"});
    SCOPED_TRACE(failure);
    EXPECT_EQ(failure.status, 1);
    EXPECT_EQ(failure.err, "nt?[2Jp??: port out of range 1 to 65535: 0\n");
}

TEST(Terminal, ControlCharactersOfTheReplyShowAsQuestionMarks) {
    NtpReply reply;
    reply.ref_id = {0x1B, '[', '2', 'J'};  // clear the screen
    FakeServer server(HOST, 0, FakeServer::answer(reply));
    std::vector<std::string> args{"-v", HOST,       "-p", std::to_string(server.port()),
                                  "-w", ANSWER_WAIT};

    auto tty = ntpcheck_on_terminal(args);
    {
        SCOPED_TRACE(tty);
        EXPECT_EQ(tty.status, 0);
        EXPECT_EQ(tty.err, "");
        EXPECT_EQ(line_value(tty.out, "Эталон: "), "?[2J (Неизвестно)");
    }

    // A pipe gets the exact bytes, for scripts.
    auto pipe = ntpcheck(args);
    SCOPED_TRACE(pipe);
    EXPECT_EQ(pipe.status, 0);
    EXPECT_EQ(pipe.err, "");
    EXPECT_EQ(line_value(pipe.out, "Эталон: "), "\x1b[2J (Неизвестно)");
}

// A host name from the hosts file that holds a terminal's commands (clear
// the screen, set the title) and invisible characters is shown on a
// terminal as a server's text is, in the timeout line, -v and -r; a pipe
// gets it as it is. The hosts
// file is the test's own, in a mount namespace of its own.
TEST(Terminal, TheHostAsTypedShowsNoControls) {
    // Controls, then what shows as nothing, so that the name would look
    // like another: a zero-width space, the word joiner, the byte order
    // mark, a soft hyphen, a Hangul filler and a tag.
    const std::string name = "\x1b[2J\x1b]0;pwned\ant\u200Bp\u2060\uFEFF\u00AD\u3164\U000E0041";
    const std::string shown = "?[2J?]0;pwned?nt?p?????";
    ScratchDir scratch;
    const std::string hosts = scratch.path() + "/hosts";
    {
        std::FILE* file = std::fopen(hosts.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fprintf(file, "%s %s\n", HOST.c_str(), name.c_str());
        std::fclose(file);
    }
    NtpReply reply;
    reply.stratum = 2;
    reply.ref_id = {0, 0, 0, 0};
    FakeServer server(HOST, 0, FakeServer::answer(reply));
    FakeServer silent(HOST, 0, FakeServer::silent());
    auto with_hosts = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{
            "unshare", "--mount",      "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
            hosts,     ntpcheck_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    };
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string line;  // the line that names the host, as a terminal shows it
    } cases[] = {
        {"timeout",
         {"-w", "1", "-p", std::to_string(silent.port()), name},
         shown + " - Ошибка подключения."},
        {"-v",
         {"-v", "-w", ANSWER_WAIT, "-p", std::to_string(server.port()), name},
         "NTP-сервер: " + shown + ":" + std::to_string(server.port())},
        {"-r",
         {"-r", "-w", ANSWER_WAIT, "-p", std::to_string(server.port()), name},
         shown + " - Эталон не указан (stratum 2)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tty = run_on_terminal(with_hosts(c.args));
        if (tty.err.find("mount") != std::string::npos ||
            tty.err.find("unshare") != std::string::npos)
            GTEST_SKIP() << "no mount namespace here: " << tty;
        {
            SCOPED_TRACE(tty);
            EXPECT_EQ(tty.status, 0);
            EXPECT_NE(tty.out.find(c.line + "\n"), std::string::npos);
            EXPECT_EQ(tty.out.find_first_of("\x1b\a"), std::string::npos);
        }
        auto pipe = run_process(with_hosts(c.args));
        SCOPED_TRACE(pipe);
        EXPECT_EQ(pipe.status, 0);
        EXPECT_NE(pipe.out.find(name), std::string::npos);
    }
}

TEST(Terminal, ChainRowsArePaddedByTheShownText) {
    NtpReply reply;
    reply.ref_id = {0x07, 'a', 0x9B, 0x7F};  // BEL, a, C1 CSI (U+009B), DEL
    FakeServer server(HOST, 0, FakeServer::answer(reply));
    std::vector<std::string> args{"-r", HOST,       "-p", std::to_string(server.port()),
                                  "-w", ANSWER_WAIT};

    auto tty = ntpcheck_on_terminal(args);
    {
        SCOPED_TRACE(tty);
        EXPECT_EQ(tty.status, 0);
        EXPECT_NE(tty.out.find("\n?a??            |    0    | Неизвестно\n"), std::string::npos);
        EXPECT_NE(tty.out.find("|    1    | ?a??            | "), std::string::npos);
    }

    auto pipe = ntpcheck(args);
    SCOPED_TRACE(pipe);
    EXPECT_EQ(pipe.status, 0);
    EXPECT_NE(pipe.out.find("\n\x07"
                            "a\xC2\x9B\x7F            |    0    | Неизвестно\n"),
              std::string::npos);
}

}  // namespace
