// The built monitoring plugin, check_ntp_server, end to end: against fake
// servers for every status it gives, a chain walk of fake servers in a
// network namespace of its own, a resolver that never answers, a machine
// that cannot make the check, and real chronyd servers. Its line is
// compared whole, the digits of what the clocks measured as numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "checks.h"
#include "chrony.h"
#include "core/fd.h"
#include "fake_server.h"
#include "plugin/plugin.h"
#include "plugin/ranges.h"
#include "plugin_command.h"
#include "process.h"
#include "scratch.h"

namespace {

const std::string HOST = "127.0.0.2";

ProcessResult plugin(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {"TZ=UTC"}) {
    return run_process(plugin_command(args), env);
}

// That out is one line matching pattern, where {N} stands for a measured
// number of seconds to the microsecond and {R} for one in real-number
// text, and that the run ended with status.
void expect_line(const ProcessResult& r, int status, const std::string& pattern) {
    const std::string number = R"([-+]?\d+\.\d{6})";
    std::string escaped =
        std::regex_replace(pattern, std::regex(R"([.|()+?{}\[\]^$\\])"), R"(\$&)");
    escaped = std::regex_replace(escaped, std::regex(R"(\\\{N\\\})"), number);
    escaped =
        std::regex_replace(escaped, std::regex(R"(\\\{R\\\})"), R"(-?\d+(\.\d+)?(e[-+]\d+)?)");
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, status);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(escaped + "\n")));
    EXPECT_EQ(r.err, "");
}

// The performance data of a reply, its numbers measured.
const std::string PERF =
    "offset={N}s;60;120;; delay={N}s;;;0; stratum=1;;;0;16 root_distance={N}s;;;0;";

NtpReply gps(std::uint8_t first = 0x24) {
    NtpReply reply;
    reply.first = first;
    return reply;
}
NtpReply kiss(const char* code) {
    NtpReply reply;
    reply.stratum = 0;
    reply.ref_id = {static_cast<std::uint8_t>(code[0]), static_cast<std::uint8_t>(code[1]),
                    static_cast<std::uint8_t>(code[2]), static_cast<std::uint8_t>(code[3])};
    return reply;
}

// Every status of a server that answers, or not, each from a fake server
// on loopback, and what the thresholds make of its offset.
TEST(PluginE2E, EveryStatusOfAServer) {
    NtpReply far = gps();
    far.root_dispersion = 17 << 16;
    NtpReply timeless = gps();
    timeless.transmit = {0, 0};
    NtpReply mode_3 = gps(0x1B);
    NtpReply stratum_2 = gps();
    stratum_2.stratum = 2;
    stratum_2.ref_id = {127, 0, 0, 3};
    NtpReply odd_source = gps();
    odd_source.ref_id = {0x01, 0xE9, 'x', 0};
    const struct {
        const char* name;
        FakeServer::Handler handler;
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {"a good server",
         FakeServer::on_our_clock(),
         {},
         0,
         "NTP OK: offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF},
        {"realistic thresholds",
         FakeServer::on_our_clock(stratum_2),
         {"-w", "0.1", "-c", "0.5"},
         0,
         "NTP OK: offset {N} s, stratum 2, upstream 127.0.0.3, root distance {N} "
         "s|offset={N}s;0.1;0.5;; "
         "delay={N}s;;;0; stratum=2;;;0;16 root_distance={N}s;;;0;"},
        // A source's bytes in one form wherever the line names it.
        {"a source's bytes beyond ASCII, with -r",
         FakeServer::on_our_clock(odd_source),
         {"-r"},
         0,
         "NTP OK: offset {N} s, stratum 1, source ??x, root distance {N} s, chain of 1 server to "
         "??x at 127.0.0.2|" +
             PERF + " chain=1;;;0;16"},
        {"100 s ahead",
         FakeServer::on_our_clock({}, 100),
         {},
         1,
         "NTP WARNING: offset {N} s (warning 60), stratum 1, source GPS, root distance {N} s|" +
             PERF},
        {"130 s behind",
         FakeServer::on_our_clock({}, -130),
         {},
         2,
         "NTP CRITICAL: offset {N} s (critical 120), stratum 1, source GPS, root distance {N} s|" +
             PERF},
        {"leap indicator 3",
         FakeServer::on_our_clock(gps(0xE4)),
         {},
         2,
         "NTP CRITICAL: unsynchronised (leap indicator 3): offset {N} s, stratum 1, source GPS, "
         "root "
         "distance {N} s|" +
             PERF},
        {"a root distance of 17 s",
         FakeServer::on_our_clock(far),
         {},
         2,
         "NTP CRITICAL: unsynchronised (root distance {N} s): offset {N} s, stratum 1, source GPS, "
         "root distance {N} s|" +
             PERF},
        {"RATE",
         FakeServer::answer(kiss("RATE"), true),
         {},
         1,
         "NTP WARNING: kiss code RATE (rate exceeded: the server asks to be queried less often)"},
        {"INIT",
         FakeServer::answer(kiss("INIT"), true),
         {},
         2,
         "NTP CRITICAL: kiss code INIT (not synchronised yet)"},
        {"STEP",
         FakeServer::answer(kiss("STEP")),
         {},
         2,
         "NTP CRITICAL: kiss code STEP (its clock was stepped and it is not synchronised again "
         "yet)"},
        {"DENY",
         FakeServer::answer(kiss("DENY")),
         {},
         2,
         "NTP CRITICAL: kiss code DENY (access denied by the server)"},
        {"no reply",
         FakeServer::silent(),
         {"-t", "1"},
         2,
         "NTP CRITICAL: no response from 127.0.0.2:PORT within 1 s"},
        {"a reply without a transmit time stamp",
         FakeServer::answer(timeless),
         {"-t", "1"},
         2,
         "NTP CRITICAL: the reply of 127.0.0.2 has no transmit time stamp"},
        // Received 1e9 s before the request and sent 1e9 s after it: the
        // server says it held the request longer than the exchange took.
        {"stamps that contradict each other",
         [](const Bytes& request) {
             NtpReply reply = gps();
             reply.originate = request_transmit(request);
             reply.receive = ntp_now(-1e9);
             reply.transmit = ntp_now(1e9);
             return std::vector<Datagram>{{reply.bytes()}};
         },
         {"-t", "1"},
         2,
         "NTP CRITICAL: the reply of 127.0.0.2 has a negative round-trip delay: the server held "
         "the request longer than the exchange took"},
        {"a transmit time stamp before the receive time stamp",
         [](const Bytes& request) {
             NtpReply reply = gps();
             reply.originate = request_transmit(request);
             // One reading for both, so that however slowly this runs the
             // receive stamp is a second after the transmit stamp.
             reply.transmit = ntp_now();
             reply.receive = {reply.transmit.seconds + 1, reply.transmit.fraction};
             return std::vector<Datagram>{{reply.bytes()}};
         },
         {"-t", "1"},
         2,
         "NTP CRITICAL: the reply of 127.0.0.2 has a transmit time stamp before its receive time "
         "stamp"},
        {"a reply of another mode",
         FakeServer::answer(mode_3),
         {"-t", "1"},
         2,
         "NTP CRITICAL: the reply of 127.0.0.2 has mode 3, not a server's"},
        {"a reply shorter than the header",
         [](const Bytes& request) {
             Bytes bytes = gps().bytes();
             bytes.resize(47);
             (void)request;
             return std::vector<Datagram>{{bytes}};
         },
         {"-t", "1"},
         2,
         "NTP CRITICAL: reply of 47 bytes is shorter than the 48-byte NTP header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(HOST, 0, c.handler);
        std::string port = std::to_string(server.port());
        std::vector<std::string> args{"-H", HOST, "-p", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A server that answers is waited for as long as it takes; a case
        // without an answer gives its own time limit.
        if (std::find(c.args.begin(), c.args.end(), "-t") == c.args.end())
            args.insert(args.end(), {"-t", ANSWER_WAIT});
        expect_line(plugin(args), c.status, std::regex_replace(c.line, std::regex("PORT"), port));
    }
}

// The performance data in the C locale, whatever the environment's says,
// and one line on standard output, nothing on standard error.
TEST(PluginE2E, NumbersInTheCLocaleWhateverTheEnvironment) {
    FakeServer server(HOST, 0, FakeServer::on_our_clock({}, 0.25));
    for (const char* locale : {"ru_RU.UTF-8", "de_DE.UTF-8", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        auto r = plugin(
            {"-H", HOST, "-p", std::to_string(server.port()), "-w", "0.1", "-t", ANSWER_WAIT},
            {"TZ=UTC", std::string("LANG=") + locale, std::string("LC_ALL=") + locale,
             std::string("LC_NUMERIC=") + locale});
        expect_line(
            r, 1,
            "NTP WARNING: offset {N} s (warning 0.1), stratum 1, source GPS, root distance {N} "
            "s|offset={N}s;0.1;120;; delay={N}s;;;0; stratum=1;;;0;16 root_distance={N}s;;;0;");
        // The server is 0.25 s ahead, to within half the round trip (the
        // delay, since the server answers at once).
        SCOPED_TRACE(r);
        ASSERT_NE(r.out.find("offset="), std::string::npos);
        ASSERT_NE(r.out.find("delay="), std::string::npos);
        double offset = std::stod(r.out.substr(r.out.find("offset=") + 7));
        double delay = std::stod(r.out.substr(r.out.find("delay=") + 6));
        EXPECT_NEAR(offset, 0.25, delay / 2 + 2e-6);
    }
}

// What only a process shows of the command line: a usage error's one line
// and status 3, the help and the version.
TEST(PluginE2E, UsageHelpAndVersion) {
    auto bad = plugin({"-H", HOST, "-w", "1:x"});
    expect_line(bad, 3,
                "NTP UNKNOWN: -w/--warning: invalid range '1:x' (check_ntp_server --help has the "
                "usage)");
    auto missing = plugin({});
    expect_line(missing, 3,
                "NTP UNKNOWN: -H/--hostname is required (check_ntp_server --help has the usage)");
    auto help = plugin({"--help"});
    {
        SCOPED_TRACE(help);
        EXPECT_EQ(help.status, 3);
        EXPECT_EQ(help.out.rfind("Usage: check_ntp_server -H HOST", 0), 0u);
        EXPECT_NE(help.out.find("\n -w, --warning=RANGE\n"), std::string::npos);
    }
    auto version = plugin({"-V"});
    SCOPED_TRACE(version);
    EXPECT_EQ(version.status, 3);
    EXPECT_TRUE(std::regex_match(version.out,
                                 std::regex(R"(check_ntp_server \d+\.\d+\.\d+ \(ntpcheck\)\n)")));
}

// A line that cannot be written is UNKNOWN, whatever the server: standard
// output on /dev/full, closed, or a pipe whose reader is gone while
// SIGPIPE is ignored (as a daemon that runs checks may leave it); the one
// line on standard error says why. A good server's check would be OK.
TEST(PluginE2E, ALineThatCannotBeWrittenIsUnknown) {
    FakeServer server(HOST, 0, FakeServer::on_our_clock());
    const std::vector<std::string> args{"-H", HOST,       "-p", std::to_string(server.port()),
                                        "-t", ANSWER_WAIT};
    auto redirected = [&](const std::string& redirection) {
        std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" " + redirection};
        std::vector<std::string> command = plugin_command(args);
        argv.insert(argv.end(), command.begin(), command.end());
        return run_process(argv);
    };
    // A pipe whose reading end is closed before the plugin starts.
    auto into_a_closed_pipe = [&] {
        ProcessResult result;
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return result;
        Fd out_read(out[0]), out_write(out[1]);
        out_read.reset();
        if (pipe2(err, O_CLOEXEC) != 0)
            return result;
        Fd err_read(err[0]), err_write(err[1]);
        std::vector<std::string> argv{"sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\""};
        std::vector<std::string> command = plugin_command(args);
        argv.insert(argv.end(), command.begin(), command.end());
        pid_t pid = start_child(argv, {"TZ=UTC"}, -1, out_write.get(), err_write.get());
        out_write.reset();
        err_write.reset();
        char buffer[512];
        for (ssize_t n; (n = read(err_read.get(), buffer, sizeof buffer)) > 0;)
            result.err.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    };
    const std::string lost = "check_ntp_server: cannot write the plugin's output: ";
    const struct {
        const char* name;
        ProcessResult run;
        std::string err;
    } cases[] = {
        {"/dev/full", redirected("> /dev/full"), lost + "No space left on device\n"},
        {"standard output closed", redirected(">&-"), lost + "Bad file descriptor\n"},
        {"a closed pipe", into_a_closed_pipe(), lost + "Broken pipe\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.run);
        EXPECT_EQ(c.run.status, 3);
        EXPECT_EQ(c.run.err, c.err);
    }
    // The same check, written: OK.
    expect_line(plugin(args), 0,
                "NTP OK: offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF);
}

// This machine cannot make the check: UNKNOWN, whatever the server.
TEST(PluginE2E, WhatThisMachineCannotDoIsUnknown) {
    FakeServer server(HOST, 0, FakeServer::on_our_clock());
    const std::string port = std::to_string(server.port());
    const std::string preload = std::string("LD_PRELOAD=") + NTPCHECK_MISBEHAVE_LIB;
    auto stepped = plugin({"-H", HOST, "-p", port, "-t", ANSWER_WAIT},
                          {"TZ=UTC", preload, "NTPCHECK_MISBEHAVE=step=10"});
    expect_line(stepped, 3,
                "NTP UNKNOWN: the local clock was stepped by {R} s during the exchange with "
                "127.0.0.2: no offset can be measured");
#ifndef NTPCHECK_SANITIZED
    auto no_socket = plugin({"-H", HOST, "-p", port},
                            {"TZ=UTC", preload, "NTPCHECK_MISBEHAVE=descriptors=none"});
    expect_line(no_socket, 3, "NTP UNKNOWN: cannot open a UDP socket: Too many open files");
#endif
    std::vector<std::string> argv{"unshare",
                                  "--mount",
                                  "sh",
                                  "-c",
                                  "mount -t tmpfs none /dev && exec env \"$@\"",
                                  "sh",
                                  preload,
                                  "NTPCHECK_MISBEHAVE=getrandom=enosys"};
    std::vector<std::string> command = plugin_command({"-H", HOST, "-p", port});
    argv.insert(argv.end(), command.begin(), command.end());
    auto no_random = run_process(argv);
    if (no_random.err.find("mount") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << no_random;
    expect_line(no_random, 3,
                "NTP UNKNOWN: no random numbers for the request: cannot open /dev/urandom: No such "
                "file or directory");
}

// A name that does not resolve, and a resolver that does not answer: -t
// bounds the lookup too. The resolver is the namespace's own, a socket on
// 127.0.0.1:53 that hears the queries and never answers, named in a
// resolv.conf of the test's own (a mount namespace of the test's thread),
// whose own time limit (60 s) the run ends long before: at its own.
TEST(PluginE2E, TheLookupEndsWithinTheTimeLimit) {
    const TestDeadline deadline;
    ScratchDir scratch;
    const std::string resolv = scratch.path() + "/resolv.conf";
    {
        std::FILE* file = std::fopen(resolv.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("nameserver 127.0.0.1\noptions timeout:60 attempts:1\n", file);
        std::fclose(file);
    }
    struct Heard {
        ProcessResult slow;
        int queries;
        std::string why_not;
    };
    auto r = in_isolated_network([&] {
        FakeServer resolver("127.0.0.1", 53, FakeServer::silent());
        std::string why_not = bind_in_own_mounts(resolv, "/etc/resolv.conf");
        if (!why_not.empty())
            return Heard{{}, 0, why_not};
        ProcessResult slow =
            run_process(plugin_command({"-H", "slow.invalid", "-t", "2"}), {"TZ=UTC"}, 90);
        return Heard{slow, resolver.all_requests(deadline.left()), ""};
    });
    if (!r)
        GTEST_SKIP() << r.why_not;
    if (!r->why_not.empty())
        GTEST_SKIP() << r->why_not;
    const ProcessResult& slow = r->slow;
    expect_line(slow, 2,
                "NTP CRITICAL: cannot resolve 'slow.invalid': the resolver did not answer within "
                "the time limit");
    {
        SCOPED_TRACE(slow);
        EXPECT_GE(r->queries, 1) << "the resolver was never asked";
        expect_ended_at_the_limit(slow, 2);
    }

    auto none = in_isolated_network([] { return plugin({"-H", "nonexistent.invalid"}); });
    if (!none)
        GTEST_SKIP() << none.why_not;
    SCOPED_TRACE(*none);
    EXPECT_EQ(none->status, 2);
    EXPECT_EQ(none->out.rfind("NTP CRITICAL: cannot resolve 'nonexistent.invalid': ", 0), 0u);
}

// Command definitions written for check_ntp_time, against fake servers on
// port 123 of a namespace of their own: -p by the service's name, -o, -q,
// a range with an exponent or a sign, --extra-opts; each threshold in the
// performance data in the guidelines' grammar, and a host name in UTF-8 as
// itself.
TEST(PluginE2E, CheckNtpTimesCommandDefinitions) {
    ScratchDir scratch;
    const std::string ini = scratch.path() + "/plugins.ini";
    {
        std::FILE* file = std::fopen(ini.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("[ntp_lab]\nhostname=127.0.0.2\nport=ntp\ntime-offset=100\nwarning=1e-1\n",
                   file);
        std::fclose(file);
    }
    const std::string utf8 = "\xD0\xB2\xD1\x80\xD0\xB5\xD0\xBC\xD1\x8F.invalid";
    auto r = in_isolated_network([&] {
        FakeServer ahead("127.0.0.2", 123, FakeServer::on_our_clock({}, 100));
        FakeServer silent("127.0.0.9", 123, FakeServer::silent());
        return std::vector<ProcessResult>{
            plugin({"-H", "127.0.0.2", "-p", "ntp", "-o", "100", "-w", "1e-1", "-c", "+.5", "-t",
                    ANSWER_WAIT}),
            plugin({"--extra-opts=ntp_lab@" + ini, "-t", ANSWER_WAIT}),
            plugin({"-H", "127.0.0.9", "-p", "ntp", "-q", "-t", "1"}),
            plugin({"-H", utf8, "-q", "-t", "2"}),
            plugin({"--extra-opts=nosuch@" + ini}),
            // The first of the usual places, in a mount namespace of its
            // own whose /usr/local/etc is a fresh tmpfs.
            run_process([&] {
                const std::string script =
                    "mount -t tmpfs none /usr/local/etc && mkdir "
                    "/usr/local/etc/monitoring-plugins && printf '[check_ntp_server]\\nhostname="
                    "127.0.0.9\\nquiet=\\n' > "
                    "/usr/local/etc/monitoring-plugins/monitoring-plugins.ini && exec \"$@\"";
                std::vector<std::string> argv{"unshare", "--mount", "sh", "-c", script, "sh"};
                for (const std::string& word : plugin_command({"--extra-opts", "-t", "1"}))
                    argv.push_back(word);
                return argv;
            }()),
        };
    });
    if (!r)
        GTEST_SKIP() << r.why_not;
    ASSERT_EQ(r->size(), 6u);
    expect_line(
        (*r)[0], 0,
        "NTP OK: offset {N} s from the expected 100 s, stratum 1, source GPS, root distance "
        "{N} s|offset={N}s;0.1;0.5;; delay={N}s;;;0; stratum=1;;;0;16 root_distance={N}s;;;0;");
    expect_line(
        (*r)[1], 0,
        "NTP OK: offset {N} s from the expected 100 s, stratum 1, source GPS, root distance "
        "{N} s|offset={N}s;0.1;120;; delay={N}s;;;0; stratum=1;;;0;16 root_distance={N}s;;;0;");
    expect_line((*r)[2], 3, "NTP UNKNOWN: no response from 127.0.0.9:123 within 1 s");
    {
        const ProcessResult& named = (*r)[3];
        SCOPED_TRACE(named);
        EXPECT_EQ(named.status, 3);
        EXPECT_EQ(named.out.rfind("NTP UNKNOWN: cannot resolve '" + utf8 + "': ", 0), 0u);
    }
    expect_line((*r)[4], 3,
                "NTP UNKNOWN: --extra-opts: no section [nosuch] in '" + ini +
                    "' (check_ntp_server --help has the usage)");
    if ((*r)[5].err.find("mount") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << (*r)[5];
    expect_line((*r)[5], 3, "NTP UNKNOWN: no response from 127.0.0.9:123 within 1 s");
}

// A chain of fake servers on port 123 of their addresses, in a namespace
// of its own: a source reached, an upstream that breaks the chain, and
// upstreams this machine cannot follow.
TEST(PluginE2E, TheWalksEndings) {
    auto server = [](const std::string& address, std::uint8_t stratum,
                     std::array<std::uint8_t, 4> id, std::uint8_t first = 0x24) {
        NtpReply reply;
        reply.first = first;
        reply.stratum = stratum;
        reply.ref_id = id;
        return std::make_unique<FakeServer>(address, 123, FakeServer::on_our_clock(reply));
    };
    const std::string host =
        "NTP OK: offset {N} s, stratum 3, upstream 127.0.0.4, root distance {N} s";
    const std::string perf3 =
        "offset={N}s;60;120;; delay={N}s;;;0; stratum=3;;;0;16 root_distance={N}s;;;0;";
    const struct {
        const char* name;
        std::string setup;                     // in the namespace, before the run
        std::array<std::uint8_t, 4> upstream;  // what 127.0.0.4 names
        std::uint8_t upstream_first;
        int status;
        std::string line;
        std::uint8_t upstream_stratum = 2;
        std::vector<std::string> args = {};  // beside -H 127.0.0.3 -r -t
    } cases[] = {
        {"up to GPS",
         "true",
         {127, 0, 0, 5},
         0x24,
         0,
         host + ", chain of 3 servers to GPS at 127.0.0.5|" + perf3 + " chain=3;;;0;16"},
        {"the host and its upstream, by --chain-depth",
         "true",
         {127, 0, 0, 5},
         0x24,
         0,
         host + ", chain of 2 servers to 127.0.0.4 (--chain-depth 2)|" + perf3 + " chain=2;;;0;16",
         2,
         {"--chain-depth", "2"}},
        {"an unsynchronised upstream",
         "true",
         {127, 0, 0, 5},
         0xE4,
         2,
         "NTP CRITICAL: offset {N} s, stratum 3, upstream 127.0.0.4, root distance {N} s, chain "
         "broken at 127.0.0.4: unsynchronised (leap indicator 3)|" +
             perf3 + " chain=2;;;0;16"},
        {"an upstream's kiss",
         "true",
         {'D', 'E', 'N', 'Y'},
         0x24,
         2,
         "NTP CRITICAL: offset {N} s, stratum 3, upstream 127.0.0.4, root distance {N} s, chain "
         "broken at 127.0.0.4: kiss code DENY (access denied by the server)|" +
             perf3 + " chain=2;;;0;16",
         0},
        {"a loop",
         "true",
         {127, 0, 0, 3},
         0x24,
         2,
         "NTP CRITICAL: offset {N} s, stratum 3, upstream 127.0.0.4, root distance {N} s, chain "
         "broken at 127.0.0.4: a loop back to 127.0.0.3|" +
             perf3 + " chain=2;;;0;16"},
        {"an upstream that names no upstream",
         "true",
         {0, 0, 0, 0},
         0x24,
         2,
         "NTP CRITICAL: offset {N} s, stratum 3, upstream 127.0.0.4, root distance {N} s, chain "
         "broken at 127.0.0.4: stratum 2 names no upstream|" +
             perf3 + " chain=2;;;0;16"},
        {"an upstream that does not answer",
         "true",
         {127, 0, 0, 9},
         0x24,
         1,
         "NTP WARNING: offset {N} s, stratum 3, upstream 127.0.0.4, root distance {N} s, chain not "
         "verified from here: no response from 127.0.0.9, named by 127.0.0.4, in the time "
         "left|" +
             perf3 + " chain=2;;;0;16"},
        {"no route to an upstream",
         "true",
         {44, 12, 34, 56},
         0x24,
         1,
         "NTP WARNING: offset {N} s, stratum 3, upstream 127.0.0.4, root distance {N} s, chain not "
         "verified from here: no route to 44.12.34.56, named by 127.0.0.4|" +
             perf3 + " chain=2;;;0;16"},
        {"a prohibited upstream",
         "ip route add prohibit 10.0.0.1/32",
         {10, 0, 0, 1},
         0x24,
         1,
         "NTP WARNING: offset {N} s, stratum 3, upstream 127.0.0.4, root distance {N} s, chain not "
         "verified from here: sending to 10.0.0.1, named by 127.0.0.4, is prohibited here|" +
             perf3 + " chain=2;;;0;16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = in_isolated_network([&] {
            ProcessResult setup = run_process({"sh", "-c", c.setup});
            auto first = server("127.0.0.3", 3, {127, 0, 0, 4});
            auto second = server("127.0.0.4", c.upstream_stratum, c.upstream, c.upstream_first);
            auto third = server("127.0.0.5", 1, {'G', 'P', 'S', 0});
            auto silent = std::make_unique<FakeServer>("127.0.0.9", 123, FakeServer::silent());
            // Where every server answers, as long as it takes; where one does
            // not, the check ends at its time limit.
            const bool all_answer = c.line.find("no response") == std::string::npos;
            std::vector<std::string> args{"-H", "127.0.0.3", "-r", "-t",
                                          all_answer ? ANSWER_WAIT : "2"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            return std::make_pair(setup, plugin(args));
        });
        if (!r)
            GTEST_SKIP() << r.why_not;
        ASSERT_EQ(r->first.status, 0) << "the namespace's set-up failed: " << r->first;
        expect_line(r->second, c.status, c.line);
    }
}

// Real chronyd servers: a stratum-1 one, one with no source, and a chain
// of three to its GPS source.
TEST(PluginE2E, AgainstChronyd) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    const TestDeadline deadline;
    auto r = in_isolated_network([&] {
        ChronyChain chain(123);
        ChronyServer lost("127.0.0.6", 123, ChronyServer::Unsynchronised{});
        LogsOnFailure logs({{"the chain's chronyd", [&] { return chain.log(); }},
                            {"the unsynchronised chronyd", [&] { return lost.log(); }}});
        // Half of what is left, so that servers that never come into step
        // leave the time to say so with their logs.
        if (!chain.wait_until_in_step(deadline.left() / 2) ||
            !lost.wait_for_stratum(0, deadline.left() / 2)) {
            ADD_FAILURE() << "the servers did not come into step";
            return std::vector<ProcessResult>{};
        }
        return std::vector<ProcessResult>{
            plugin({"-H", "127.0.0.3", "-w", "0.1", "-c", "0.5", "-t", ANSWER_WAIT}),
            plugin({"-H", "127.0.0.6", "-t", ANSWER_WAIT}),
            plugin({"-H", "127.0.0.5", "-r", "-t", ANSWER_WAIT})};
    });
    if (!r)
        GTEST_SKIP() << r.why_not;
    ASSERT_EQ(r->size(), 3u);
    {
        // The server's clock is ours, to within half the round trip (the
        // delay) and the error it gives for its own (its root distance):
        // the offset lies there, and its status is what the thresholds
        // make of it.
        const ProcessResult& good = (*r)[0];
        SCOPED_TRACE(good);
        double offset = performance_value(good.out, "offset=");
        EXPECT_LE(std::fabs(offset), performance_value(good.out, "delay=") / 2 +
                                         performance_value(good.out, "root_distance=") + 2e-6);
        const std::string said[] = {"NTP OK: offset {N} s",
                                    "NTP WARNING: offset {N} s (warning 0.1)",
                                    "NTP CRITICAL: offset {N} s (critical 0.5)"};
        // The plugin's rule (its own tests hold it) on the offset it
        // reported: that the program applies -w and -c to that offset.
        int status = static_cast<int>(
            threshold_status(std::fabs(offset), parse_range("0.1"), parse_range("0.5")));
        expect_line(good, status,
                    said[status] +
                        ", stratum 1, source GPS, root distance {N} s|offset={N}s;0.1;0.5;; "
                        "delay={N}s;;;0; stratum=1;;;0;16 root_distance={N}s;;;0;");
    }
    expect_line(
        (*r)[1], 2,
        "NTP CRITICAL: unsynchronised (leap indicator 3, stratum 0): offset {N} s, stratum 0, "
        "reference 0.0.0.0, root distance {N} s|offset={N}s;60;120;; delay={N}s;;;0; "
        "stratum=0;;;0;16 root_distance={N}s;;;0;");
    expect_line(
        (*r)[2], 0,
        "NTP OK: offset {N} s, stratum 3, upstream 127.0.0.4, root distance {N} s, chain of 3 "
        "servers to GPS at 127.0.0.3|offset={N}s;60;120;; delay={N}s;;;0; stratum=3;;;0;16 "
        "root_distance={N}s;;;0; chain=3;;;0;16");
}

}  // namespace
