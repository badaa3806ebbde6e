// The built executable against a real chronyd on loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "chrony.h"
#include "process.h"

namespace {

TEST(Chrony, SummaryAgainstStratum1ServerOfOurOwnClock) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    ChronyServer gps("127.0.0.3", ChronyServer::free_port());
    ASSERT_TRUE(gps.wait_for_stratum(1, 30)) << "chronyd did not reach stratum 1";

    auto r = ntpcheck({"127.0.0.3", "-p", std::to_string(gps.port())});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.out, m,
        std::regex("NTP:\t\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6}\n"
                   "Local:\t\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{6}\n"
                   "Смещение относительно хоста: (\\S+)\n")))
        << r.out;
    EXPECT_LT(std::abs(std::stod(m[1])), 0.005) << m[1];
}

}  // namespace
