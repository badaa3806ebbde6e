// The built executable against real servers of three implementations, in
// the states that crafted replies only imitate: a chain chronyd (stratum
// 1, GPS) -> ntpsec (stratum 2) -> openntpd (stratum 3, which under a
// clock it cannot steer says it is not synchronised, so the walk ends at
// it); ntpsec before it synchronises (INIT), rate-limiting a client (RATE)
// and in orphan mode; openntpd unsynchronised, which its summary says. All
// of it inside a network namespace of the test's own, every daemon without
// the right to set the clock.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "checks.h"
#include "chrony.h"
#include "core/exchange.h"
#include "core/verdict.h"
#include "fake_server.h"
#include "peers.h"
#include "process.h"

namespace {

// The namespace's servers: chronyd on 127.0.0.1, ntpsec on 127.0.0.4
// (synchronised to it), 127.0.0.6 (kiss-o'-death, no reachable upstream)
// and 192.0.2.20 (orphan, off loopback), openntpd on 127.0.0.5
// (synchronised to 127.0.0.4) and 127.0.0.7 (no reachable upstream).
const std::vector<std::string> ADDRESSES{"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7",
                                         "192.0.2.20"};

// ntpsec sends its queries from the address the route names, and must
// send them from the one it listens on; a client on ntpsec's own address
// is never rate-limited, so ours comes from another.
const std::vector<std::vector<std::string>> ROUTES{
    {"ip", "route", "replace", "local", "127.0.0.1", "dev", "lo", "table", "local", "proto",
     "kernel", "scope", "host", "src", "127.0.0.4"},
    {"ip", "route", "replace", "local", "127.0.0.6", "dev", "lo", "table", "local", "proto",
     "kernel", "scope", "host", "src", "127.0.0.2"},
};

// The rest of a row after its server, and after its reference.
const std::string ROW = R"( +\| +\d+ +\| \S+ +\| \S+ *\| -?\d+)";
const std::string AFTER_REFERENCE = R"( +\| \S+ *\| -?\d+)";

struct Expected {
    const char* name;
    std::vector<std::string> args;
    std::string output;  // a regular expression of the whole output
};

void expect_outputs(const std::vector<Expected>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ntpcheck(c.args);
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.output)));
    }
}

bool stratum_is(const NTPPacket& reply, int stratum) {
    return reply.stratum == stratum;
}

TEST(RealPeers, NtpsecAndOpenntpdBesideChronyd) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    if (!NtpsecServer::missing().empty())
        GTEST_SKIP() << NtpsecServer::missing();
    if (!OpenntpdServer::missing().empty())
        GTEST_SKIP() << OpenntpdServer::missing();
    const TestDeadline deadline;
    // Empty, or why the daemons could not be run here.
    auto skip = in_isolated_network(
        [&]() -> std::string {
            for (const auto& route : ROUTES) {
                ProcessResult set = run_process(route);
                if (set.status != 0) {
                    std::ostringstream why;
                    why << "cannot set the routes the daemons need: " << set;
                    return why.str();
                }
            }
            const std::string header = chain_header_pattern();
            const std::string time = R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{6})";
            const std::string summary =
                "NTP:\t" + time + "\nLocal:\t" + time + "\nСмещение относительно хоста: \\S+\n";

            NtpsecServer kisses(
                {.address = "127.0.0.6", .upstream = "127.0.0.9", .kod_limited = true});
            NtpsecServer orphan({.address = "192.0.2.20", .orphan = true});
            OpenntpdServer lost("127.0.0.7", "127.0.0.9");
            LogsOnFailure logs({{"ntpsec with kod limited", [&] { return kisses.log(); }},
                                {"ntpsec in orphan mode", [&] { return orphan.log(); }},
                                {"openntpd without a source", [&] { return lost.log(); }}});
            // Until the chain's chronyd takes 127.0.0.1, whatever asks it is
            // counted: nothing should.
            auto own_host =
                std::make_unique<FakeServer>("127.0.0.1", 123, FakeServer::answer(NtpReply{}));

            bool lost_answers = query_until(
                "127.0.0.7", 123, [](auto&) { return true; }, deadline.left());
            EXPECT_TRUE(lost_answers) << "openntpd did not answer";
            if (!lost_answers)
                return "";
            EXPECT_TRUE(query_until(
                "127.0.0.6", 123, [](auto& r) { return kiss_code(r) == "INIT"; }, deadline.left()));
            EXPECT_TRUE(query_until(
                "192.0.2.20", 123, [](auto& r) { return stratum_is(r, 10); }, deadline.left()));
            expect_outputs({
                {"openntpd unsynchronised",
                 {"127.0.0.7", "-w", ANSWER_WAIT},
                 summary + "127\\.0\\.0\\.7 - Сервер не синхронизирован \\(stratum 0\\)\\.\n"},
                {"openntpd unsynchronised, walked",
                 {"-r", "127.0.0.7", "-w", ANSWER_WAIT},
                 header + "127\\.0\\.0\\.7" + ROW +
                     "\n127\\.0\\.0\\.7 - Сервер не синхронизирован \\(stratum 0\\)\\.\n"},
                {"ntpsec before it synchronises",
                 {"127.0.0.6", "-w", ANSWER_WAIT},
                 "127\\.0\\.0\\.6 - Код KoD: INIT\\.\n"},
                {"ntpsec before it synchronises, walked",
                 {"-r", "127.0.0.6", "-w", ANSWER_WAIT},
                 header + "127\\.0\\.0\\.6" + ROW + "\n127\\.0\\.0\\.6 - Код KoD: INIT\\.\n"},
                {"ntpsec in orphan mode",
                 {"-r", "192.0.2.20", "-w", ANSWER_WAIT},
                 header + "192\\.0\\.2\\.20      \\|   10    \\| 127\\.0\\.0\\.1" +
                     AFTER_REFERENCE +
                     "\n192\\.0\\.2\\.20 - Эталон 127\\.0\\.0\\.1 не запрашивается: адрес "
                     "обратной петли сервера\\.\n"},
            });
            EXPECT_EQ(own_host->all_requests(deadline.left()), 0);
            own_host.reset();

            // Requests in quick succession from one address: once ntpsec
            // limits it, the program gets the RATE kiss (between kisses, ntpsec
            // answers as before or drops the request).
            ProcessResult rate;
            while (rate.out.find("RATE") == std::string::npos && deadline.left() > 0)
                rate = ntpcheck({"127.0.0.6", "-w", "1"});
            {
                SCOPED_TRACE(rate);
                EXPECT_EQ(rate.status, 0);
                EXPECT_EQ(rate.out, "127.0.0.6 - Код KoD: RATE.\n");
            }

            ChronyServer gps("127.0.0.1", 123);
            NtpsecServer second({.address = "127.0.0.4", .upstream = "127.0.0.1"});
            LogsOnFailure chain_logs({{"chronyd", [&] { return gps.log(); }},
                                      {"ntpsec at stratum 2", [&] { return second.log(); }}});

            EXPECT_TRUE(query_until(
                "127.0.0.4", 123, [](auto& r) { return stratum_is(r, 2); }, deadline.left()));
            // openntpd asks its server from the start, and gives up on it if
            // the first answer is a refusal: start it once ntpsec answers.
            OpenntpdServer third("127.0.0.5", "127.0.0.4");
            LogsOnFailure third_log({{"openntpd at stratum 3", [&] { return third.log(); }}});
            EXPECT_TRUE(query_until(
                "127.0.0.5", 123, [](auto& r) { return stratum_is(r, 3); }, deadline.left()));
            expect_outputs({
                // openntpd, whose clock calls do nothing here, never calls
                // its clock synced: it names its upstream at stratum 3 with
                // leap indicator 3, and the walk ends at it.
                {"the chain from openntpd",
                 {"-r", "127.0.0.5", "-w", ANSWER_WAIT},
                 header + "127\\.0\\.0\\.5       \\|    3    \\| 127\\.0\\.0\\.4" +
                     AFTER_REFERENCE +
                     "\n127\\.0\\.0\\.5 - Сервер не синхронизирован \\(stratum 3\\)\\.\n"},
                {"the chain from ntpsec",
                 {"-r", "127.0.0.4", "-w", ANSWER_WAIT},
                 header + "127\\.0\\.0\\.4       \\|    2    \\| 127\\.0\\.0\\.1" +
                     AFTER_REFERENCE + "\n127\\.0\\.0\\.1       \\|    1    \\| GPS" +
                     AFTER_REFERENCE +
                     "\nGPS             \\|    0    \\| Global Position System\n"},
                {"ntpsec in detail",
                 {"-v", "127.0.0.4", "-w", ANSWER_WAIT},
                 "NTP-сервер: 127\\.0\\.0\\.4:123\nStratum: 2\nЭталон: 127\\.0\\.0\\.1\n\n"
                 "(.*\n){10}Индикатор високосной секунды: Нет предупреждений\n\n"},
            });

            // None of them could have set this machine's clock.
            for (const Daemon* daemon : {&gps.daemon(), &second.daemon(), &kisses.daemon(),
                                         &orphan.daemon(), &lost.daemon(), &third.daemon()}) {
                EXPECT_TRUE(daemon->running()) << daemon->pid();
                EXPECT_FALSE(daemon->may_set_clock()) << daemon->pid();
            }
            EXPECT_TRUE(lost.daemon().has_loaded(noclock_library()));
            EXPECT_TRUE(third.daemon().has_loaded(noclock_library()));
            return "";
        },
        ADDRESSES);
    if (!skip)
        GTEST_SKIP() << skip.why_not;
    if (!skip->empty())
        GTEST_SKIP() << *skip;
}

}  // namespace
