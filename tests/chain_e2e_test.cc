// The reference chain walk (-r) of the built executable against fake
// servers on several loopback addresses that share one port.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "checks.h"
#include "fake_server.h"
#include "process.h"

namespace {

const std::string HEADER = CHAIN_HEADER + "\n";

NtpReply upstream(std::array<std::uint8_t, 4> next, std::uint8_t stratum) {
    NtpReply reply;
    reply.stratum = stratum;
    reply.ref_id = next;
    return reply;
}

NtpReply source(std::array<std::uint8_t, 4> id) {
    NtpReply reply;
    reply.stratum = 1;
    reply.ref_id = id;
    return reply;
}

// A set of echoing fake servers on one port: server i answers on 127.0.0.i,
// or on the address given.
class Chain {
public:
    Chain() : port_(free_port()) {}
    // due: whether the walk is to query this server (once).
    FakeServer& add(const std::string& address, NtpReply reply, bool due = true) {
        servers_.push_back(
            std::make_unique<FakeServer>(address, port_, FakeServer::answer(reply, true)));
        due_.push_back(due);
        return *servers_.back();
    }
    FakeServer& add(int host, NtpReply reply, bool due = true) {
        return add("127.0.0." + std::to_string(host), reply, due);
    }
    FakeServer& add_silent(int host) {
        servers_.push_back(std::make_unique<FakeServer>("127.0.0." + std::to_string(host), port_,
                                                        FakeServer::silent()));
        due_.push_back(true);
        return *servers_.back();
    }
    ProcessResult walk(const std::string& host, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-r", host, "-p", std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        return ntpcheck(args);
    }
    std::uint16_t port() const { return port_; }
    int requests() const {
        int all = 0;
        for (const auto& server : servers_)
            all += server->requests();
        return all;
    }
    bool each_queried_once() const {
        for (std::size_t i = 0; i < servers_.size(); ++i)
            if (servers_[i]->requests() != (due_[i] ? 1 : 0))
                return false;
        return true;
    }

private:
    std::uint16_t port_;
    std::vector<std::unique_ptr<FakeServer>> servers_;
    std::vector<bool> due_;
};

// A row with its offset column checked by width and size: the servers
// echo our own clock, so the offset is minus half the round trip. The
// column is 20 wide, or as wide as the number when that is longer.
void expect_row(const std::string& line, const std::string& before_offset,
                const std::string& after_offset = " | -20") {
    ASSERT_EQ(line.substr(0, before_offset.size()), before_offset) << line;
    ASSERT_GE(line.size(), before_offset.size() + 20 + after_offset.size()) << line;
    ASSERT_EQ(line.substr(line.size() - after_offset.size()), after_offset) << line;
    std::string column =
        line.substr(before_offset.size(), line.size() - before_offset.size() - after_offset.size());
    std::string number = column.substr(0, column.find(' '));
    EXPECT_TRUE(std::regex_match(number, std::regex(R"(-?\d[\d.e+-]*)"))) << column;
    EXPECT_EQ(column.size(), std::max<std::size_t>(20, number.size())) << column;
    EXPECT_EQ(column.find_first_not_of(' ', number.size()), std::string::npos) << column;
    EXPECT_LT(std::fabs(std::stod(number)), 0.05) << column;
}

// The row of a kiss up to its end: "нет" in the offset cell.
std::string kiss_row(const std::string& before_offset) {
    return before_offset + "нет                  | -20";
}

TEST(ChainWalk, ThreeServersUpToGps) {
    Chain chain;
    chain.add(3, upstream({127, 0, 0, 4}, 3));
    chain.add(4, upstream({127, 0, 0, 5}, 2));
    chain.add(5, source({'G', 'P', 'S', 0}));
    auto r = chain.walk("127.0.0.3");
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0] + "\n", HEADER);
    expect_row(lines[1], "127.0.0.3       |    3    | 127.0.0.4       | ");
    expect_row(lines[2], "127.0.0.4       |    2    | 127.0.0.5       | ");
    expect_row(lines[3], "127.0.0.5       |    1    | GPS             | ");
    EXPECT_EQ(lines[4], "GPS             |    0    | Global Position System");
}

TEST(ChainWalk, SourceRows) {
    struct Case {
        std::array<std::uint8_t, 4> id;
        std::string row3, closing;
    } cases[] = {
        {{'G', 'P', 'S', 0},
         "GPS             | ",
         "GPS             |    0    | Global Position System"},
        {{'X', 'Y', 'Z', 'W'}, "XYZW            | ", "XYZW            |    0    | Неизвестно"},
        {{0, 0, 0, 0}, "                | ", "                |    0    | NULL"},
        {{'A', 0xE9, 'B', 0},
         "A\xC3\xA9"
         "B             | ",
         "A\xC3\xA9"
         "B             |    0    | Неизвестно"},
        // ntpd's reference clocks, as chronyd's "local stratum 1" names its own.
        {{127, 127, 1, 1},
         "127.127.1.1     | ",
         "127.127.1.1     |    0    | некалиброванные локальные часы"},
        {{127, 127, 20, 0}, "127.127.20.0    | ", "127.127.20.0    |    0    | Неизвестно"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closing);
        Chain chain;
        FakeServer& only = chain.add(3, source(c.id));
        auto r = chain.walk("127.0.0.3");
        EXPECT_EQ(r.status, 0) << r.err;
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0] + "\n", HEADER);
        expect_row(lines[1], "127.0.0.3       |    1    | " + c.row3);
        EXPECT_EQ(lines[2], c.closing);
        EXPECT_EQ(only.requests(), 1);
    }
}

// Two-digit strata, up to 15, the last that names an upstream.
TEST(ChainWalk, WideStratumAndLongServerText) {
    Chain chain;
    chain.add(3, upstream({127, 0, 0, 4}, 12));
    chain.add(4, upstream({127, 0, 0, 5}, 15));
    chain.add(5, source({'P', 'P', 'S', 0}));
    // 17 characters that resolve to 127.0.0.3 without any lookup.
    auto r = chain.walk("127.0.0.000000003");
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    expect_row(lines[1], "127.0.0.000000003 |   12    | 127.0.0.4       | ");
    expect_row(lines[2], "127.0.0.4       |   15    | 127.0.0.5       | ");
    EXPECT_EQ(lines[4], "PPS             |    0    | Generic pulse-per-second");
}

// A second server that never answers ends the walk with its timeout line,
// and the rows before it reach the pipe at once, long before its wait ends.
TEST(ChainWalk, SilentSecondServerEndsWithItsTimeoutLine) {
    Chain chain;
    chain.add(3, upstream({127, 0, 0, 4}, 2));
    chain.add_silent(4);
    auto r = chain.walk("127.0.0.3", {"-w", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    expect_row(lines[1], "127.0.0.3       |    2    | 127.0.0.4       | ");
    EXPECT_EQ(lines[2], "127.0.0.4 - Ошибка подключения.");

    ASSERT_GE(r.seconds, 1.9);
    std::string early;
    for (const auto& [at, piece] : r.out_pieces)
        if (at < 1.0)
            early += piece;
    EXPECT_EQ(early, HEADER + lines[1] + "\n");
}

TEST(ChainWalk, LoopIsStoppedWithoutQueryingAgain) {
    Chain chain;
    FakeServer& a = chain.add(3, upstream({127, 0, 0, 4}, 2));
    FakeServer& b = chain.add(4, upstream({127, 0, 0, 3}, 3));
    auto r = chain.walk("127.0.0.3");
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    expect_row(lines[1], "127.0.0.3       |    2    | 127.0.0.4       | ");
    expect_row(lines[2], "127.0.0.4       |    3    | 127.0.0.3       | ");
    EXPECT_EQ(lines[3], "127.0.0.3 - Цикл в цепочке эталонов.");
    EXPECT_EQ(a.requests(), 1);
    EXPECT_EQ(b.requests(), 1);
}

TEST(ChainWalk, WalkStopsAfter16Servers) {
    Chain chain;
    std::vector<FakeServer*> servers;
    for (int host = 3; host <= 19; ++host)
        servers.push_back(&chain.add(host, upstream({127, 0, 0, std::uint8_t(host + 1)}, 2)));
    auto r = chain.walk("127.0.0.3");
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 18u) << r.out;
    EXPECT_EQ(lines[16].substr(0, 18), "127.0.0.18      | ");
    EXPECT_EQ(lines[17], "127.0.0.19 - Цепочка эталонов длиннее 16 серверов.");
    EXPECT_EQ(servers.back()->requests(), 0);
}

// Walks from host over the servers that setup adds, inside a network
// namespace of our own: a regression that sends to a reply's identifier
// fails there at once instead of leaving the machine. The status becomes
// 100 + N when the servers were sent N requests in all where one each was
// due.
// addresses: those to add to the namespace's loopback, for servers off
// 127.0.0.0/8.
ProcessResult walk_isolated(const std::function<void(Chain&)>& setup, const std::string& host,
                            bool* ran, const std::vector<std::string>& addresses = {}) {
    return in_isolated_network(
        [&] {
            Chain chain;
            setup(chain);
            auto r = chain.walk(host, {"-w", "1"});
            if (!chain.each_queried_once())
                r.status = 100 + chain.requests();
            return r;
        },
        ran, addresses);
}

// A reply of stratum 0 or 16 to 255 names no upstream: its row, then one
// line that says why the walk ends there, and no further query.
TEST(ChainWalk, EndsAtAReplyThatNamesNoUpstream) {
    const struct {
        std::uint8_t stratum;
        std::array<std::uint8_t, 4> id;
        std::string row, end;
    } cases[] = {
        {0,
         {'R', 'A', 'T', 'E'},
         "127.0.0.3       |    0    | 82.65.84.69     | ",
         "127.0.0.3 - Код KoD: RATE."},
        {0,
         {'I', 'N', 'I', 'T'},
         "127.0.0.3       |    0    | 73.78.73.84     | ",
         "127.0.0.3 - Код KoD: INIT."},
        {0,
         {0, 0, 0, 0},
         "127.0.0.3       |    0    | 0.0.0.0         | ",
         "127.0.0.3 - Эталон не указан (stratum 0)."},
        {0,
         {1, 2, 3, 4},
         "127.0.0.3       |    0    | 1.2.3.4         | ",
         "127.0.0.3 - Эталон не указан (stratum 0)."},
        {16,
         {127, 0, 0, 4},
         "127.0.0.3       |   16    | 127.0.0.4       | ",
         "127.0.0.3 - Сервер не синхронизирован (stratum 16)."},
        {255,
         {127, 0, 0, 4},
         "127.0.0.3       |   255   | 127.0.0.4       | ",
         "127.0.0.3 - Сервер не синхронизирован (stratum 255)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        bool ran = false;
        auto r = walk_isolated(
            [&](Chain& chain) {
                chain.add(3, upstream(c.id, c.stratum));
                chain.add(4, source({'G', 'P', 'S', 0}), false);  // must not be asked
            },
            "127.0.0.3", &ran);
        if (!ran)
            GTEST_SKIP() << "cannot make a network namespace here";
        EXPECT_EQ(r.status, 0) << r.err;
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0] + "\n", HEADER);
        if (c.end.find("KoD") != std::string::npos)
            EXPECT_EQ(lines[1], kiss_row(c.row));
        else
            expect_row(lines[1], c.row);
        EXPECT_EQ(lines[2], c.end);
    }
}

// After the row of a reply of stratum 2 to 15, the identifier is the next
// server only when it can be one: a reference source named in its place
// closes the table, and 0.0.0.0, addresses that name no unicast host and
// loopback addresses named by a server that is not on loopback end the
// walk with a line of their own. Where the walk must not send, a server
// listens on the named address (where one can bind) and must hear nothing.
TEST(ChainWalk, EndsWhereTheIdentifierNamesNoServerToQuery) {
    const std::string SERVER = "192.0.2.10";  // documentation address, in the namespace only
    const std::string NOT_QUERIED = SERVER + " - Эталон ";
    const struct {
        std::string server;
        std::uint8_t stratum;
        std::array<std::uint8_t, 4> id;
        std::string listener;  // an address where nothing must arrive, or where the walk goes
        std::string row;       // the first row up to its offset
        bool followed;
        std::vector<std::string> end;  // the lines after the first row
    } cases[] = {
        {SERVER,
         10,
         {'L', 'O', 'C', 'L'},
         "76.79.67.76",
         "192.0.2.10      |   10    | 76.79.67.76     | ",
         false,
         {"LOCL            |    0    | некалиброванные локальные часы"}},
        {SERVER,
         3,
         {'G', 'P', 'S', 0},
         "71.80.83.0",
         "192.0.2.10      |    3    | 71.80.83.0      | ",
         false,
         {"GPS             |    0    | Global Position System"}},
        {SERVER,
         10,
         {127, 127, 1, 1},
         "127.127.1.1",
         "192.0.2.10      |   10    | 127.127.1.1     | ",
         false,
         {"127.127.1.1     |    0    | некалиброванные локальные часы"}},
        {SERVER,
         2,
         {127, 127, 20, 0},
         "127.127.20.0",
         "192.0.2.10      |    2    | 127.127.20.0    | ",
         false,
         {"127.127.20.0    |    0    | Неизвестно"}},
        {SERVER,
         3,
         {0, 0, 0, 0},
         "",
         "192.0.2.10      |    3    | 0.0.0.0         | ",
         false,
         {SERVER + " - Эталон не указан (stratum 3)."}},
        {SERVER,
         3,
         {0, 1, 2, 3},
         "",
         "192.0.2.10      |    3    | 0.1.2.3         | ",
         false,
         {NOT_QUERIED + "0.1.2.3 не запрашивается: зарезервированный или групповой адрес."}},
        {SERVER,
         3,
         {224, 0, 1, 1},
         "",
         "192.0.2.10      |    3    | 224.0.1.1       | ",
         false,
         {NOT_QUERIED + "224.0.1.1 не запрашивается: зарезервированный или групповой адрес."}},
        {SERVER,
         3,
         {239, 255, 255, 250},
         "",
         "192.0.2.10      |    3    | 239.255.255.250 | ",
         false,
         {NOT_QUERIED +
          "239.255.255.250 не запрашивается: зарезервированный или групповой адрес."}},
        {SERVER,
         3,
         {240, 0, 0, 1},
         "",
         "192.0.2.10      |    3    | 240.0.0.1       | ",
         false,
         {NOT_QUERIED + "240.0.0.1 не запрашивается: зарезервированный или групповой адрес."}},
        {SERVER,
         3,
         {255, 255, 255, 255},
         "",
         "192.0.2.10      |    3    | 255.255.255.255 | ",
         false,
         {NOT_QUERIED +
          "255.255.255.255 не запрашивается: зарезервированный или групповой адрес."}},
        {SERVER,
         10,
         {127, 0, 0, 1},
         "127.0.0.1",
         "192.0.2.10      |   10    | 127.0.0.1       | ",
         false,
         {NOT_QUERIED + "127.0.0.1 не запрашивается: адрес обратной петли сервера."}},
        // A server on loopback itself leads on to a loopback upstream, and
        // a private address is followed.
        {"127.0.0.3",
         2,
         {127, 0, 0, 1},
         "127.0.0.1",
         "127.0.0.3       |    2    | 127.0.0.1       | ",
         true,
         {"127.0.0.1       |    1    | GPS             | ",
          "GPS             |    0    | Global Position System"}},
        {SERVER,
         2,
         {10, 1, 2, 3},
         "10.1.2.3",
         "192.0.2.10      |    2    | 10.1.2.3        | ",
         true,
         {"10.1.2.3        |    1    | GPS             | ",
          "GPS             |    0    | Global Position System"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end.back());
        std::vector<std::string> addresses{SERVER};
        if (!c.listener.empty() && c.listener.rfind("127.", 0) != 0)
            addresses.push_back(c.listener);
        bool ran = false;
        auto r = walk_isolated(
            [&](Chain& chain) {
                chain.add(c.server, upstream(c.id, c.stratum));
                if (!c.listener.empty())
                    chain.add(c.listener, source({'G', 'P', 'S', 0}), c.followed);
            },
            c.server, &ran, addresses);
        if (!ran)
            GTEST_SKIP() << "cannot make a network namespace here";
        EXPECT_EQ(r.status, 0) << r.err;
        auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 2 + c.end.size()) << r.out;
        EXPECT_EQ(lines[0] + "\n", HEADER);
        expect_row(lines[1], c.row);
        for (std::size_t i = 0; i < c.end.size(); ++i) {
            if (c.followed && i == 0)
                expect_row(lines[2], c.end[0]);
            else
                EXPECT_EQ(lines[2 + i], c.end[i]);
        }
    }
}

TEST(ChainWalk, RowsBeforeTheEndStay) {
    bool ran = false;
    auto r = walk_isolated(
        [](Chain& chain) {
            chain.add(3, upstream({127, 0, 0, 4}, 3));
            chain.add(4, upstream({127, 0, 0, 5}, 2));
            chain.add(5, upstream({'R', 'A', 'T', 'E'}, 0));
        },
        "127.0.0.3", &ran);
    if (!ran)
        GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    expect_row(lines[1], "127.0.0.3       |    3    | 127.0.0.4       | ");
    expect_row(lines[2], "127.0.0.4       |    2    | 127.0.0.5       | ");
    EXPECT_EQ(lines[3], kiss_row("127.0.0.5       |    0    | 82.65.84.69     | "));
    EXPECT_EQ(lines[4], "127.0.0.5 - Код KoD: RATE.");
}

// A server already queried is the same address and port, whatever text
// named it: a walk from "localhost" whose server names 127.0.0.1 stops.
TEST(ChainWalk, LoopThroughAHostName) {
    bool ran = false;
    auto r = walk_isolated(
        [](Chain& chain) {
            chain.add(1, upstream({127, 0, 0, 1}, 2));
        },
        "localhost", &ran);
    if (!ran)
        GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    expect_row(lines[1], "localhost       |    2    | 127.0.0.1       | ");
    EXPECT_EQ(lines[2], "127.0.0.1 - Цикл в цепочке эталонов.");
}

}  // namespace
