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
        EXPECT_TRUE(gps.wait_for_stratum(1, deadline.seconds_for(30)))
            << "chronyd did not reach stratum 1";

        auto r = ntpcheck({"127.0.0.3"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(r.out, m,
                                     std::regex(std::string("NTP:\t") + TIME + "\nLocal:\t" + TIME +
                                                "\nСмещение относительно хоста: (\\S+)\n")))
            << r.out;
        // The server's clock is ours.
        EXPECT_LT(std::fabs(offset_after(r.out, SUMMARY_OFFSET)), 0.005) << r.out;

        r = ntpcheck({"-v", "127.0.0.3"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(
            r.out.substr(0, r.out.find("\n\n") + 2),
            "NTP-сервер: 127.0.0.3:123\nStratum: 1\nЭталон: GPS (Global Position System)\n\n");
        EXPECT_NE(r.out.find("\nВерсия протокола: 3\n"), std::string::npos) << r.out;
        return true;
    });
    if (!ran)
        GTEST_SKIP() << ran.why_not;
}

TEST(Chrony, ChainOfThreeServers) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    const TestDeadline deadline;
    auto r = in_isolated_network([&] {
        ChronyChain chain(123);
        LogsOnFailure logs({{"the chain's chronyd", [&] { return chain.log(); }}});
        EXPECT_TRUE(chain.wait_until_in_step(deadline.seconds_for(30)));
        return ntpcheck({"-r", "127.0.0.5"});
    });
    if (!r)
        GTEST_SKIP() << r.why_not;
    ASSERT_EQ(r->status, 0) << r->err;
    const std::string row = R"( \| (\S+) *\| -?\d+)";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r->out, m,
        std::regex(chain_header_pattern() +
                   "127\\.0\\.0\\.5       \\|    3    \\| 127\\.0\\.0\\.4      " + row +
                   "\n"
                   "127\\.0\\.0\\.4       \\|    2    \\| 127\\.0\\.0\\.3      " +
                   row +
                   "\n"
                   "127\\.0\\.0\\.3       \\|    1    \\| GPS            " +
                   row +
                   "\n"
                   "GPS             \\|    0    \\| Global Position System\n")))
        << r->out;
    for (std::size_t i = 1; i <= 3; ++i)
        EXPECT_LT(std::fabs(std::stod(m[i])), 0.005) << m[i];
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
            EXPECT_TRUE(server->wait_for_stratum(c.stratum, deadline.seconds_for(30)))
                << "chronyd did not answer";

            auto r = ntpcheck({"-r", "127.0.0.6", "-w", "1"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(std::regex_match(r.out, std::regex(chain_header_pattern() + c.lines)))
                << r.out;
            r = ntpcheck({"127.0.0.6", "-w", "1"});
            EXPECT_EQ(r.status, 0) << r.err;
            std::string offset_line = SUMMARY_OFFSET + line_value(r.out, SUMMARY_OFFSET) + "\n";
            EXPECT_EQ(r.out.substr(r.out.find(offset_line) + offset_line.size()), c.summary_end)
                << r.out;
            if (c.stratum == 1) {
                r = ntpcheck({"-v", "127.0.0.6"});
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out.substr(0, r.out.find("\n\n") + 2),
                          "NTP-сервер: 127.0.0.6:123\nStratum: 1\nЭталон: 127.127.1.1 "
                          "(некалиброванные локальные часы)\n\n");
            }
            if (listener) {
                EXPECT_EQ(listener->requests(), 0);
            }
            return true;
        });
        if (!ran)
            GTEST_SKIP() << ran.why_not;
    }
}

}  // namespace
