// The detailed report (-v) of the built executable against a fake server.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "checks.h"
#include "core/exchange.h"
#include "fake_server.h"
#include "process.h"

namespace {

const std::string HOST = "127.0.0.2";

NtpReply gps_reply() {
    NtpReply reply;  // stratum 1, GPS, version 4, precision -20
    reply.reference = {0, 0};
    // Received at 00:00:00.007809 and sent 3.5 us later, a hold shorter
    // than any round trip over loopback: stamps that agree.
    reply.receive = {NTP_2024, 33538967};  // 0.007809 s
    reply.transmit = {NTP_2024, 33554432};
    reply.root_delay = 0;
    reply.root_dispersion = 1;
    return reply;
}

// The report with the three lines that depend on the local clock, the
// request's time, the arrival time and the offset, left as REQUEST, ARRIVE
// and OFFSET.
std::string report(const std::string& port, const std::string& stratum, const std::string& source,
                   const std::string& leap = "Нет предупреждений", const std::string& delay = "0.0",
                   const std::string& dispersion = "1.52587890625e-05",
                   const std::string& offset = "OFFSET") {
    return "NTP-сервер: " + HOST + ":" + port +
           "\n"
           "Stratum: " +
           stratum +
           "\n"
           "Эталон: " +
           source +
           "\n"
           "\n"
           "Локальное время запроса:           REQUEST\n"
           "Время NTP получения запроса:       01.01.2024 00:00:00.007809\n"
           "Время NTP отправки ответа:         01.01.2024 00:00:00.007812\n"
           "Локальное время получения ответа:  ARRIVE\n"
           "Смещение относительно хоста:       " +
           offset +
           "\n"
           "Временная метка эталона:           01.01.1900 00:00:00.000000\n"
           "Точность: -20\n"
           "Корневая задержка: " +
           delay +
           "\n"
           "Корневая дисперсия: " +
           dispersion +
           "\n"
           "Версия протокола: 4\n"
           "Индикатор високосной секунды: " +
           leap +
           "\n"
           "\n";
}

// Checks the output against the expected report, line by line in its
// order, each found by what it starts with (its label, or the whole line),
// so that a line added to the report breaks no case here (reports_test.cc
// holds the report whole); the clock-dependent lines by their form and
// closeness to the local clock: the request's time between the run's start
// and the server's receipt of the request.
void expect_report(const std::string& out, const std::string& expected, double before,
                   double received, double after) {
    const std::string& request_label = DETAILED_REQUEST;
    const std::string& arrive_label = DETAILED_ARRIVAL;
    const std::string& offset_label = DETAILED_OFFSET;
    auto got = lines_of(out);
    std::size_t at = 0;
    for (const std::string& want : lines_of(expected)) {
        std::string label = want;
        for (const std::string* clock_label : {&request_label, &arrive_label, &offset_label})
            if (want.rfind(*clock_label, 0) == 0)
                label = *clock_label;
        while (at < got.size() && (label.empty() ? !got[at].empty() : got[at].rfind(label, 0) != 0))
            ++at;
        ASSERT_LT(at, got.size()) << "no line '" << want << "' in its place:\n" << out;
        const std::string& line = got[at++];
        if (want == request_label + "REQUEST") {
            expect_request_time(line.substr(request_label.size()), before, received);
        } else if (want == arrive_label + "ARRIVE") {
            EXPECT_TRUE(std::regex_match(line.substr(arrive_label.size()),
                                         std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{6})")))
                << line;
        } else if (want == offset_label + "OFFSET") {
            double t = 1704067200.0;
            expect_offset_between(offset_after(line + "\n", offset_label),
                                  t + 33538967 / 4294967296.0, t + 0.0078125, before, after);
        } else {
            EXPECT_EQ(line, want);
        }
    }
    // Every line, the empty ones too, ends with its line feed.
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

struct Case {
    const char* name;
    NtpReply reply;
    std::string stratum, source, leap, delay;
    std::string offset = "OFFSET";  // a number near the local clock, unless given
};

TEST(DetailedReport, RepliesByteForByte) {
    auto with = [](auto change) {
        NtpReply r = gps_reply();
        change(r);
        return r;
    };
    const Case cases[] = {
        {"gps", gps_reply(), "1", "GPS (Global Position System)", "Нет предупреждений", "0.0"},
        {"null", with([](NtpReply& r) {
             r.ref_id = {0, 0, 0, 0};
         }),
         "1", " (NULL)", "Нет предупреждений", "0.0"},
        {"unknown", with([](NtpReply& r) {
             r.ref_id = {'X', 'Y', 'Z', 'W'};
         }),
         "1", "XYZW (Неизвестно)", "Нет предупреждений", "0.0"},
        {"latin1", with([](NtpReply& r) {
             r.ref_id = {'A', 0xE9, 'B', 0};
         }),
         "1",
         "A\xC3\xA9"
         "B (Неизвестно)",
         "Нет предупреждений", "0.0"},
        {"rate", with([](NtpReply& r) {
             r.stratum = 0;
             r.ref_id = {'R', 'A', 'T', 'E'};
         }),
         "0", "82.65.84.69", "Нет предупреждений", "0.0", "нет (Код KoD: RATE)"},
        // ntpd's reference clocks, as a server on its local clock names it.
        {"local clock", with([](NtpReply& r) {
             r.ref_id = {127, 127, 1, 1};
         }),
         "1", "127.127.1.1 (некалиброванные локальные часы)", "Нет предупреждений", "0.0"},
        {"clock type 20", with([](NtpReply& r) {
             r.ref_id = {127, 127, 20, 0};
         }),
         "1", "127.127.20.0 (Неизвестно)", "Нет предупреждений", "0.0"},
        {"leap3", with([](NtpReply& r) {
             r.first = 0xE4;
             r.stratum = 2;
             r.ref_id = {127, 0, 0, 9};
             r.root_delay = 0x00018000;
         }),
         "2", "127.0.0.9", "Неизвестно (часы не синхронизированы)", "1.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(HOST, 0, FakeServer::answer(c.reply));
        std::string port = std::to_string(server.port());
        double before = wall_clock();
        auto r = ntpcheck({"-v", HOST, "-p", port, "-w", ANSWER_WAIT});
        double after = wall_clock();
        SCOPED_TRACE(r);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_report(
            r.out,
            report(port, c.stratum, c.source, c.leap, c.delay, "1.52587890625e-05", c.offset),
            before, server.last_arrival(), after);
    }
}

TEST(DetailedReport, VerboseWinsOverRecursive) {
    NtpReply reply = gps_reply();
    reply.stratum = 2;
    reply.ref_id = {127, 0, 0, 9};
    FakeServer first(HOST, 0, FakeServer::answer(reply));
    FakeServer next("127.0.0.9", first.port(), FakeServer::answer(gps_reply()));
    std::string port = std::to_string(first.port());
    double before = wall_clock();
    auto r = ntpcheck({"-r", HOST, "-vp", port, "-w", ANSWER_WAIT});
    double after = wall_clock();
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, 0);
    const std::string header = CHAIN_HEADER + "\n";
    ASSERT_EQ(r.out.substr(0, header.size()), header);
    expect_report(r.out.substr(header.size()), report(port, "2", "127.0.0.9"), before,
                  first.last_arrival(), after);
    const TestDeadline deadline;
    EXPECT_EQ(first.all_requests(deadline.left()), 1);
    EXPECT_EQ(next.all_requests(deadline.left()), 0);
}

}  // namespace
