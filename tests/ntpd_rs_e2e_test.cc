// The built executable against ntpd-rs, Debian 13's NTP server in Rust, as
// a link of a chain: chronyd (stratum 1, GPS) -> ntpd-rs (stratum 2). Its
// summary, its detailed report and the walk from it, each against what
// ntpd-rs answers, read off the wire in the same run. Inside a network
// namespace of the test's own, ntpd-rs without the right to set the clock.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "checks.h"
#include "chrony.h"
#include "ntpd_rs.h"
#include "peers.h"
#include "process.h"

namespace {

TEST(RealPeers, NtpdRsBesideChronyd) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    if (!NtpdRsServer::missing().empty())
        GTEST_SKIP() << NtpdRsServer::missing();
    const TestDeadline deadline;
    auto skip = in_isolated_network(
        [&]() -> std::string {
            ChronyServer gps("127.0.0.1", 123);
            NtpdRsServer rs("127.0.0.8", "127.0.0.1");
            LogsOnFailure logs(
                {{"chronyd", [&] { return gps.log(); }}, {"ntpd-rs", [&] { return rs.log(); }}});
            NTPPacket seen;
            bool synchronised = query_until(
                "127.0.0.8", 123,
                [&](const NTPPacket& reply) {
                    seen = reply;
                    return reply.stratum == 2 && reply.ref_id == "127.0.0.1";
                },
                deadline.left());
            EXPECT_TRUE(synchronised)
                << "ntpd-rs answered stratum " << seen.stratum << ", " << seen.ref_id;
            if (!synchronised)
                return "";

            const std::string time = R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{6})";
            {
                auto summary = ntpcheck({"127.0.0.8", "-w", ANSWER_WAIT});
                SCOPED_TRACE(summary);
                EXPECT_EQ(summary.status, 0);
                EXPECT_TRUE(std::regex_match(summary.out,
                                             std::regex("NTP:\t" + time + "\nLocal:\t" + time +
                                                        "\nСмещение относительно хоста: \\S+\n")));
            }

            // Each field of the reply, as ntpd-rs sent it a moment before.
            auto detailed = ntpcheck({"-v", "127.0.0.8", "-w", ANSWER_WAIT});
            {
                SCOPED_TRACE(detailed);
                EXPECT_EQ(detailed.status, 0);
                EXPECT_TRUE(std::regex_match(
                    detailed.out,
                    std::regex(
                        "NTP-сервер: 127\\.0\\.0\\.8:123\nStratum: 2\nЭталон: 127\\.0\\.0\\.1\n\n"
                        "(.*\n){6}Точность: " +
                        std::to_string(seen.precision) +
                        "\nКорневая задержка: \\S+\nКорневая дисперсия: \\S+\n"
                        "Версия протокола: " +
                        std::to_string(seen.version_number) +
                        "\nИндикатор високосной секунды: Нет предупреждений\n\n")));
            }

            auto chain = ntpcheck({"-r", "127.0.0.8", "-w", ANSWER_WAIT});
            SCOPED_TRACE(chain);
            EXPECT_EQ(chain.status, 0);
            const std::string after_reference = R"( +\| \S+ *\| -?\d+)";
            EXPECT_TRUE(std::regex_match(
                chain.out,
                std::regex(chain_header_pattern() +
                           "127\\.0\\.0\\.8       \\|    2    \\| 127\\.0\\.0\\.1" +
                           after_reference + "\n127\\.0\\.0\\.1       \\|    1    \\| GPS" +
                           after_reference +
                           "\nGPS             \\|    0    \\| Global Position System\n")));

            // It kept serving with its clock calls made no-ops, and could
            // not have set this machine's clock.
            EXPECT_TRUE(rs.daemon().running()) << rs.log();
            EXPECT_FALSE(rs.daemon().may_set_clock());
            EXPECT_TRUE(rs.daemon().has_loaded(noclock_library()));
            EXPECT_EQ(rs.whole_log().find("ERROR"), std::string::npos) << rs.log();
            return "";
        },
        {"127.0.0.8"});
    if (!skip)
        GTEST_SKIP() << skip.why_not;
    if (!skip->empty())
        GTEST_SKIP() << *skip;
}

}  // namespace
