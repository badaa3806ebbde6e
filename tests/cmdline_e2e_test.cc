// The command line through the built executable: where the help and a
// usage error go, and with which status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace {

TEST(CommandLineE2E, HelpGoesToStandardOutput) {
    auto r = ntpcheck({"-h"});
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
              "\n"
              "NTP check\n"
              "\n"
              "positional arguments:\n"
              "  host                  IP адрес NTP сервера\n"
              "\n"
              "options:\n"
              "  -h, --help            показать эту справку и выйти\n"
              "  -p PORT, --port PORT  Номер порта\n"
              "  -w WAIT, --wait WAIT  Время ожидания ответа в секундах\n"
              "  -v, --verbose         Вывести подробную информацию\n"
              "  -r, --recursive       Проверка по цепочке всех эталонных серверов, вплоть до "
              "Stratum 1\n");
}

TEST(CommandLineE2E, UsageErrorGoesToStandardErrorWithStatus2) {
    auto r = ntpcheck({"-r", "--port=12abc", "127.0.0.1"});
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");  // not even the chain header
    EXPECT_EQ(r.err,
              "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host\n"
              "ntpcheck: error: argument -p/--port: invalid int value: '12abc'\n");
}

}  // namespace
