// The reference chain walk (-r) of the built executable against fake
// servers that share the NTP port on several addresses, each test inside a
// network namespace of its own: a regression that sends to a reply's
// identifier fails there at once instead of leaving the machine, and the
// port is the namespace's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "checks.h"
#include "fake_server.h"
#include "process.h"
#include "scratch.h"

namespace {

const std::string HEADER = CHAIN_HEADER + "\n";

// A fake server of a chain: its address, and the stratum and reference
// identifier of its reply.
struct Hop {
    std::string address;
    std::uint8_t stratum;
    std::array<std::uint8_t, 4> id;
    bool due = true;  // whether the walk is to query it (once); else, never
    bool silent = false;
    std::uint8_t first = 0x24;          // LI 0, version 4, server
    std::uint32_t root_dispersion = 0;  // 16.16 fixed point, seconds
};

Hop hop(int host, std::uint8_t stratum, std::array<std::uint8_t, 4> id, bool due = true) {
    return {"127.0.0." + std::to_string(host), stratum, id, due};
}

// Fake servers on this process's clock, on port 123 of their addresses,
// inside the namespace.
class Chain {
public:
    explicit Chain(const std::vector<Hop>& hops) : hops_(hops) {
        for (const Hop& h : hops) {
            NtpReply reply;
            reply.first = h.first;
            reply.stratum = h.stratum;
            reply.ref_id = h.id;
            reply.root_dispersion = h.root_dispersion;
            servers_.push_back(std::make_unique<FakeServer>(
                h.address, 123, h.silent ? FakeServer::silent() : FakeServer::on_our_clock(reply)));
        }
    }
    ProcessResult walk(const std::string& host) {
        return ntpcheck({"-r", host, "-w", ANSWER_WAIT});
    }
    // Which servers were not queried as due, once every request sent
    // has come in: empty when each due one was asked once and the others
    // never.
    std::string misqueried(const TestDeadline& deadline) {
        std::string wrong;
        for (std::size_t i = 0; i < hops_.size(); ++i) {
            int want = hops_[i].due ? 1 : 0;
            int asked = servers_[i]->all_requests(deadline.left());
            if (asked != want)
                wrong += hops_[i].address + " asked " + std::to_string(asked) + " times, not " +
                         std::to_string(want) + "; ";
        }
        return wrong;
    }

private:
    std::vector<Hop> hops_;
    std::vector<std::unique_ptr<FakeServer>> servers_;
};

// The addresses off 127.0.0.0/8 that the namespace's loopback needs.
std::vector<std::string> off_loopback(const std::vector<Hop>& hops) {
    std::vector<std::string> addresses;
    for (const Hop& h : hops)
        if (h.address.rfind("127.", 0) != 0)
            addresses.push_back(h.address);
    return addresses;
}
Hop with_first(Hop h, std::uint8_t first) {
    h.first = first;
    return h;
}
Hop with_root_dispersion(Hop h, std::uint32_t dispersion) {
    h.root_dispersion = dispersion;
    return h;
}

// A row with its offset column checked by width and size: the servers
// are on our own clock, so the offset is within half the round trip, and
// so within half the run (seconds) that holds it. The column is 20 wide,
// or as wide as the number when that is longer.
void expect_row(const std::string& line, const std::string& before_offset, double seconds,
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
    EXPECT_LE(std::fabs(std::stod(number)), seconds / 2 + 1e-6) << column;
}

// The lines of a walk's output after the header: one that ends in "| " is
// a row up to its offset, checked by expect_row; any other is compared
// whole.
void expect_lines(const ProcessResult& r, const std::vector<std::string>& want) {
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), want.size() + 1);
    EXPECT_EQ(lines[0] + "\n", HEADER);
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string& w = want[i];
        if (w.size() >= 2 && w.substr(w.size() - 2) == "| ")
            expect_row(lines[i + 1], w, r.seconds);
        else
            EXPECT_EQ(lines[i + 1], w) << "line " << i + 2;
    }
}

// The row of a kiss: "нет" in the offset cell.
std::string kiss_row(const std::string& before_offset) {
    return before_offset + "нет                  | -20";
}

// A row's first two cells: server and stratum.
std::string row_start(const std::string& server, const std::string& stratum) {
    std::string cell = server.size() < 15 ? server + std::string(15 - server.size(), ' ') : server;
    std::string centred = std::string((7 - stratum.size()) / 2, ' ') + stratum;
    centred += std::string(7 - centred.size(), ' ');
    return cell + " | " + centred + " | ";
}

// A chain of servers 127.0.0.3 on, each naming the next at stratum 2, the
// last naming 127.0.0.last; and its rows up to the offset.
std::vector<Hop> long_chain(int count, int last) {
    std::vector<Hop> hops;
    for (int i = 0; i < count; ++i) {
        int next = i + 1 == count ? last : 3 + i + 1;
        hops.push_back(hop(3 + i, 2, {127, 0, 0, static_cast<std::uint8_t>(next)}));
    }
    return hops;
}
std::vector<std::string> long_chain_rows(int count, int last) {
    std::vector<std::string> rows;
    for (int i = 0; i < count; ++i) {
        int next = i + 1 == count ? last : 3 + i + 1;
        std::string id = "127.0.0." + std::to_string(next);
        rows.push_back(row_start("127.0.0." + std::to_string(3 + i), "2") + id +
                       std::string(16 - id.size(), ' ') + "| ");
    }
    return rows;
}
std::vector<std::string> plus(std::vector<std::string> lines, const std::string& last) {
    lines.push_back(last);
    return lines;
}
std::vector<Hop> plus(std::vector<Hop> hops, const Hop& last) {
    hops.push_back(last);
    return hops;
}

struct ChainCase {
    const char* name;
    std::vector<Hop> servers;
    std::string host;                        // where the walk starts
    std::vector<std::string> lines;          // after the header
    std::vector<std::string> networks = {};  // more for the namespace's loopback
};

void expect_walks(const std::vector<ChainCase>& cases) {
    const TestDeadline deadline;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Walked {
            ProcessResult r;
            std::string misqueried;
        };
        std::vector<std::string> addresses;
        for (const std::string& address : off_loopback(c.servers))
            if (std::none_of(c.networks.begin(), c.networks.end(),
                             [&](const std::string& n) { return n.rfind(address + "/", 0) == 0; }))
                addresses.push_back(address);
        addresses.insert(addresses.end(), c.networks.begin(), c.networks.end());
        auto walked = in_isolated_network(
            [&] {
                Chain chain(c.servers);
                ProcessResult r = chain.walk(c.host);
                return Walked{r, chain.misqueried(deadline)};
            },
            addresses);
        if (!walked)
            GTEST_SKIP() << walked.why_not;
        SCOPED_TRACE(walked->r);
        EXPECT_EQ(walked->r.status, 0);
        EXPECT_EQ(walked->r.err, "");
        expect_lines(walked->r, c.lines);
        EXPECT_EQ(walked->misqueried, "");
    }
}

const std::array<std::uint8_t, 4> GPS{'G', 'P', 'S', 0};

// Walks that follow the chain to its end, or stop on the way.
TEST(ChainWalk, Chains) {
    expect_walks({
        {"three servers up to GPS",
         {hop(3, 3, {127, 0, 0, 4}), hop(4, 2, {127, 0, 0, 5}), hop(5, 1, GPS)},
         "127.0.0.3",
         {"127.0.0.3       |    3    | 127.0.0.4       | ",
          "127.0.0.4       |    2    | 127.0.0.5       | ",
          "127.0.0.5       |    1    | GPS             | ",
          "GPS             |    0    | Global Position System"}},
        // Two-digit strata, up to 15, the last that names an upstream; a
        // server text of 17 characters that is 127.0.0.3 without any lookup.
        {"wide stratum and a long server text",
         {hop(3, 12, {127, 0, 0, 4}), hop(4, 15, {127, 0, 0, 5}), hop(5, 1, {'P', 'P', 'S', 0})},
         "127.0.0.000000003",
         {"127.0.0.000000003 |   12    | 127.0.0.4       | ",
          "127.0.0.4       |   15    | 127.0.0.5       | ",
          "127.0.0.5       |    1    | PPS             | ",
          "PPS             |    0    | Generic pulse-per-second"}},
        // A server that says its clock is not synchronised (LI 3) ends the
        // walk with its row and the summary's line: neither its source nor
        // the upstream it names vouches for it.
        {"a GPS source that lost its fix (LI 3)",
         {with_first(hop(3, 1, GPS), 0xE4)},
         "127.0.0.3",
         {"127.0.0.3       |    1    | GPS             | ",
          "127.0.0.3 - Сервер не синхронизирован (stratum 1)."}},
        {"a chain through a stratum-3 server with LI 3",
         {hop(3, 4, {127, 0, 0, 4}), with_first(hop(4, 3, {127, 0, 0, 5}), 0xE4),
          hop(5, 1, GPS, false)},
         "127.0.0.3",
         {"127.0.0.3       |    4    | 127.0.0.4       | ",
          "127.0.0.4       |    3    | 127.0.0.5       | ",
          "127.0.0.4 - Сервер не синхронизирован (stratum 3)."}},
        // So does a root distance of 16 s (RFC 5905's MAXDISP); just under
        // it the walk goes on.
        {"root distance just under 16 s",
         {with_root_dispersion(hop(3, 2, {127, 0, 0, 4}), 16 * 65536 - 1), hop(4, 1, GPS)},
         "127.0.0.3",
         {"127.0.0.3       |    2    | 127.0.0.4       | ",
          "127.0.0.4       |    1    | GPS             | ",
          "GPS             |    0    | Global Position System"}},
        {"root distance of 16 s",
         {with_root_dispersion(hop(3, 2, {127, 0, 0, 4}), 16 * 65536), hop(4, 1, GPS, false)},
         "127.0.0.3",
         {"127.0.0.3       |    2    | 127.0.0.4       | ",
          "127.0.0.3 - Сервер не синхронизирован (корневое расстояние 16.0 с)."}},
        {"rows before a kiss stay",
         {hop(3, 3, {127, 0, 0, 4}), hop(4, 2, {127, 0, 0, 5}), hop(5, 0, {'R', 'A', 'T', 'E'}),
          hop(6, 1, GPS, false)},
         "127.0.0.3",
         {"127.0.0.3       |    3    | 127.0.0.4       | ",
          "127.0.0.4       |    2    | 127.0.0.5       | ",
          kiss_row("127.0.0.5       |    0    | 82.65.84.69     | "),
          "127.0.0.5 - Код KoD: RATE."}},
        {"a loop is not queried again",
         {hop(3, 2, {127, 0, 0, 4}), hop(4, 3, {127, 0, 0, 3})},
         "127.0.0.3",
         {"127.0.0.3       |    2    | 127.0.0.4       | ",
          "127.0.0.4       |    3    | 127.0.0.3       | ",
          "127.0.0.3 - Цикл в цепочке эталонов."}},
        // A server already queried is the same address whatever text named
        // it: a walk from "localhost" whose server names 127.0.0.1 stops.
        {"a loop through a host name",
         {hop(1, 2, {127, 0, 0, 1})},
         "localhost",
         {"localhost       |    2    | 127.0.0.1       | ",
          "127.0.0.1 - Цикл в цепочке эталонов."}},
        // 16 servers are the most one walk asks; a 17th is not.
        {"the bound of 16 servers", plus(long_chain(16, 19), hop(19, 1, GPS, false)), "127.0.0.3",
         plus(long_chain_rows(16, 19), "127.0.0.19 - Цепочка эталонов длиннее 16 серверов.")},
        // The 16th naming one of the first fifteen is a loop, not a 17th.
        {"a loop at the 16th server", long_chain(16, 5), "127.0.0.3",
         plus(long_chain_rows(16, 5), "127.0.0.5 - Цикл в цепочке эталонов.")},
    });
}

// A server of stratum 1 closes the table with its source: its code, the
// description of the code or "Неизвестно", and ntpd's reference clocks.
TEST(ChainWalk, SourcesOfStratum1) {
    const struct {
        std::array<std::uint8_t, 4> id;
        std::string reference, closing;
    } sources[] = {
        {GPS, "GPS             | ", "GPS             |    0    | Global Position System"},
        {{'X', 'Y', 'Z', 'W'}, "XYZW            | ", "XYZW            |    0    | Неизвестно"},
        {{0, 0, 0, 0}, "                | ", "                |    0    | NULL"},
        {{'A', 0xE9, 'B', 0},
         "A\xC3\xA9"
         "B             | ",
         "A\xC3\xA9"
         "B             |    0    | Неизвестно"},
        // As chronyd's "local stratum 1" names its own clock.
        {{127, 127, 1, 1},
         "127.127.1.1     | ",
         "127.127.1.1     |    0    | некалиброванные локальные часы"},
        {{127, 127, 20, 0}, "127.127.20.0    | ", "127.127.20.0    |    0    | Неизвестно"},
    };
    std::vector<ChainCase> cases;
    for (const auto& s : sources)
        cases.push_back({s.closing.c_str(),
                         {hop(3, 1, s.id), hop(4, 1, GPS, false)},
                         "127.0.0.3",
                         {"127.0.0.3       |    1    | " + s.reference, s.closing}});
    expect_walks(cases);
}

// A reply of stratum 0 or 16 to 255 names no upstream: its row, then one
// line that says why the walk ends there, and no further query.
TEST(ChainWalk, EndsAtAReplyThatNamesNoUpstream) {
    const struct {
        std::uint8_t stratum;
        std::array<std::uint8_t, 4> id;
        std::string row, end;
    } endings[] = {
        {0,
         {'R', 'A', 'T', 'E'},
         kiss_row("127.0.0.3       |    0    | 82.65.84.69     | "),
         "127.0.0.3 - Код KoD: RATE."},
        {0,
         {'I', 'N', 'I', 'T'},
         kiss_row("127.0.0.3       |    0    | 73.78.73.84     | "),
         "127.0.0.3 - Код KoD: INIT."},
        {0,
         {0, 0, 0, 0},
         "127.0.0.3       |    0    | 0.0.0.0         | ",
         "127.0.0.3 - Сервер не синхронизирован (stratum 0)."},
        {0,
         {1, 2, 3, 4},
         "127.0.0.3       |    0    | 1.2.3.4         | ",
         "127.0.0.3 - Сервер не синхронизирован (stratum 0)."},
        {16,
         {127, 0, 0, 4},
         "127.0.0.3       |   16    | 127.0.0.4       | ",
         "127.0.0.3 - Сервер не синхронизирован (stratum 16)."},
        {255,
         {127, 0, 0, 4},
         "127.0.0.3       |   255   | 127.0.0.4       | ",
         "127.0.0.3 - Сервер не синхронизирован (stratum 255)."},
    };
    std::vector<ChainCase> cases;
    for (const auto& e : endings)
        cases.push_back({e.end.c_str(),
                         {hop(3, e.stratum, e.id), hop(4, 1, GPS, false)},
                         "127.0.0.3",
                         {e.row, e.end}});
    expect_walks(cases);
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
    const std::string GROUP = " не запрашивается: зарезервированный или групповой адрес.";
    auto off = [&](std::uint8_t stratum, std::array<std::uint8_t, 4> id) {
        return Hop{SERVER, stratum, id};
    };
    auto never = [](const std::string& address) { return Hop{address, 1, GPS, false}; };
    auto asked = [](const std::string& address) { return Hop{address, 1, GPS, true}; };
    expect_walks({
        {"LOCL",
         {off(10, {'L', 'O', 'C', 'L'}), never("76.79.67.76")},
         SERVER,
         {"192.0.2.10      |   10    | 76.79.67.76     | ",
          "LOCL            |    0    | некалиброванные локальные часы"}},
        {"GPS at stratum 3",
         {off(3, GPS), never("71.80.83.0")},
         SERVER,
         {"192.0.2.10      |    3    | 71.80.83.0      | ",
          "GPS             |    0    | Global Position System"}},
        {"the local clock",
         {off(10, {127, 127, 1, 1}), never("127.127.1.1")},
         SERVER,
         {"192.0.2.10      |   10    | 127.127.1.1     | ",
          "127.127.1.1     |    0    | некалиброванные локальные часы"}},
        {"another reference clock",
         {off(2, {127, 127, 20, 0}), never("127.127.20.0")},
         SERVER,
         {"192.0.2.10      |    2    | 127.127.20.0    | ",
          "127.127.20.0    |    0    | Неизвестно"}},
        {"no reference",
         {off(3, {0, 0, 0, 0})},
         SERVER,
         {"192.0.2.10      |    3    | 0.0.0.0         | ",
          SERVER + " - Эталон не указан (stratum 3)."}},
        {"this network",
         {off(3, {0, 1, 2, 3})},
         SERVER,
         {"192.0.2.10      |    3    | 0.1.2.3         | ", NOT_QUERIED + "0.1.2.3" + GROUP}},
        {"multicast",
         {off(3, {224, 0, 1, 1})},
         SERVER,
         {"192.0.2.10      |    3    | 224.0.1.1       | ", NOT_QUERIED + "224.0.1.1" + GROUP}},
        {"the last of multicast",
         {off(3, {239, 255, 255, 250})},
         SERVER,
         {"192.0.2.10      |    3    | 239.255.255.250 | ",
          NOT_QUERIED + "239.255.255.250" + GROUP}},
        {"reserved",
         {off(3, {240, 0, 0, 1})},
         SERVER,
         {"192.0.2.10      |    3    | 240.0.0.1       | ", NOT_QUERIED + "240.0.0.1" + GROUP}},
        {"broadcast",
         {off(3, {255, 255, 255, 255})},
         SERVER,
         {"192.0.2.10      |    3    | 255.255.255.255 | ",
          NOT_QUERIED + "255.255.255.255" + GROUP}},
        {"the server's own loopback",
         {off(10, {127, 0, 0, 1}), never("127.0.0.1")},
         SERVER,
         {"192.0.2.10      |   10    | 127.0.0.1       | ",
          NOT_QUERIED + "127.0.0.1 не запрашивается: адрес обратной петли сервера."}},
        // An address that only the kernel knows for a broadcast one (a
        // directed broadcast of a network the machine is on): the send is
        // refused, and the walk ends with the line of a group address.
        {"a directed broadcast",
         {Hop{"10.0.0.1", 2, {10, 0, 0, 255}}},
         "10.0.0.1",
         {"10.0.0.1        |    2    | 10.0.0.255      | ", "10.0.0.1 - Эталон 10.0.0.255" + GROUP},
         {"10.0.0.1/24"}},
        {"the loopback network's broadcast",
         {hop(3, 2, {127, 255, 255, 255})},
         "127.0.0.3",
         {"127.0.0.3       |    2    | 127.255.255.255 | ",
          "127.0.0.3 - Эталон 127.255.255.255" + GROUP}},
        // An upstream the kernel has no route to: the namespace has no
        // default route, as a machine on its own networks alone.
        {"an upstream without a route",
         {hop(3, 2, {44, 12, 34, 56})},
         "127.0.0.3",
         {"127.0.0.3       |    2    | 44.12.34.56     | ",
          "127.0.0.3 - Эталон 44.12.34.56 не запрашивается: нет маршрута."}},
        // A server on loopback itself leads on to a loopback upstream, and
        // a private address is followed.
        {"loopback from loopback",
         {hop(3, 2, {127, 0, 0, 1}), asked("127.0.0.1")},
         "127.0.0.3",
         {"127.0.0.3       |    2    | 127.0.0.1       | ",
          "127.0.0.1       |    1    | GPS             | ",
          "GPS             |    0    | Global Position System"}},
        {"a private upstream",
         {off(2, {10, 1, 2, 3}), asked("10.1.2.3")},
         SERVER,
         {"192.0.2.10      |    2    | 10.1.2.3        | ",
          "10.1.2.3        |    1    | GPS             | ",
          "GPS             |    0    | Global Position System"}},
    });
}

// A second server that never answers ends the walk with its timeout line,
// once its wait is over; and the rows before it are written out at once:
// when the second server is asked, standard output (a file here, which the
// server reads as the request comes in) holds the header and the first
// row already.
TEST(ChainWalk, SilentSecondServerEndsWithItsTimeoutLine) {
    ScratchDir dir;
    const std::string out = dir.path() + "/out";
    std::string written_when_asked = "(the second server was not asked)";
    auto r = in_isolated_network([&] {
        NtpReply first;
        first.stratum = 2;
        first.ref_id = {127, 0, 0, 4};
        FakeServer upstream("127.0.0.3", 123, FakeServer::on_our_clock(first));
        FakeServer silent("127.0.0.4", 123, [&](const Bytes&) {
            std::ifstream file(out);
            written_when_asked.assign(std::istreambuf_iterator<char>(file), {});
            return std::vector<Datagram>{};
        });
        ProcessResult run = run_process({"sh", "-c", "exec \"$0\" \"$@\" > \"$NTPCHECK_OUT\"",
                                         ntpcheck_path(), "-r", "127.0.0.3", "-w", "2"},
                                        {"TZ=UTC", "NTPCHECK_OUT=" + out});
        std::ifstream file(out);
        run.out.assign(std::istreambuf_iterator<char>(file), {});
        return run;
    });
    if (!r)
        GTEST_SKIP() << r.why_not;
    SCOPED_TRACE(*r);
    EXPECT_EQ(r->status, 0);
    expect_lines(
        *r, {"127.0.0.3       |    2    | 127.0.0.4       | ", "127.0.0.4 - Ошибка подключения."});
    expect_ended_at_the_limit(*r, 2);
    ASSERT_GE(lines_of(r->out).size(), 2u);
    EXPECT_EQ(written_when_asked, HEADER + lines_of(r->out)[1] + "\n");
}

// A request the kernel will not send (refused, or without a route) is a
// walk's end only for an address that a server named: the host the user
// gave fails, in every mode, as any failed send does. The namespace has no
// default route.
TEST(ChainWalk, ARequestThatCannotBeSentToTheHostIsAFailure) {
    const struct {
        const char* name;
        std::string host;
        std::vector<std::string> networks;  // for the namespace's loopback
        std::string err;
    } cases[] = {
        {"refused, a directed broadcast",
         "10.0.0.255",
         {"10.0.0.1/24"},
         "ntpcheck: cannot send to 10.0.0.255:123: Permission denied\n"},
        {"no route",
         "44.12.34.56",
         {},
         "ntpcheck: cannot send to 44.12.34.56:123: Network is unreachable\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runs = in_isolated_network(
            [&] {
                std::vector<ProcessResult> all;
                for (const std::vector<std::string>& args :
                     {std::vector<std::string>{"-r", c.host}, {"-v", c.host}, {c.host}})
                    all.push_back(ntpcheck(args));
                return all;
            },
            c.networks);
        if (!runs)
            GTEST_SKIP() << runs.why_not;
        for (std::size_t i = 0; i < runs->size(); ++i) {
            const ProcessResult& r = (*runs)[i];
            SCOPED_TRACE(r);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, i == 0 ? HEADER : "");  // -r prints its header first
        }
    }
}

// A send that the kernel refuses at an upstream ends the walk with a line
// that is true of it: a prohibit route and a firewall's reject or drop
// (EACCES, EPERM) as a prohibited send, a blackhole or unreachable route
// (EINVAL, EHOSTUNREACH) as no route, each set up in the namespace for the
// upstream 10.0.0.1 alone, which no fake server answers; to the host
// each stays a failure.
TEST(ChainWalk, ARefusedSendSaysWhatRefusedIt) {
    const std::string PROHIBITED =
        "127.0.0.3 - Эталон 10.0.0.1 не запрашивается: отправка запрещена.";
    const std::string NO_ROUTE = "127.0.0.3 - Эталон 10.0.0.1 не запрашивается: нет маршрута.";
    const std::string NFT =
        "nft add table inet t && nft add chain inet t out "
        "'{ type filter hook output priority 0; }' && nft add rule inet t out "
        "ip daddr 10.0.0.1 ";
    const struct {
        const char* name;
        std::string setup;
        std::string end;
        std::string host_err;
    } cases[] = {
        {"a prohibit route", "ip route add prohibit 10.0.0.1/32", PROHIBITED, "Permission denied"},
        {"a firewall's reject", "ip addr add 10.0.0.2/24 dev lo && " + NFT + "reject", PROHIBITED,
         "Operation not permitted"},
        {"a firewall's drop", "ip addr add 10.0.0.2/24 dev lo && " + NFT + "drop", PROHIBITED,
         "Operation not permitted"},
        // A network of two addresses (RFC 3021) has no broadcast address:
        // the upstream is the other one.
        {"a firewall's reject on a /31", "ip addr add 10.0.0.0/31 dev lo && " + NFT + "reject",
         PROHIBITED, "Operation not permitted"},
        {"a blackhole route", "ip route add blackhole 10.0.0.1/32", NO_ROUTE, "Invalid argument"},
        {"an unreachable route", "ip route add unreachable 10.0.0.1/32", NO_ROUTE,
         "No route to host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runs = in_isolated_network([&] {
            std::vector<ProcessResult> all{run_process({"sh", "-c", c.setup})};
            Chain chain({hop(3, 2, {10, 0, 0, 1})});
            all.push_back(chain.walk("127.0.0.3"));
            all.push_back(ntpcheck({"-r", "10.0.0.1"}));
            return all;
        });
        if (!runs)
            GTEST_SKIP() << runs.why_not;
        const ProcessResult& setup = (*runs)[0];
        ASSERT_EQ(setup.status, 0) << "the namespace's set-up failed: " << setup;
        {
            const ProcessResult& walk = (*runs)[1];
            SCOPED_TRACE(walk);
            EXPECT_EQ(walk.status, 0);
            EXPECT_EQ(walk.err, "");
            expect_lines(walk, {"127.0.0.3       |    2    | 10.0.0.1        | ", c.end});
        }
        const ProcessResult& host = (*runs)[2];
        SCOPED_TRACE(host);
        EXPECT_EQ(host.status, 1);
        EXPECT_EQ(host.out, HEADER);
        EXPECT_EQ(host.err, "ntpcheck: cannot send to 10.0.0.1:123: " + c.host_err + "\n");
    }
}

// README's recipe for scripts, run as README has it: the shell function
// check_time, against a chain of fake servers. With -r the line it gives
// names the server that the last line names, the upstream where the walk
// ended while the host answered, not the host.
TEST(ChainWalk, READMEsRecipeNamesTheServerWhereTheWalkEnded) {
    std::ifstream file(std::string(NTPCHECK_SOURCE_DIR) + "/README.md");
    std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto start = readme.find("check_time() {\n");
    ASSERT_NE(start, std::string::npos) << "README has no function check_time";
    auto end = readme.find("\n}\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string recipe = readme.substr(start, end + 3 - start);
    const std::string bin =
        std::string(ntpcheck_path()).substr(0, std::string(ntpcheck_path()).rfind('/'));
    Hop silent = hop(4, 1, GPS);
    silent.silent = true;
    const struct {
        const char* name;
        std::vector<Hop> hops;
        std::vector<std::string> options;
        std::string said;  // a regular expression
    } cases[] = {
        // Where every server answers, a time limit after README's own
        // overrides it: only an answer that never comes ends a wait.
        {"the host's offset",
         {hop(3, 1, GPS)},
         {"-w", ANSWER_WAIT},
         R"(127\.0\.0\.3: offset -?[0-9.e+-]+ s)"},
        {"an unsynchronised host",
         {with_first(hop(3, 1, GPS), 0xE4)},
         {"-w", ANSWER_WAIT},
         R"(127\.0\.0\.3: unsynchronised)"},
        {"a chain up to its source",
         {hop(3, 2, {127, 0, 0, 4}), hop(4, 1, GPS)},
         {"-r", "-w", ANSWER_WAIT},
         R"(127\.0\.0\.3: chain up to GPS)"},
        {"an unsynchronised upstream",
         {hop(3, 2, {127, 0, 0, 4}), with_first(hop(4, 2, {127, 0, 0, 5}), 0xE4)},
         {"-r", "-w", ANSWER_WAIT},
         R"(127\.0\.0\.4: unsynchronised)"},
        {"an upstream that does not answer",
         {hop(3, 2, {127, 0, 0, 4}), silent},
         {"-r"},
         R"(127\.0\.0\.4: no answer)"},
        {"an upstream's kiss",
         {hop(3, 2, {127, 0, 0, 4}), hop(4, 0, {'R', 'A', 'T', 'E'})},
         {"-r", "-w", ANSWER_WAIT},
         R"(127\.0\.0\.4: refused: RATE)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = in_isolated_network([&] {
            Chain chain(c.hops);
            // The built ntpcheck first on PATH, as an installed one would be.
            std::vector<std::string> argv{
                "bash", "-c", "PATH=" + bin + ":$PATH\n" + recipe + "\ncheck_time \"$@\"", "recipe",
                "127.0.0.3"};
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            return run_process(argv);
        });
        if (!r)
            GTEST_SKIP() << r.why_not;
        SCOPED_TRACE(*r);
        EXPECT_EQ(r->status, 0);
        EXPECT_TRUE(std::regex_match(r->out, std::regex(c.said + "\n")));
    }
}

}  // namespace
