// The command line through the built executable: where the help and a
// usage error go, and with which status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help_text.h"
#include "process.h"

namespace {

TEST(CommandLineE2E, HelpGoesToStandardOutput) {
    auto r = ntpcheck({"-h"});
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, HELP);
}

TEST(CommandLineE2E, UsageErrorGoesToStandardErrorWithStatus2) {
    auto r = ntpcheck({"-r", "--port=12abc", "127.0.0.1"});
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");  // not even the chain header
    EXPECT_EQ(r.err, USAGE + "ntpcheck: error: argument -p/--port: invalid int value: '12abc'\n");
}

}  // namespace
