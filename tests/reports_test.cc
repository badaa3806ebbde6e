// Every line the run prints, in-process: each report written to a memory
// stream and compared byte for byte, from records made here.
#include "ntpcheck/reports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "captured.h"
#include "chain_header.h"
#include "stop_reasons.h"

namespace {

// What the reports are shown of a reply that carries time: its offset.
Verdict offset_of(double offset) {
    // Only the offset is filled in; the other measured values keep their defaults, so this verdict
    // suits a report that takes nothing but the offset from it, as the chain rows below do. The
    // return turns the Synchronised into a Verdict.
    Synchronised synchronised;
    synchronised.measured.offset = offset;
    return synchronised;
}

// A server unsynchronised by its own stratum, or by its root distance.
Unsynchronised by_stratum(int stratum) {
    Unsynchronised server;
    server.measured.stratum = stratum;
    // This flag decides the wording of the line: with it the report gives the stratum, as in
    // "(stratum 16)", without it the root distance.
    server.unsynchronised_stratum = true;
    return server;
}
Unsynchronised by_root_distance(int stratum, double distance) {
    // unsynchronised_stratum is left at its default, which is what makes the report give the
    // distance: by_root_distance(2, 17.0005) is printed with 17.0005 and without its stratum 2.
    Unsynchronised server;
    server.measured.stratum = stratum;
    server.measured.root_distance = distance;
    return server;
}

class Reports : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected texts are in UTC. setenv changes the environment alone; tzset makes the C
        // library read TZ again, which not every conversion to local time is bound to do by
        // itself.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// 2024-01-01 00:00:00 UTC.
constexpr double T2024 = 1704067200.0;

// A reply of stratum 2 whose four times all differ from our two readings,
// so that a line printed from the wrong one shows.
NTPPacket stratum_2() {
    NTPPacket reply;
    reply.leap_indicator = 0;
    reply.leap_description = "Нет предупреждений";
    reply.version_number = 4;
    reply.mode = 4;
    reply.stratum = 2;
    reply.precision = -20;
    reply.root_delay = 1.5;
    // One step of NTP's 16.16 fixed-point seconds. It is a power of two, so the double is exact
    // and prints as 1.52587890625e-05.
    reply.root_dispersion = 1.0 / 65536;
    reply.ref_id = "127.0.0.3";
    // A minute before midnight, so the day, the month and the year shown must all be the previous
    // ones: 31.12.2023.
    reply.reference = T2024 - 60;    // 23:59:00
    reply.originate = T2024 - 3600;  // our random bits, decoded: never shown
    reply.receive = T2024 + 0.125;   // 00:00:00.125
    reply.transmit = T2024 + 0.25;   // 00:00:00.25
    return reply;
}
// Together with the reply's receive and transmit times these two give the offset expected
// throughout: ((0.125 - 0.0625) + (0.25 - 0.5)) / 2 = -0.09375. All four fractions are sums of
// powers of two, so the doubles hold them exactly and the text can be compared to the last digit.
constexpr double REQUEST = T2024 + 0.0625;  // 00:00:00.0625 by our clock
constexpr double ARRIVAL = T2024 + 0.5;     // 00:00:00.5

// The fourth line appears for leap indicator 3, for stratum 0 or 16, and for a root distance of 16
// s or more. That distance is half the delay plus the dispersion: 0.001 / 2 + 17 = 17.0005. Leap
// indicator 1 and stratum 15 still count as synchronised, and when leap indicator and distance
// both fail, the line gives the stratum.
TEST_F(Reports, TheSummaryAndItsFourthLine) {
    NTPPacket reply = stratum_2();
    // The NTP line must show the transmit time, .25, and not the receive time, .125; the Local
    // line the request, .0625, and not the arrival, .5.
    const std::string three =
        "NTP:\t01.01.2024 00:00:00.250000\n"
        "Local:\t01.01.2024 00:00:00.062500\n"
        "Смещение относительно хоста: -0.09375\n";
    const struct {
        const char* name;
        int leap, stratum;
        double delay, dispersion;
        std::string out;
    } cases[] = {
        {"synchronised", 0, 2, 1.5, 1.0 / 65536, three},
        {"a leap second ahead", 1, 15, 1.5, 1.0 / 65536, three},
        {"LI 3", 3, 2, 1.5, 1.0 / 65536,
         three + "ntp.example - Сервер не синхронизирован (stratum 2).\n"},
        {"stratum 0", 0, 0, 1.5, 1.0 / 65536,
         three + "ntp.example - Сервер не синхронизирован (stratum 0).\n"},
        {"stratum 16", 0, 16, 1.5, 1.0 / 65536,
         three + "ntp.example - Сервер не синхронизирован (stratum 16).\n"},
        {"root distance just under 16 s", 0, 2, 0, 16 - 1.0 / 65536, three},
        {"root distance 16 s", 0, 2, 0, 16,
         three + "ntp.example - Сервер не синхронизирован (корневое расстояние 16.0 с).\n"},
        {"root distance 17.0005 s", 0, 2, 0.001, 17,
         three + "ntp.example - Сервер не синхронизирован (корневое расстояние 17.0005 с).\n"},
        {"LI 3 and 17 s: its own word", 3, 2, 0, 17,
         three + "ntp.example - Сервер не синхронизирован (stratum 2).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply serves all the cases, so each row sets all four fields; a field left out of a
        // row's settings would carry over from the case before.
        reply.leap_indicator = c.leap;
        reply.stratum = c.stratum;
        reply.root_delay = c.delay;
        reply.root_dispersion = c.dispersion;
        Captured captured;
        print_summary(captured.out(), "ntp.example", reply, REQUEST,
                      read_reply(reply, REQUEST, ARRIVAL, 0));
        EXPECT_EQ(captured.text(), c.out);
    }
}

TEST_F(Reports, TheDetailedReportLineByLine) {
    NTPPacket reply = stratum_2();
    Captured captured;
    print_detailed(captured.out(), "127.0.0.4", 123, reply, REQUEST, ARRIVAL,
                   read_reply(reply, REQUEST, ARRIVAL, 0));
    // The whole text is compared, so the order of the lines, the padding after each label and the
    // blank line at the end are fixed here too. A change to any label has to be made in both
    // places.
    EXPECT_EQ(captured.text(),
              "NTP-сервер: 127.0.0.4:123\n"
              "Stratum: 2\n"
              "Эталон: 127.0.0.3\n"
              "\n"
              "Локальное время запроса:           01.01.2024 00:00:00.062500\n"
              "Время NTP получения запроса:       01.01.2024 00:00:00.125000\n"
              "Время NTP отправки ответа:         01.01.2024 00:00:00.250000\n"
              "Локальное время получения ответа:  01.01.2024 00:00:00.500000\n"
              "Смещение относительно хоста:       -0.09375\n"
              "Временная метка эталона:           31.12.2023 23:59:00.000000\n"
              "Точность: -20\n"
              "Корневая задержка: 1.5\n"
              "Корневая дисперсия: 1.52587890625e-05\n"
              "Версия протокола: 4\n"
              "Индикатор високосной секунды: Нет предупреждений\n"
              "\n");
}

TEST_F(Reports, AStratum1SourceInTheDetailedReport) {
    NTPPacket reply = stratum_2();
    reply.stratum = 1;
    reply.ref_id = "GPS";
    reply.ref_description = "Global Position System";
    Captured captured;
    print_detailed(captured.out(), "h", 1123, reply, REQUEST, ARRIVAL,
                   read_reply(reply, REQUEST, ARRIVAL, 0));
    // Only the heading, up to and including the first blank line, is compared; the test above
    // covers the rest. Without a blank line find gives npos, npos + 2 wraps round to 1, and the
    // comparison fails on a text of one character.
    EXPECT_EQ(captured.text().substr(0, captured.text().find("\n\n") + 2),
              "NTP-сервер: h:1123\nStratum: 1\nЭталон: GPS (Global Position System)\n\n");
}

// A kiss shows no number in any mode.
TEST_F(Reports, TheKissInEveryMode) {
    // The reply keeps the four times of stratum_2(), from which an offset of -0.09375 could be
    // worked out. A report that did so, instead of following the verdict, would show a number
    // here.
    NTPPacket kiss = stratum_2();
    kiss.stratum = 0;
    // The character codes of RATE written as an address: R is 82, A 65, T 84 and E 69. The chain
    // row shows this form, while the other lines take the code from the verdict.
    kiss.ref_id = "82.65.84.69";
    const Verdict reading = Kiss{"RATE"};

    Captured summary;
    print_kiss(summary.out(), "127.0.0.6", "RATE");
    EXPECT_EQ(summary.text(), "127.0.0.6 - Код KoD: RATE.\n");

    Captured detailed;
    print_detailed(detailed.out(), "127.0.0.6", 123, kiss, REQUEST, ARRIVAL, reading);
    // The leading newline ties the match to the start of a line, so the label cannot be found in
    // the middle of another.
    EXPECT_NE(detailed.text().find("\nСмещение относительно хоста:       нет (Код KoD: RATE)\n"),
              std::string::npos)
        << detailed.text();

    Captured row;
    print_chain_row(row.out(), "127.0.0.6", kiss, reading);
    EXPECT_EQ(row.text(),
              "127.0.0.6       |    0    | 82.65.84.69     | нет                  | -20\n");
}

// The chain table's columns: server 15 wide, stratum centred in 7,
// reference 15, offset 20, each pushed on by a longer text.
TEST_F(Reports, TheChainsColumns) {
    Captured header;
    print_chain_header(header.out());
    EXPECT_EQ(header.text(), CHAIN_HEADER + "\n");

    NTPPacket reply = stratum_2();
    // An odd space left over from centring goes to the right: stratum 12 gets two spaces before it
    // and three after. The offset -9.5367431640625e-07 fills its 20 characters exactly; the next,
    // of 23, and the 19-character server name push the rest of their rows along.
    const struct {
        const char* server;
        int stratum;
        double offset;
        std::string row;
    } cases[] = {
        {"127.0.0.4", 2, 0.0,
         "127.0.0.4       |    2    | 127.0.0.3       | 0.0                  | -20"},
        {"127.0.0.4", 12, -9.5367431640625e-07,
         "127.0.0.4       |   12    | 127.0.0.3       | -9.5367431640625e-07 | -20"},
        {"127.0.0.4", 255, -1.2345678901234568e-05,
         "127.0.0.4       |   255   | 127.0.0.3       | -1.2345678901234568e-05 | -20"},
        {"ntp.example.invalid", 3, 2.5,
         "ntp.example.invalid |    3    | 127.0.0.3       | 2.5                  | -20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        reply.stratum = c.stratum;
        Captured row;
        print_chain_row(row.out(), c.server, reply, offset_of(c.offset));
        EXPECT_EQ(row.text(), c.row + "\n");
    }

    Captured source;
    // The source's row ends after its description: it has no offset and no precision, as no server
    // was asked for it.
    print_chain_source(source.out(), Source{"GPS", "Global Position System", "GPS"});
    EXPECT_EQ(source.text(), "GPS             |    0    | Global Position System\n");
}

// Each ending of the walk to its exact line; every kind has a row.
TEST_F(Reports, EveryEndingOfTheWalk) {
    // The line opens with the server that gave the reference, except for loop and too_long, which
    // open with the reference itself. The rows for these two therefore use different addresses in
    // the two places, so that a mix-up shows.
    const std::vector<std::pair<Stop, std::string>> endings = {
        {{Stop::Why::kiss, "S", "", 0, "RATE"}, "S - Код KoD: RATE."},
        {{Stop::Why::no_reference, "S", "", 3}, "S - Эталон не указан (stratum 3)."},
        {{Stop::Why::unsynchronised, "S", "", 16, "", by_stratum(16)},
         "S - Сервер не синхронизирован (stratum 16)."},
        {{Stop::Why::unsynchronised, "S", "", 2, "", by_root_distance(2, 17.0005)},
         "S - Сервер не синхронизирован (корневое расстояние 17.0005 с)."},
        {{Stop::Why::reserved_or_group, "S", "224.0.1.1", 3},
         "S - Эталон 224.0.1.1 не запрашивается: зарезервированный или групповой адрес."},
        {{Stop::Why::server_loopback, "S", "127.0.0.1", 10},
         "S - Эталон 127.0.0.1 не запрашивается: адрес обратной петли сервера."},
        {{Stop::Why::loop, "127.0.0.2", "127.0.0.3", 2}, "127.0.0.3 - Цикл в цепочке эталонов."},
        {{Stop::Why::no_route, "127.0.0.3", "44.12.34.56", 0},
         "127.0.0.3 - Эталон 44.12.34.56 не запрашивается: нет маршрута."},
        {{Stop::Why::prohibited, "127.0.0.3", "10.0.0.1", 0},
         "127.0.0.3 - Эталон 10.0.0.1 не запрашивается: отправка запрещена."},
        {{Stop::Why::too_long, "127.0.0.18", "127.0.0.19", 2},
         "127.0.0.19 - Цепочка эталонов длиннее 16 серверов."},
    };
    // Collects the kinds the table has shown, so that a kind of Stop::Why without a row fails the
    // test below instead of going unnoticed.
    std::set<Stop::Why> covered;
    for (const auto& [stop, line] : endings) {
        SCOPED_TRACE(line);
        covered.insert(stop.why);
        Captured captured;
        print_chain_stop(captured.out(), stop);
        EXPECT_EQ(captured.text(), line + "\n");
    }
    EXPECT_EQ(stop_reasons_left_out(covered), "") << "no line in the table for these";
    Captured refused;
    // A send refused as broadcast has no kind of its own: it becomes the reserved-or-group line.
    // The result is dereferenced, so unsent_upstream has to give a Stop for this input.
    print_chain_stop(refused.out(), *unsent_upstream("10.0.0.1", "10.0.0.255", Unsent::broadcast));
    EXPECT_EQ(refused.text(),
              "10.0.0.1 - Эталон 10.0.0.255 не запрашивается: зарезервированный или групповой "
              "адрес.\n");
}

TEST_F(Reports, TheTimeoutLine) {
    Captured captured;
    print_timeout(captured.out(), "ntp.example");
    EXPECT_EQ(captured.text(), "ntp.example - Ошибка подключения.\n");
}

// On a terminal a server's texts show no control characters; the
// server's name, the user's own, is written as it is.
TEST_F(Reports, ATerminalIsShownNoControlCharacters) {
    NTPPacket reply = stratum_2();
    reply.ref_id = "\x1b[2J";
    for (bool terminal : {false, true}) {
        Captured row(terminal);
        print_chain_row(row.out(), "h", reply, offset_of(0.0));
        // The escape character becomes a single question mark, so the reference is four characters
        // wide either way and the same padding fits both outputs.
        EXPECT_EQ(row.text(), std::string("h               |    2    | ") +
                                  (terminal ? "?[2J" : "\x1b[2J") +
                                  "            | 0.0                  | -20\n");
    }
}

// The host as typed is shown as a server's text is: on a terminal, in
// every line that names it, with nothing that steers the terminal; a pipe
// gets its bytes as they are.
TEST_F(Reports, TheHostOnATerminalInEveryLine) {
    // An escape sequence that sets a window title, ended by the bell, then the right-to-left
    // override U+202E in UTF-8 and a lone byte 0x9B. The override's three bytes become one
    // question mark, so three of them follow the word.
    const std::string host = "\x1b]0;pwned\a\xE2\x80\xAE\x9B";
    const std::string shown = "?]0;pwned???";
    NTPPacket reply = stratum_2();
    const Verdict reading = read_reply(reply, REQUEST, ARRIVAL, 0);
    // Built by hand, since read_reply finds this reply synchronised and print_summary would then
    // leave out the fourth line, the one that names the host. Reusing the measured values keeps
    // the offset at -0.09375.
    const Verdict unsynchronised = Unsynchronised{*measured(reading), std::nullopt, true, false};
    // The chain row's three spaces are the padding of 12 characters to the column's 15. Counting
    // the host's 14 bytes instead would leave only two spaces before the bar, so the width must be
    // counted in characters for a pipe as well.
    const struct {
        const char* name;
        std::function<void(Output&)> print;
        std::string before, after;  // around the host, as a pipe gets it
    } cases[] = {
        {"timeout", [&](Output& o) { print_timeout(o, host); }, "", " - Ошибка подключения.\n"},
        {"kiss", [&](Output& o) { print_kiss(o, host, "RATE"); }, "", " - Код KoD: RATE.\n"},
        {"detailed",
         [&](Output& o) { print_detailed(o, host, 123, reply, REQUEST, ARRIVAL, reading); },
         "NTP-сервер: ", ":123\n"},
        {"chain row", [&](Output& o) { print_chain_row(o, host, reply, reading); }, "", "   "},
        {"walk's end",
         [&](Output& o) {
             // The line for a loop names the reference and not the server, so the host has to
             // stand in the third place to be printed at all.
             print_chain_stop(o, {Stop::Why::loop, "S", host, 2});
         },
         "", " - Цикл в цепочке эталонов.\n"},
        {"fourth line", [&](Output& o) { print_summary(o, host, reply, REQUEST, unsynchronised); },
         "Смещение относительно хоста: -0.09375\n", " - Сервер не синхронизирован (stratum 2).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool terminal : {false, true}) {
            Captured captured(terminal);
            c.print(captured.out());
            std::string want = c.before + (terminal ? shown : host) + c.after;
            std::string text = captured.text();
            EXPECT_NE(text.find(want), std::string::npos) << text;
            // Looks at the whole output, so that an escape character printed somewhere other than
            // around the host is caught too.
            if (terminal) {
                EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
            }
        }
    }
}

}  // namespace
