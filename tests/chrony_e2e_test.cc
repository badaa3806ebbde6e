// The built executable against real chronyd servers on loopback, each test
// inside a network namespace of its own, where the servers take port 123.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "checks.h"
#include "chrony.h"
#include "fake_server.h"
#include "process.h"

namespace {

const char* const TIME = R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{6})";

TEST(Chrony, SummaryAndDetailedReportOfStratum1Server) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    const TestDeadline deadline;
    auto ran = in_isolated_network([&] {
        ChronyServer gps("127.0.0.3", 123);
        LogsOnFailure logs({{"chronyd", [&] { return gps.log(); }}});
        EXPECT_TRUE(gps.wait_for_stratum(1, deadline.left())) << "chronyd did not reach stratum 1";

        auto r = ntpcheck({"127.0.0.3", "-w", ANSWER_WAIT});
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(r.out, m,
                                     std::regex(std::string("NTP:\t") + TIME + "\nLocal:\t" + TIME +
                                                "\nСмещение относительно хоста: (\\S+)\n")));

        auto v = ntpcheck({"-v", "127.0.0.3", "-w", ANSWER_WAIT});
        SCOPED_TRACE(v);
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(
            v.out.substr(0, v.out.find("\n\n") + 2),
            "NTP-сервер: 127.0.0.3:123\nStratum: 1\nЭталон: GPS (Global Position System)\n\n");
        EXPECT_NE(v.out.find("\nВерсия протокола: 3\n"), std::string::npos);
        // The server's clock is ours, to within the error it gives for it
        // (its root distance): each offset is that near 0, and half the
        // round trip, which lies within the run.
        double distance = root_distance_in(v.out);
        EXPECT_LE(std::fabs(offset_after(r.out, SUMMARY_OFFSET)), r.seconds / 2 + distance + 1e-6);
        EXPECT_LE(std::fabs(offset_after(v.out, DETAILED_OFFSET)),
                  round_trip_in(v.out) / 2 + distance + 2e-6);
        return true;
    });
    if (!ran)
        GTEST_SKIP() << ran.why_not;
}

TEST(Chrony, ChainOfThreeServers) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    const TestDeadline deadline;
    struct Runs {
        ProcessResult walk;
        std::vector<ProcessResult> detailed;  // of 127.0.0.5, .4 and .3, after the walk
    };
    auto runs = in_isolated_network([&] {
        ChronyChain chain(123);
        LogsOnFailure logs({{"the chain's chronyd", [&] { return chain.log(); }}});
        // Half of what is left, so that a chain that never comes into step
        // leaves the time to say so with its logs.
        if (!chain.wait_until_in_step(deadline.left() / 2)) {
            ADD_FAILURE() << "the chain did not come into step";
            return Runs{};
        }
        Runs all{ntpcheck({"-r", "127.0.0.5", "-w", ANSWER_WAIT}), {}};
        for (const char* server : {"127.0.0.5", "127.0.0.4", "127.0.0.3"})
            all.detailed.push_back(ntpcheck({"-v", server, "-w", ANSWER_WAIT}));
        return all;
    });
    if (!runs)
        GTEST_SKIP() << runs.why_not;
    ASSERT_EQ(runs->detailed.size(), 3u);
    const ProcessResult& r = runs->walk;
    SCOPED_TRACE(r);
    ASSERT_EQ(r.status, 0);
    const std::string row = R"( \| (\S+) *\| -?\d+)";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.out, m,
        std::regex(chain_header_pattern() +
                   "127\\.0\\.0\\.5       \\|    3    \\| 127\\.0\\.0\\.4      " + row +
                   "\n"
                   "127\\.0\\.0\\.4       \\|    2    \\| 127\\.0\\.0\\.3      " +
                   row +
                   "\n"
                   "127\\.0\\.0\\.3       \\|    1    \\| GPS            " +
                   row +
                   "\n"
                   "GPS             \\|    0    \\| Global Position System\n")));
    // Each server's clock is ours to within the error it gives for it (its
    // root distance, which its detailed report shows), and each offset
    // within that and half the round trip, which lies within the run.
    for (std::size_t i = 1; i <= 3; ++i) {
        const ProcessResult& detailed = runs->detailed[i - 1];
        SCOPED_TRACE(detailed);
        ASSERT_EQ(detailed.status, 0);
        EXPECT_LE(std::fabs(std::stod(m[i])), r.seconds / 2 + root_distance_in(detailed.out) + 1e-6)
            << m[i];
    }
}

// A chronyd without a source ends the walk after its row. Unsynchronised,
// it names no reference (stratum 0, 0.0.0.0), and its summary says that it
// is not synchronised; serving its own clock ("local stratum 10", or 1),
// it names its local clock, 127.127.1.1, which closes the table, and which
// the detailed report names with its description, and its summary is that
// of a synchronised server. Nothing is sent to either address.
TEST(Chrony, WalkEndsAtAServerWithoutASource) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    const struct {
        const char* name;
        std::function<std::unique_ptr<ChronyServer>(std::uint16_t)> start;
        int stratum;
        std::string listener;     // where nothing must arrive, if one can bind there
        std::string lines;        // after the header, as a regular expression
        std::string summary_end;  // after the summary's offset line
    } cases[] = {
        {"unsynchronised",
         [](std::uint16_t port) {
             return std::make_unique<ChronyServer>("127.0.0.6", port,
                                                   ChronyServer::Unsynchronised{});
         },
         0, "",
         "127\\.0\\.0\\.6       \\|    0    \\| 0\\.0\\.0\\.0         \\| \\S+ *\\| -?\\d+\n"
         "127\\.0\\.0\\.6 - Сервер не синхронизирован \\(stratum 0\\)\\.\n",
         "127.0.0.6 - Сервер не синхронизирован (stratum 0).\n"},
        {"local clock",
         [](std::uint16_t port) {
             return std::make_unique<ChronyServer>("127.0.0.6", port, ChronyServer::LocalClock{10});
         },
         10, "127.127.1.1",
         "127\\.0\\.0\\.6       \\|   10    \\| 127\\.127\\.1\\.1     \\| \\S+ *\\| -?\\d+\n"
         "127\\.127\\.1\\.1     \\|    0    \\| некалиброванные локальные часы\n",
         ""},
        {"local clock at stratum 1",
         [](std::uint16_t port) {
             return std::make_unique<ChronyServer>("127.0.0.6", port, ChronyServer::LocalClock{1});
         },
         1, "127.127.1.1",
         "127\\.0\\.0\\.6       \\|    1    \\| 127\\.127\\.1\\.1     \\| \\S+ *\\| -?\\d+\n"
         "127\\.127\\.1\\.1     \\|    0    \\| некалиброванные локальные часы\n",
         ""},
    };
    const TestDeadline deadline;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = in_isolated_network([&] {
            auto server = c.start(123);
            LogsOnFailure logs({{"chronyd", [&] { return server->log(); }}});
            std::unique_ptr<FakeServer> listener;
            if (!c.listener.empty())
                listener = std::make_unique<FakeServer>(c.listener, 123, FakeServer::silent());
            EXPECT_TRUE(server->wait_for_stratum(c.stratum, deadline.left()))
                << "chronyd did not answer";

            {
                auto walk = ntpcheck({"-r", "127.0.0.6", "-w", ANSWER_WAIT});
                SCOPED_TRACE(walk);
                EXPECT_EQ(walk.status, 0);
                EXPECT_TRUE(
                    std::regex_match(walk.out, std::regex(chain_header_pattern() + c.lines)));
            }
            {
                auto summary = ntpcheck({"127.0.0.6", "-w", ANSWER_WAIT});
                SCOPED_TRACE(summary);
                EXPECT_EQ(summary.status, 0);
                std::string offset_line =
                    SUMMARY_OFFSET + line_value(summary.out, SUMMARY_OFFSET) + "\n";
                std::size_t at = summary.out.find(offset_line);
                EXPECT_NE(at, std::string::npos);
                if (at != std::string::npos) {
                    EXPECT_EQ(summary.out.substr(at + offset_line.size()), c.summary_end);
                }
            }
            if (c.stratum == 1) {
                auto detailed = ntpcheck({"-v", "127.0.0.6", "-w", ANSWER_WAIT});
                SCOPED_TRACE(detailed);
                EXPECT_EQ(detailed.status, 0);
                EXPECT_EQ(detailed.out.substr(0, detailed.out.find("\n\n") + 2),
                          "NTP-сервер: 127.0.0.6:123\nStratum: 1\nЭталон: 127.127.1.1 "
                          "(некалиброванные локальные часы)\n\n");
            }
            if (listener) {
                EXPECT_EQ(listener->all_requests(deadline.left()), 0);
            }
            return true;
        });
        if (!ran)
            GTEST_SKIP() << ran.why_not;
    }
}

}  // namespace
