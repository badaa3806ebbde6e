// The built executable against a fake server on loopback: the summary, the
// timeout line and the failures of one query.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "checks.h"
#include "core/exchange.h"
#include "core/fd.h"
#include "daemon.h"
#include "fake_server.h"
#include "process.h"
#include "scratch.h"

namespace {

const std::string HOST = "127.0.0.2";

// A server in 2024; its originate time stamp echoes the request.
NtpReply fixed_reply() {
    NtpReply reply;
    // Received at 00:00:00.007809 and sent 3.5 us later, a hold shorter
    // than any round trip over loopback: stamps that agree.
    reply.receive = {NTP_2024, 33538967};   // 0.007809 s
    reply.transmit = {NTP_2024, 33554432};  // 0.0078125 s
    return reply;
}

// The offset line's value, checked against what the local clock allows.
void expect_offset_line(const std::string& line, double before, double after) {
    double t2024 = 1704067200.0;
    expect_offset_between(offset_after(line + "\n", SUMMARY_OFFSET),
                          t2024 + 33538967 / 4294967296.0, t2024 + 0.0078125, before, after);
}

// "Local:" is our clock's reading for the request: after the run began,
// before the server had the request.
TEST(Summary, ThreeLinesByteForByte) {
    FakeServer server(HOST, 0, FakeServer::answer(fixed_reply()));
    double before = wall_clock();
    auto r = ntpcheck({HOST, "-p", std::to_string(server.port()), "-w", ANSWER_WAIT});
    double after = wall_clock();
    SCOPED_TRACE(r);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(std::regex_match(
        r.out, std::regex("NTP:\t01\\.01\\.2024 00:00:00\\.007812\nLocal:\t[^\n]+\n"
                          "Смещение относительно хоста: [^\n]+\n")));
    expect_request_time(line_value(r.out, "Local:\t"), before, server.last_arrival());
    expect_offset_line(SUMMARY_OFFSET + line_value(r.out, SUMMARY_OFFSET), before, after);
}

TEST(Summary, RequestIsAVersion3ClientHeader) {
    FakeServer server(HOST, 0, FakeServer::answer(fixed_reply()));
    auto r = ntpcheck({HOST, "--port", std::to_string(server.port()), "-w", ANSWER_WAIT});
    SCOPED_TRACE(r);
    ASSERT_EQ(r.status, 0);
    Bytes seen = server.last_request();
    ASSERT_EQ(seen.size(), 48u);
    EXPECT_EQ(seen[0], 0x1B);
    for (std::size_t i = 1; i < 40; ++i)
        ASSERT_EQ(seen[i], 0) << "byte " << i;
}

// Whether stamps look like 64 random bits each, over 50 requests: their
// seconds words spread over the whole 32-bit range, far from the clock's,
// their fractions fall in each quarter, and the two words of one stamp are
// drawn apart (never equal, their exclusive or in each quarter too). Each
// bound has a chance below 10^-5 of failing random bits.
void expect_random_stamps(const std::vector<Timestamp>& sent) {
    ASSERT_EQ(sent.size(), 50u);
    std::uint32_t clock = ntp_now().seconds;
    std::uint32_t low = ~0u, high = 0;
    int near_the_clock = 0, equal_words = 0;
    int quarters[4] = {}, apart[4] = {};
    for (const Timestamp& t : sent) {
        low = std::min(low, t.seconds);
        high = std::max(high, t.seconds);
        // Within a day of the clock: 1 in 25,000 of the words.
        near_the_clock += (t.seconds > clock ? t.seconds - clock : clock - t.seconds) < 86400;
        equal_words += t.seconds == t.fraction;
        ++quarters[t.fraction >> 30];
        ++apart[(t.seconds ^ t.fraction) >> 30];
    }
    EXPECT_LE(near_the_clock, 1);
    EXPECT_EQ(equal_words, 0);
    EXPECT_GE(high - low, 1u << 31);
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(quarters[i], 2) << "fractions in quarter " << i;
        EXPECT_LE(quarters[i], 28) << "fractions in quarter " << i;
        EXPECT_GE(apart[i], 2) << "words apart in quarter " << i;
        EXPECT_LE(apart[i], 28) << "words apart in quarter " << i;
    }
}

// The request's transmit time stamp is 64 random bits, which share nothing
// with the clock, however the kernel's getrandom() misbehaves: missing or
// forbidden (ENOSYS, EPERM: /dev/urandom stands in), failing as before its
// pool is ready (EAGAIN), interrupted once, or filling a byte a call. What
// the reports show as the time of the request is still our clock's reading
// for it.
TEST(Summary, TransmitTimeStampIsRandomBits) {
    FakeServer server(HOST, 0, FakeServer::answer(fixed_reply()));
    for (const char* misbehaviour :
         {"", "getrandom=enosys", "getrandom=eperm", "getrandom=eagain", "getrandom=eintr",
          "getrandom=eintr-always", "getrandom=short"}) {
        SCOPED_TRACE(*misbehaviour ? misbehaviour : "getrandom as it is");
        std::vector<std::string> env{"TZ=UTC"};
        if (*misbehaviour)
            env.insert(env.end(), {std::string("LD_PRELOAD=") + NTPCHECK_MISBEHAVE_LIB,
                                   std::string("NTPCHECK_MISBEHAVE=") + misbehaviour});
        std::vector<Timestamp> sent;
        for (int i = 0; i < 50; ++i) {
            double before = wall_clock();
            auto r = run_process(
                {ntpcheck_path(), HOST, "-p", std::to_string(server.port()), "-w", ANSWER_WAIT},
                env);
            SCOPED_TRACE(r);
            ASSERT_EQ(r.status, 0);
            ASSERT_EQ(r.err, "");
            sent.push_back(request_transmit(server.last_request()));
            expect_request_time(line_value(r.out, "Local:\t"), before, server.last_arrival());
        }
        expect_random_stamps(sent);
    }
}

// Without getrandom() and without /dev/urandom (a file in its place, or
// none, in a mount namespace of the test's own) nothing a forger could
// guess is sent: the run fails before sending anything.
TEST(Summary, WithoutRandomNumbersNothingIsSent) {
    const TestDeadline deadline;
    FakeServer server(HOST, 0, FakeServer::answer(fixed_reply()));
    ScratchDir scratch;
    const std::string plain = scratch.path() + "/urandom";
    std::FILE* file = std::fopen(plain.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("not random at all", file);
    std::fclose(file);
    const std::string fifo = scratch.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Fd master_end(master), slave_end(slave);
    const std::string terminal = ttyname(slave);
    const std::string not_it = "/dev/urandom is not the kernel's random device";
    const struct {
        const char* name;
        std::string setup;
        std::string misbehaviour;
        std::string reason;
    } cases[] = {
        {"a file in its place", "mount --bind \"$0\" /dev/urandom", "getrandom=enosys", not_it},
        {"/dev/zero in its place", "mount --bind /dev/zero /dev/urandom", "getrandom=enosys",
         not_it},
        {"/dev/null in its place", "mount --bind /dev/null /dev/urandom", "getrandom=enosys",
         not_it},
        {"a FIFO in its place", "mount --bind " + fifo + " /dev/urandom", "getrandom=enosys",
         not_it},
        {"a terminal in its place", "mount --bind " + terminal + " /dev/urandom",
         "getrandom=enosys", not_it},
        {"none", "mount -t tmpfs none /dev", "getrandom=enosys",
         "cannot open /dev/urandom: No such file or directory"},
        {"none, getrandom interrupted for ever", "mount -t tmpfs none /dev",
         "getrandom=eintr-always", "cannot open /dev/urandom: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The library goes to the program alone, not to the tools that
        // set up its namespace. Nothing there may make it wait: a run that
        // did would be ended when the test's time runs out, and fail.
        auto r = run_process({"unshare", "--mount", "sh", "-c", c.setup + " && exec env \"$@\"",
                              plain, std::string("LD_PRELOAD=") + NTPCHECK_MISBEHAVE_LIB,
                              "NTPCHECK_MISBEHAVE=" + c.misbehaviour, ntpcheck_path(), HOST, "-p",
                              std::to_string(server.port())},
                             {"TZ=UTC"}, deadline.left());
        if (r.err.find("mount") != std::string::npos || r.err.find("unshare") != std::string::npos)
            GTEST_SKIP() << "no mount namespace here: " << r;
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ntpcheck: no random numbers for the request: " + c.reason + "\n");
    }
    EXPECT_EQ(server.all_requests(deadline.left()), 0);
}

// A shortage of descriptors says what it is. The name is looked up before
// the socket is opened, so under a limit that leaves one descriptor free
// the lookup and then the socket each get it; with none left, the lookup
// of a name or the socket for an address says so.
TEST(Summary, AShortageOfDescriptorsSaysWhatItIs) {
#ifdef NTPCHECK_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own, and reports its own "
                    "failure without them";
#endif
    const TestDeadline deadline;
    FakeServer server("127.0.0.1", 0, FakeServer::answer(fixed_reply()));
    const std::string port = std::to_string(server.port());
    auto one_left = run_process({"sh", "-c", "exec 3>&- && ulimit -n 4 && exec \"$0\" \"$@\"",
                                 ntpcheck_path(), "-p", port, "-w", ANSWER_WAIT, "localhost"});
    SCOPED_TRACE(one_left);
    EXPECT_EQ(one_left.status, 0);
    EXPECT_EQ(one_left.out.substr(0, 32), "NTP:\t01.01.2024 00:00:00.007812\n");
    const std::vector<std::string> none_left{"TZ=UTC",
                                             std::string("LD_PRELOAD=") + NTPCHECK_MISBEHAVE_LIB,
                                             "NTPCHECK_MISBEHAVE=descriptors=none"};
    auto address = run_process({ntpcheck_path(), "-p", port, "127.0.0.1"}, none_left);
    SCOPED_TRACE(address);
    EXPECT_EQ(address.status, 1);
    EXPECT_EQ(address.err, "ntpcheck: cannot open a UDP socket: Too many open files\n");
    auto name = run_process({ntpcheck_path(), "-p", port, "localhost"}, none_left);
    SCOPED_TRACE(name);
    EXPECT_EQ(name.status, 1);
    EXPECT_EQ(name.err, "ntpcheck: cannot resolve 'localhost': Too many open files\n");
    EXPECT_EQ(server.all_requests(deadline.left()), 1);
}

// A server that lies by a known amount is reported that far off, within
// half the round trip that the run saw (its -v lines, our own clock).
TEST(Summary, TheOffsetOfAServerThatLiesIsWhatItLies) {
    FakeServer server(HOST, 0, FakeServer::on_our_clock({}, 100));
    auto r = ntpcheck({"-v", HOST, "-p", std::to_string(server.port()), "-w", ANSWER_WAIT});
    SCOPED_TRACE(r);
    ASSERT_EQ(r.status, 0);
    double request = utc_time_of(line_value(r.out, DETAILED_REQUEST));
    double arrival = utc_time_of(line_value(r.out, DETAILED_ARRIVAL));
    double offset = offset_after(r.out, DETAILED_OFFSET);
    ASSERT_GE(arrival, request);
    EXPECT_NEAR(offset, 100.0, (arrival - request) / 2 + 2e-6);
}

// A datagram that echoes the request but comes from another port of the
// server's address, or from the server's port on another address, is not
// the reply: the one after it is.
TEST(Summary, DatagramsFromElsewhereAreNotTheReply) {
    for (From from : {From::other_port, From::other_address}) {
        SCOPED_TRACE(from == From::other_port ? "another port" : "another address");
        NtpReply decoy = fixed_reply();
        decoy.transmit = {NTP_2024 + 86400, 0};
        FakeServer server(HOST, 0, [&](const Bytes& request) {
            decoy.originate = request_transmit(request);
            auto out = FakeServer::answer(fixed_reply())(request);
            out.insert(out.begin(), Datagram{decoy.bytes(), from});
            return out;
        });
        auto r = ntpcheck({HOST, "-p", std::to_string(server.port()), "-w", ANSWER_WAIT});
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, 32), "NTP:\t01.01.2024 00:00:00.007812\n");
    }
}

// A kiss-o'-death carries no time (its time stamps may be our own request's,
// as ntpsec's are): the summary is one line naming the code, the detailed
// report says "нет" and the code where the offset stands, and a chain row
// says "нет" in its offset cell before the kiss line. Any other stratum-0
// reply is that server's clock, which it declares unsynchronised.
TEST(Summary, KissIsOneLineAndNoClockInEveryMode) {
    const struct {
        std::uint8_t first;
        std::array<std::uint8_t, 4> id;
        std::string out;  // the whole output, or its first line
    } cases[] = {
        {0xDC, {'R', 'A', 'T', 'E'}, HOST + " - Код KoD: RATE.\n"},
        {0xE4, {'D', 'E', 'N', 'Y'}, HOST + " - Код KoD: DENY.\n"},
        {0x24, {'R', 'S', 'T', 'R'}, HOST + " - Код KoD: RSTR.\n"},
        {0xE4, {0, 0, 0, 0}, "NTP:\t01.01.2024 00:00:00.007812\n"},
        {0xE4, {'R', 'A', 'T', 0}, "NTP:\t01.01.2024 00:00:00.007812\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        NtpReply reply = fixed_reply();
        reply.first = c.first;
        reply.stratum = 0;
        reply.ref_id = c.id;
        std::string code(c.id.begin(), c.id.end());
        bool kiss = c.out.find("KoD") != std::string::npos;
        // ntpsec's kiss copies the request's transmit time stamp everywhere.
        FakeServer server(HOST, 0, FakeServer::answer(reply, kiss));
        std::string port = std::to_string(server.port());
        auto r = ntpcheck({HOST, "-p", port, "-w", ANSWER_WAIT});
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        if (kiss)
            EXPECT_EQ(r.out, c.out);
        else
            EXPECT_EQ(line_value(r.out, HOST + " - "), "Сервер не синхронизирован (stratum 0).");
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);

        // The detailed report shows the rest of the reply as it is.
        auto v = ntpcheck({"-v", HOST, "-p", port, "-w", ANSWER_WAIT});
        SCOPED_TRACE(v);
        EXPECT_EQ(v.status, 0);
        std::string id = std::to_string(c.id[0]) + "." + std::to_string(c.id[1]) + "." +
                         std::to_string(c.id[2]) + "." + std::to_string(c.id[3]);
        EXPECT_EQ(v.out.substr(0, v.out.find("\n\n")),
                  "NTP-сервер: " + HOST + ":" + port + "\nStratum: 0\nЭталон: " + id);
        if (kiss)
            EXPECT_EQ(line_value(v.out, DETAILED_OFFSET), "нет (Код KoD: " + code + ")");
        else
            EXPECT_LT(offset_after(v.out, DETAILED_OFFSET), 0);

        auto w = ntpcheck({"-r", HOST, "-p", port, "-w", ANSWER_WAIT});
        SCOPED_TRACE(w);
        EXPECT_EQ(w.status, 0);
        if (kiss) {
            std::string row = HOST + "       |    0    | " + id;
            row += std::string(16 - id.size(), ' ') + "| нет                  | -20\n";
            EXPECT_EQ(w.out, CHAIN_HEADER + "\n" + row + c.out);
        }
    }
}

// An unsynchronised server (leap indicator 3, stratum 0 or 16 to 255, or a
// root distance of 16 s or more) gets its three lines as any server does, its
// clock being measured all the same, and a fourth that says what it said
// of itself, naming the host as given. A synchronised server, leap second
// warnings and all, gets the three lines alone.
TEST(Summary, AnUnsynchronisedServerSaysSoInAFourthLine) {
    const struct {
        const char* name;
        std::uint8_t first, stratum;
        std::array<std::uint8_t, 4> id;
        std::string fourth;                 // empty: none
        std::uint32_t root_dispersion = 0;  // 16.16 fixed point
    } cases[] = {
        {"LI 3 at stratum 1, a reference clock lost",
         0xE4,
         1,
         {'G', 'P', 'S', 0},
         " - Сервер не синхронизирован (stratum 1)."},
        {"LI 3 at stratum 3", 0xE4, 3, {127, 0, 0, 9}, " - Сервер не синхронизирован (stratum 3)."},
        {"stratum 16, LI 0",
         0x24,
         16,
         {127, 0, 0, 9},
         " - Сервер не синхронизирован (stratum 16)."},
        {"stratum 255, LI 3",
         0xE4,
         255,
         {127, 0, 0, 9},
         " - Сервер не синхронизирован (stratum 255)."},
        {"LI 1 at stratum 1", 0x64, 1, {'G', 'P', 'S', 0}, ""},
        {"LI 2 at stratum 15", 0xA4, 15, {127, 0, 0, 9}, ""},
        // A root distance of 16 s or more (RFC 5905's MAXDISP): a server
        // that still claims to be synchronised, whose time nothing vouches
        // for any more.
        {"root distance just under 16 s", 0x24, 2, {127, 0, 0, 9}, "", 16 * 65536 - 1},
        {"root distance 16 s",
         0x24,
         2,
         {127, 0, 0, 9},
         " - Сервер не синхронизирован (корневое расстояние 16.0 с).",
         16 * 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NtpReply reply = fixed_reply();
        reply.first = c.first;
        reply.stratum = c.stratum;
        reply.ref_id = c.id;
        reply.root_dispersion = c.root_dispersion;
        FakeServer server(HOST, 0, FakeServer::answer(reply));
        auto r = ntpcheck({HOST, "-p", std::to_string(server.port()), "-w", ANSWER_WAIT});
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        std::string three = r.out.substr(0, r.out.find(SUMMARY_OFFSET));
        three += SUMMARY_OFFSET + line_value(r.out, SUMMARY_OFFSET) + "\n";
        EXPECT_EQ(three.substr(0, 32), "NTP:\t01.01.2024 00:00:00.007812\n");
        EXPECT_EQ(r.out, three + (c.fourth.empty() ? "" : HOST + c.fourth + "\n"));
    }
}

// A server that does not answer in time gives one line in every mode, after
// the chain header under -r, once the wait is over: a silent one, and one
// whose only datagrams come from another port.
TEST(Timeout, OneLineInEveryModeAfterTheWait) {
    NtpReply decoy = fixed_reply();
    auto flood = [&](const Bytes& request) {
        decoy.originate = request_transmit(request);
        return std::vector<Datagram>(2000, Datagram{decoy.bytes(), From::other_port});
    };
    const std::string header = CHAIN_HEADER + "\n";
    const struct {
        const char* mode;
        bool flooded;
        std::string before;
    } cases[] = {
        {nullptr, false, ""},
        {"-v", false, ""},
        {"-r", false, header},
        {nullptr, true, ""},
    };
    const TestDeadline deadline;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode ? c.mode : "summary") + (c.flooded ? ", flooded" : ""));
        FakeServer server(HOST, 0, c.flooded ? FakeServer::Handler(flood) : FakeServer::silent());
        std::vector<std::string> args{"-w", "1", HOST, "-p", std::to_string(server.port())};
        if (c.mode)
            args.insert(args.begin(), c.mode);
        auto r = ntpcheck(args);
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.before + HOST + " - Ошибка подключения.\n");
        EXPECT_EQ(r.err, "");
        expect_ended_at_the_limit(r, 1);
        EXPECT_EQ(server.all_requests(deadline.left()), 1);
    }
}

TEST(Summary, LongWaitsBeyondPollsRangeStillWaitForTheReply) {
    // 2147484 s is more milliseconds than poll() takes; the largest value
    // is more nanoseconds than a clock holds. Neither may turn into an
    // immediate timeout or an error.
    FakeServer server(HOST, 0, [](const Bytes& request) {
        usleep(300000);
        return FakeServer::answer(fixed_reply())(request);
    });
    for (const char* wait : {"2147484", "9223372036854775807"}) {
        auto r = ntpcheck({HOST, "-p", std::to_string(server.port()), "-w", wait});
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0) << wait;
        EXPECT_EQ(r.out.substr(0, 32), "NTP:\t01.01.2024 00:00:00.007812\n") << wait;
    }
}

TEST(Summary, PortUnreachableDoesNotEndTheWait) {
    // A port with nothing behind it: the kernel answers with ICMP port
    // unreachable at once.
    Fd fd = bind_udp("127.0.0.7", 0);
    std::uint16_t port = bound_port(fd);
    fd.reset();
    auto r = ntpcheck({"127.0.0.7", "-p", std::to_string(port), "-w", "1"});
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "127.0.0.7 - Ошибка подключения.\n");
    expect_ended_at_the_limit(r, 1);
}

struct Failure {
    std::vector<std::string> args;
    std::string out;
    std::string err;
};

TEST(Summary, FailuresEndWithOneDiagnosticAndStatus1) {
    FakeServer server(HOST, 0, FakeServer::silent());
    std::string port = std::to_string(server.port());
    const Failure cases[] = {
        {{HOST, "-p", "0"}, "", "ntpcheck: port out of range 1 to 65535: 0\n"},
        {{HOST, "-p", "65536"}, "", "ntpcheck: port out of range 1 to 65535: 65536\n"},
        {{HOST, "-p", "70000"}, "", "ntpcheck: port out of range 1 to 65535: 70000\n"},
        {{HOST, "-p", "-1"}, "", "ntpcheck: port out of range 1 to 65535: -1\n"},
        {{HOST, "-p", port, "-w", "0"},
         "",
         "ntpcheck: a time limit of 0 s leaves no time for the reply\n"},
        {{HOST, "-p", port, "-w", "-1"},
         "",
         "ntpcheck: the time limit must not be negative: -1 s\n"},
        // The failure comes after the chain header.
        {{"-r", HOST, "-p", "70000"},
         CHAIN_HEADER + "\n",
         "ntpcheck: port out of range 1 to 65535: 70000\n"},
    };
    for (const auto& c : cases) {
        auto r = ntpcheck(c.args);
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Summary, WaitOfZeroSendsTheRequestFirst) {
    const TestDeadline deadline;
    FakeServer server(HOST, 0, FakeServer::silent());
    auto r = ntpcheck({HOST, "-p", std::to_string(server.port()), "-w", "0"});
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(server.all_requests(deadline.left()), 1);
}

TEST(Summary, UnresolvableNameAndTheOrderOfFailures) {
    auto r = ntpcheck_isolated({"nothing.invalid", "-w", "1"});
    if (!r)
        GTEST_SKIP() << r.why_not;
    {
        SCOPED_TRACE(*r);
        EXPECT_EQ(r->status, 1);
        EXPECT_EQ(r->out, "");
        EXPECT_EQ(r->err.rfind("ntpcheck: cannot resolve 'nothing.invalid': ", 0), 0u);
        EXPECT_EQ(r->err.find('\n'), r->err.size() - 1);
    }

    // A negative wait fails before the name is looked up.
    auto negative = ntpcheck_isolated({"nothing.invalid", "-w", "-1"});
    ASSERT_TRUE(negative) << negative.why_not;
    SCOPED_TRACE(*negative);
    EXPECT_EQ(negative->status, 1);
    EXPECT_EQ(negative->err, "ntpcheck: the time limit must not be negative: -1 s\n");
}

// A name whose lookup fails is looked up once: with a resolver that never
// answers (a listener of the test's own, named by a resolv.conf bind-mounted
// in a mount and network namespace of its own, one try of one second), the
// listener hears one round of queries, and the run fails once that second
// is over, with the resolver's words. A port out of range fails before any
// lookup, at once: nothing is heard, and no second is waited out.
TEST(Summary, FailedLookupIsMadeOnceAndABadPortNever) {
    const TestDeadline deadline;
    ScratchDir dir;
    const std::string conf = dir.path() + "/resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    const struct {
        std::vector<std::string> args;
        std::string err;   // its start
        int fewest, most;  // queries the resolver hears
        bool waits;        // out the resolver's second
    } cases[] = {
        // One round: an A and an AAAA query, sent together.
        {{"nothing.invalid", "-w", "1"},
         "ntpcheck: cannot resolve 'nothing.invalid': ",
         1,
         2,
         true},
        {{"-p", "0", "nothing.invalid"},
         "ntpcheck: port out of range 1 to 65535: 0\n",
         0,
         0,
         false},
        {{"-p", "70000", "nothing.invalid"},
         "ntpcheck: port out of range 1 to 65535: 70000\n",
         0,
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        struct Heard {
            ProcessResult run;
            int queries;
            std::string why_not;
        };
        auto r = in_isolated_network([&] {
            FakeServer resolver("127.0.0.1", 53, FakeServer::silent());
            std::string why_not = bind_in_own_mounts(conf, "/etc/resolv.conf");
            if (!why_not.empty())
                return Heard{{}, 0, why_not};
            std::vector<std::string> argv{ntpcheck_path()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            auto run = run_process(argv);
            return Heard{run, resolver.all_requests(deadline.left()), ""};
        });
        if (!r)
            GTEST_SKIP() << r.why_not;
        if (!r->why_not.empty())
            GTEST_SKIP() << r->why_not;
        const ProcessResult& run = r->run;
        SCOPED_TRACE(run);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u);
        EXPECT_GE(r->queries, c.fewest);
        EXPECT_LE(r->queries, c.most);
        if (c.waits)
            expect_ended_at_the_limit(run, 1);
        else
            EXPECT_LT(run.seconds - run.kept_waiting, 1.0) << "it waited as if for the resolver";
    }
}

// A name with two IPv4 addresses (from a hosts file of the test's own, in
// a mount and network namespace of its own) is asked at its first, and at
// no other.
TEST(Summary, ANameWithTwoAddressesIsAskedAtItsFirst) {
    const TestDeadline deadline;
    ScratchDir dir;
    const std::string hosts = dir.path() + "/hosts";
    std::ofstream(hosts) << "127.0.0.3 two.invalid\n127.0.0.4 two.invalid\n";
    struct Asked {
        ProcessResult run;
        int first, second;
    };
    auto r = in_isolated_network([&] {
        FakeServer first("127.0.0.3", 123, FakeServer::answer(fixed_reply()));
        FakeServer second("127.0.0.4", 123, FakeServer::answer(fixed_reply()));
        auto run = run_process({"unshare", "--mount", "sh", "-c",
                                "mount --bind \"$1\" /etc/hosts && exec \"$0\" \"$2\" -w \"$3\"",
                                ntpcheck_path(), hosts, "two.invalid", ANSWER_WAIT});
        return Asked{run, first.all_requests(deadline.left()),
                     second.all_requests(deadline.left())};
    });
    if (!r)
        GTEST_SKIP() << r.why_not;
    SCOPED_TRACE(r->run);
    ASSERT_EQ(r->run.err.find("unshare: "), std::string::npos);
    EXPECT_EQ(r->run.status, 0);
    EXPECT_EQ(r->run.out.substr(0, 32), "NTP:\t01.01.2024 00:00:00.007812\n");
    EXPECT_EQ(r->first, 1);
    EXPECT_EQ(r->second, 0);
}

// The tool speaks IPv4 only, and says so for an IPv6 literal and for a name
// with IPv6 addresses alone (from a hosts file of the test's own, in a
// mount and network namespace of its own); a name that does not exist keeps
// the resolver's words.
TEST(Summary, HostWithoutAnIPv4AddressIsSaidToBeOutOfReach) {
    ScratchDir dir;
    const std::string hosts = dir.path() + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n2001:db8::1 v6only.invalid\n";
    auto with_hosts = [&](const std::string& host) {
        return run_process({"unshare", "--mount", "--net", "sh", "-c",
                            "mount --bind \"$1\" /etc/hosts && exec \"$0\" \"$2\" -w 1",
                            ntpcheck_path(), hosts, host});
    };
    const std::string ipv4_only = "no IPv4 address (this tool speaks IPv4 only)\n";
    auto literal = with_hosts("::1");
    auto name = with_hosts("v6only.invalid");
    auto missing = with_hosts("missing.invalid");
    if (literal.err.find("unshare: ") == 0)
        GTEST_SKIP() << "cannot make the namespaces here: " << literal;
    {
        SCOPED_TRACE(literal);
        EXPECT_EQ(literal.status, 1);
        EXPECT_EQ(literal.out, "");
        EXPECT_EQ(literal.err, "ntpcheck: cannot resolve '::1': " + ipv4_only);
    }
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.status, 1);
        EXPECT_EQ(name.out, "");
        EXPECT_EQ(name.err, "ntpcheck: cannot resolve 'v6only.invalid': " + ipv4_only);
    }
    SCOPED_TRACE(missing);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err.rfind("ntpcheck: cannot resolve 'missing.invalid': ", 0), 0u);
    EXPECT_EQ(missing.err.find("IPv4"), std::string::npos);
}

TEST(Summary, StandardOutputThatCannotBeWrittenIsAFailure) {
    FakeServer server(HOST, 0, FakeServer::answer(fixed_reply()));
    auto r = run_process({"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full", ntpcheck_path(), HOST,
                          "-p", std::to_string(server.port()), "-w", ANSWER_WAIT});
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ntpcheck: cannot write the report: No space left on device\n");
}

// A host given by name is looked up (in a network of its own, where
// "localhost" comes from the hosts file) and named as given.
TEST(Summary, HostByNameIsNamedAsGiven) {
    struct Runs {
        ProcessResult summary, verbose;
        std::uint16_t port;
    };
    auto r = in_isolated_network([] {
        FakeServer server("127.0.0.1", 0, FakeServer::answer(fixed_reply()));
        std::string port = std::to_string(server.port());
        return Runs{ntpcheck({"localhost", "-p", port, "-w", ANSWER_WAIT}),
                    ntpcheck({"-v", "localhost", "-p", port, "-w", ANSWER_WAIT}), server.port()};
    });
    if (!r)
        GTEST_SKIP() << r.why_not;
    {
        SCOPED_TRACE(r->summary);
        EXPECT_EQ(r->summary.status, 0);
        EXPECT_EQ(r->summary.out.substr(0, 32), "NTP:\t01.01.2024 00:00:00.007812\n");
    }
    SCOPED_TRACE(r->verbose);
    EXPECT_EQ(r->verbose.status, 0);
    EXPECT_EQ(r->verbose.out.substr(0, r->verbose.out.find('\n') + 1),
              "NTP-сервер: localhost:" + std::to_string(r->port) + "\n");
}

}  // namespace
