// The built executable past 2036, in NTP era 1: a client whose clock is
// there (under faketime, which moves the clock a process reads but not the
// kernel's packet time stamps), and a server whose clock is there. Each
// time stamp of a reply is read in the era nearest the request's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <string>

#include "checks.h"
#include "core/exchange.h"
#include "fake_server.h"
#include "process.h"

namespace {

const std::string HOST = "127.0.0.2";

TEST(Era1, ClientPast2036) {
    if (std::string why = faketime_missing(); !why.empty())
        GTEST_SKIP() << why;
    const struct {
        const char* start;  // the clock the process starts with, UTC
        double unix_time;   // the same as a Unix time value
        const char* date;   // its time text, to the ten seconds
    } cases[] = {
        {"2037-06-01 12:00:00", 2127470400.0, "01.06.2037 12:00:0"},
        {"2100-01-01 00:00:00", 4102444800.0, "01.01.2100 00:00:0"},
        // Past 2104 a seconds word with its top bit set is era 1 again: the
        // era nearest our own clock.
        {"2110-01-01 00:00:00", 4417977600.0, "01.01.2110 00:00:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        // A stratum-1 server on the client's clock there, from when it is
        // made, as the client's is from when it starts.
        double made = wall_clock();
        FakeServer server(HOST, 0, FakeServer::on_our_clock({}, c.unix_time - made));
        std::string port = std::to_string(server.port());
        auto under_faketime = [&](std::vector<std::string> args) {
            std::vector<std::string> argv{FAKETIME,        "-f", std::string("@") + c.start,
                                          ntpcheck_path(), "-w", ANSWER_WAIT};
            argv.insert(argv.end(), args.begin(), args.end());
            return run_process(argv);
        };
        const std::string time = std::string(c.date) + R"(\d\.\d{6})";

        {
            auto r = under_faketime({HOST, "-p", port});
            double elapsed = wall_clock() - made;
            SCOPED_TRACE(r);
            ASSERT_EQ(r.status, 0);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(r.out, m,
                                         std::regex("NTP:\t" + time + "\nLocal:\t" + time +
                                                    "\nСмещение относительно хоста: (\\S+)\n")));
            // The server's clock is ahead of the client's by the time from
            // the server's making to the client's start, and the offset is
            // that to within half the round trip: all within the time since
            // the server was made.
            double offset = offset_after(r.out, SUMMARY_OFFSET);
            EXPECT_GE(offset, -elapsed / 2 - 1e-6);
            EXPECT_LE(offset, elapsed * 3 / 2 + 1e-6);
        }
        {
            auto r = under_faketime({"-v", HOST, "-p", port});
            SCOPED_TRACE(r);
            ASSERT_EQ(r.status, 0);
            for (const std::string& label :
                 {DETAILED_REQUEST, std::string("Время NTP получения запроса:       "),
                  std::string("Время NTP отправки ответа:         "), DETAILED_ARRIVAL})
                EXPECT_TRUE(std::regex_match(line_value(r.out, label), std::regex(time))) << label;
        }
        auto r = under_faketime({"-r", HOST, "-p", port});
        SCOPED_TRACE(r);
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(std::regex_match(
            r.out,
            std::regex(chain_header_pattern() +
                       "127\\.0\\.0\\.2       \\|    1    \\| GPS             \\| \\S+ *\\| -20\n"
                       "GPS             \\|    0    \\| Global Position System\n")));
    }
}

TEST(Era1, ServerPast2036IsShownThereWithItsTrueOffset) {
    NtpReply reply;
    // 2036-03-01 00:00:00 UTC: Unix time 2087942400, the era-1 word 1963904.
    reply.receive = reply.transmit = {1963904, 0};
    FakeServer server(HOST, 0, FakeServer::answer(reply));
    double before = wall_clock();
    auto r = ntpcheck({HOST, "-p", std::to_string(server.port()), "-w", ANSWER_WAIT});
    double after = wall_clock();
    SCOPED_TRACE(r);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(line_value(r.out, "NTP:\t"), "01.03.2036 00:00:00.000000");
    double offset = offset_after(r.out, SUMMARY_OFFSET);
    EXPECT_LE(offset, 2087942400.0 - before);
    EXPECT_GE(offset, 2087942400.0 - after);
}

}  // namespace

namespace {

// A 32-bit build (scripts/test makes one with -m32 where the compiler can)
// keeps working past 2038: built with a 64-bit time_t, it reads its own
// clock in 2040 and 2100 (moved by libclockshift.so, which scripts/test
// builds beside it, since faketime does not reach its 64-bit time calls),
// and shows a server's clock there. It runs directly where the kernel runs
// 32-bit programs, else under qemu's user-mode emulation.
TEST(Era1, ThirtyTwoBitBuildShowsDatesPast2038) {
    // Empty in a build without a 32-bit program.
    const std::string exe32 = NTPCHECK_EXE32;  // NOLINT(readability-redundant-string-init)
    if (exe32.empty())
        GTEST_SKIP() << "no 32-bit build was made (scripts/test makes one)";
    const std::string shift_library = exe32.substr(0, exe32.rfind('/') + 1) + "libclockshift.so";
    const bool emulated = run_process({exe32, "-h"}).out.rfind("usage: ", 0) != 0;
    const struct {
        double unix_time;  // the clock of the program, or of the server
        const char* date;  // its time text, to the ten seconds
    } cases[] = {
        {2222164800.0, "01.06.2040 12:00:0"},  // 2040-06-01 12:00:00 UTC
        {4102444800.0, "01.01.2100 00:00:0"},  // 2100-01-01 00:00:00 UTC
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        const std::string time = std::string(c.date) + R"(\d\.\d{6})";
        auto run = [&](const std::vector<std::string>& variables, const FakeServer& server) {
            std::vector<std::string> argv{exe32, HOST,       "-p", std::to_string(server.port()),
                                          "-w",  ANSWER_WAIT};
            std::vector<std::string> env{"TZ=UTC"};
            for (const std::string& variable : variables) {
                if (emulated)
                    argv.insert(argv.begin(), {"-E", variable});
                else
                    env.push_back(variable);
            }
            if (emulated)
                argv.insert(argv.begin(), "qemu-i386-static");
            return run_process(argv, env);
        };

        // The program's clock there, a server on the same clock.
        auto shift = static_cast<long long>(std::ceil(c.unix_time - wall_clock()));
        FakeServer shifted(HOST, 0, FakeServer::on_our_clock({}, static_cast<double>(shift)));
        auto r =
            run({"LD_PRELOAD=" + shift_library, "NTPCHECK_CLOCK_SHIFT=" + std::to_string(shift)},
                shifted);
        {
            SCOPED_TRACE(r);
            ASSERT_EQ(r.status, 0);
            EXPECT_TRUE(
                std::regex_match(r.out, std::regex("NTP:\t" + time + "\nLocal:\t" + time +
                                                   "\nСмещение относительно хоста: \\S+\n")));
        }

        // A server's clock there, read in the era nearest the program's
        // clock, which is there as well.
        NtpReply reply;
        auto seconds = static_cast<std::uint32_t>(static_cast<long long>(c.unix_time) +
                                                  2208988800LL - 4294967296LL);
        reply.receive = reply.transmit = {seconds, 0};
        FakeServer ahead(HOST, 0, FakeServer::answer(reply));
        r = run({"LD_PRELOAD=" + shift_library, "NTPCHECK_CLOCK_SHIFT=" + std::to_string(shift)},
                ahead);
        SCOPED_TRACE(r);
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(std::regex_match(line_value(r.out, "NTP:\t"), std::regex(time)));
    }
}

}  // namespace
