// The built plugin over IPv6 and dual stack, end to end, each test in a
// network namespace of its own whose loopback holds the IPv6 addresses it
// needs: every status from fake servers on IPv6 addresses, a name with A
// and AAAA records (a hosts file of the test's own) asked with -4, -6 and
// --every-address, a link-local address with its zone, a closed port that
// the kernel answers with ICMP (and ICMP errors about other datagrams) and a
// filtered one that it does not, the host texts that are refused, and a
// real chronyd synchronised to an upstream chronyd on an IPv6 address,
// whose reference identifier is a hash that the walk cannot follow.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "chrony.h"
#include "core/fd.h"
#include "fake_server.h"
#include "plugin_command.h"
#include "process.h"
#include "scratch.h"

namespace {

ProcessResult plugin(const std::vector<std::string>& args) {
    return run_process(plugin_command(args));
}

// pattern with {N} for a measured number of seconds to the microsecond
// and {A} for a dotted IPv4 address, as a regular expression of the whole
// text.
std::regex line_pattern(const std::string& pattern) {
    std::string escaped =
        std::regex_replace(pattern, std::regex(R"([.|()+?{}\[\]^$\\*])"), R"(\$&)");
    escaped = std::regex_replace(escaped, std::regex(R"(\\\{N\\\})"), R"([-+]?\d+\.\d{6})");
    escaped = std::regex_replace(escaped, std::regex(R"(\\\{A\\\})"), R"(\d+\.\d+\.\d+\.\d+)");
    return std::regex(escaped);
}

// That r printed the lines of pattern (each line feed its own) and ended
// with status, with nothing on standard error.
void expect_output(const ProcessResult& r, int status, const std::string& pattern) {
    SCOPED_TRACE(r);
    EXPECT_EQ(r.status, status);
    EXPECT_TRUE(std::regex_match(r.out, line_pattern(pattern))) << "expected: " << pattern;
    EXPECT_EQ(r.err, "");
}

const std::string PERF =
    "offset={N}s;60;120;; delay={N}s;;;0; stratum=1;;;0;16 root_distance={N}s;;;0;";

NtpReply kiss(const char* code) {
    NtpReply reply;
    reply.stratum = 0;
    reply.ref_id = {static_cast<std::uint8_t>(code[0]), static_cast<std::uint8_t>(code[1]),
                    static_cast<std::uint8_t>(code[2]), static_cast<std::uint8_t>(code[3])};
    return reply;
}

// A run that was not made, and why, as a failure shows it.
ProcessResult not_made(const std::string& why) {
    ProcessResult r;
    r.err = why;
    return r;
}

// A file of the test's own with text in it; its path.
std::string write_file(const ScratchDir& scratch, const std::string& name,
                       const std::string& text) {
    std::string path = scratch.path() + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file != nullptr) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    return path;
}

// Every status from a server on an IPv6 address, the address bare and in
// brackets, and on ::1: the line as over IPv4, the address never named
// where it is what -H gave.
TEST(DualStackE2E, EveryStatusOverIPv6) {
    NtpReply leap_alarm;
    leap_alarm.first = 0xE4;
    const struct {
        const char* name;
        FakeServer::Handler handler;
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {"a good server",
         FakeServer::on_our_clock(),
         {"-H", "fd00::123"},
         0,
         "NTP OK: offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF + "\n"},
        {"in brackets",
         FakeServer::on_our_clock(),
         {"-H", "[fd00::123]"},
         0,
         "NTP OK: offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF + "\n"},
        {"100 s ahead",
         FakeServer::on_our_clock({}, 100),
         {"-H", "fd00::123"},
         1,
         "NTP WARNING: offset {N} s (warning 60), stratum 1, source GPS, root distance {N} s|" +
             PERF + "\n"},
        {"leap indicator 3",
         FakeServer::on_our_clock(leap_alarm),
         {"-H", "fd00::123"},
         2,
         "NTP CRITICAL: unsynchronised (leap indicator 3): offset {N} s, stratum 1, source GPS, "
         "root distance {N} s|" +
             PERF + "\n"},
        {"INIT",
         FakeServer::answer(kiss("INIT"), true),
         {"-H", "fd00::123"},
         2,
         "NTP CRITICAL: kiss code INIT (not synchronised yet)\n"},
        {"no reply",
         FakeServer::silent(),
         {"-H", "fd00::123", "-t", "1"},
         2,
         "NTP CRITICAL: no response from [fd00::123]:123 within 1 s\n"},
        {"-4 for an IPv6 address",
         FakeServer::on_our_clock(),
         {"-4", "-H", "fd00::123"},
         2,
         "NTP CRITICAL: cannot resolve 'fd00::123': no IPv4 address\n"},
        {"-4 and -6",
         FakeServer::on_our_clock(),
         {"-4", "-6", "-H", "fd00::123"},
         3,
         "NTP UNKNOWN: -4 and -6 together: give one of them, or neither for either family "
         "(check_ntp_server --help has the usage)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = in_isolated_network(
            [&] {
                FakeServer server("fd00::123", 123, c.handler);
                return plugin(c.args);
            },
            {"fd00::123"});
        if (!r)
            GTEST_SKIP() << r.why_not;
        expect_output(*r, c.status, c.line);
    }
    auto loopback = in_isolated_network([] {
        FakeServer server("::1", 123, FakeServer::on_our_clock());
        return plugin({"-H", "::1", "-6"});
    });
    if (!loopback)
        GTEST_SKIP() << loopback.why_not;
    expect_output(
        *loopback, 0,
        "NTP OK: offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF + "\n");
}

// A name with an A and an AAAA record, and one with an AAAA record alone,
// from a hosts file of the test's own: -4 asks the IPv4 server, -6 the
// IPv6 one, each named; --every-address asks both, and the worst names
// itself; -v has a line for each address.
TEST(DualStackE2E, ANameWithAAndAAAARecords) {
    ScratchDir scratch;
    const std::string hosts = write_file(scratch, "hosts",
                                         "127.0.0.1 localhost\n"
                                         "127.0.0.2 dual.lab\n"
                                         "fd00::2 dual.lab\n"
                                         "fd00::2 six.lab\n");
    NtpReply stratum_2;
    stratum_2.stratum = 2;
    stratum_2.ref_id = {127, 0, 0, 3};
    const std::string v4_line = "offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF;
    const std::string stratum_2_perf =
        "offset={N}s;60;120;; delay={N}s;;;0; stratum=2;1;;0;16 root_distance={N}s;;;0;";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"-4", {"-4", "-H", "dual.lab"}, 0, "NTP OK: 127.0.0.2 of dual.lab: " + v4_line + "\n"},
        {"-6",
         {"-6", "-H", "dual.lab"},
         0,
         "NTP OK: fd00::2 of dual.lab: offset {N} s, stratum 2, upstream 127.0.0.3, root "
         "distance {N} s|offset={N}s;60;120;; delay={N}s;;;0; stratum=2;;;0;16 "
         "root_distance={N}s;;;0;\n"},
        {"an AAAA record alone",
         {"-H", "six.lab", "-W", "1"},
         1,
         "NTP WARNING: fd00::2 of six.lab: offset {N} s, stratum 2 (warning 1), upstream "
         "127.0.0.3, root distance {N} s|" +
             stratum_2_perf + "\n"},
        {"-4 for a name with an AAAA record alone",
         {"-4", "-H", "six.lab"},
         2,
         "NTP CRITICAL: cannot resolve 'six.lab': no IPv4 address\n"},
        {"every address, the worst named",
         {"--every-address", "-H", "dual.lab", "-W", "1"},
         1,
         "NTP WARNING: 2 addresses of dual.lab checked, the worst fd00::2: offset {N} s, stratum "
         "2 (warning 1), upstream 127.0.0.3, root distance {N} s|" +
             stratum_2_perf + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = in_isolated_network(
            [&]() -> ProcessResult {
                std::string why_not = bind_in_own_mounts(hosts, "/etc/hosts");
                if (!why_not.empty())
                    return not_made(why_not);
                FakeServer v4("127.0.0.2", 123, FakeServer::on_our_clock());
                FakeServer v6("fd00::2", 123, FakeServer::on_our_clock(stratum_2));
                return plugin(c.args);
            },
            {"127.0.0.2", "fd00::2"});
        if (!r)
            GTEST_SKIP() << r.why_not;
        expect_output(*r, c.status, c.out);
    }
    // Without -4 or -6, the first address of either family, named.
    auto first = in_isolated_network(
        [&]() -> ProcessResult {
            std::string why_not = bind_in_own_mounts(hosts, "/etc/hosts");
            if (!why_not.empty())
                return not_made(why_not);
            FakeServer v4("127.0.0.2", 123, FakeServer::on_our_clock());
            FakeServer v6("fd00::2", 123, FakeServer::on_our_clock());
            return plugin({"-H", "dual.lab", "-v", "--every-address"});
        },
        {"127.0.0.2", "fd00::2"});
    if (!first)
        GTEST_SKIP() << first.why_not;
    SCOPED_TRACE(*first);
    EXPECT_EQ(first->status, 0);
    EXPECT_TRUE(std::regex_search(
        first->out, line_pattern("127.0.0.2: OK, offset {N} s, stratum 1, source GPS, root "
                                 "distance {N} s\n")));
    EXPECT_TRUE(std::regex_search(
        first->out, line_pattern("fd00::2: OK, offset {N} s, stratum 1, source GPS, root "
                                 "distance {N} s\n")));
    // Its own line of -v, which says what the kernel left untimed where it
    // did (no transmit stamp under an emulator, say).
    EXPECT_TRUE(std::regex_search(
        first->out, std::regex(R"(\nfd00::2: offset [-+]?\d+\.\d{6} s(, uncertain by \d+\.\d{6} s )"
                               R"(\([^)]*\))?, delay )")));
}

// Every address of a name, at once within the one -t: one that does not
// answer, one that has not synchronised (INIT) and a good one. The worst
// status wins, the line names how many were checked and which was worst,
// and -v has each address's line; the good one's performance data stand
// where the worst has none.
TEST(DualStackE2E, EveryAddressWithOneDeadOneInitOneGood) {
    ScratchDir scratch;
    const std::string hosts = write_file(scratch, "hosts",
                                         "127.0.0.10 three.lab\n"
                                         "127.0.0.11 three.lab\n"
                                         "fd00::12 three.lab\n");
    auto r = in_isolated_network(
        [&]() -> ProcessResult {
            std::string why_not = bind_in_own_mounts(hosts, "/etc/hosts");
            if (!why_not.empty())
                return not_made(why_not);
            FakeServer dead("127.0.0.10", 123, FakeServer::silent());
            FakeServer init("127.0.0.11", 123, FakeServer::answer(kiss("INIT"), true));
            FakeServer good("fd00::12", 123, FakeServer::on_our_clock());
            return plugin({"-H", "three.lab", "--every-address", "-t", "2", "-v"});
        },
        {"127.0.0.10", "127.0.0.11", "fd00::12"});
    if (!r)
        GTEST_SKIP() << r.why_not;
    SCOPED_TRACE(*r);
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->err, "");
    // Both bad ones are CRITICAL: the worst is the first of them in the
    // resolver's order.
    const std::string dead = "127.0.0.10: no response from 127.0.0.10:123 within 2 s";
    const std::string init = "127.0.0.11: kiss code INIT (not synchronised yet)";
    const std::string line = r->out.substr(0, r->out.find('\n'));
    EXPECT_TRUE(std::regex_match(line, line_pattern("NTP CRITICAL: 3 addresses of three.lab "
                                                    "checked, the worst " +
                                                    dead + "|" + PERF)) ||
                std::regex_match(line, line_pattern("NTP CRITICAL: 3 addresses of three.lab "
                                                    "checked, the worst " +
                                                    init + "|" + PERF)))
        << line;
    EXPECT_NE(r->out.find("\n127.0.0.10: CRITICAL, no response from 127.0.0.10:123 within 2 s\n"),
              std::string::npos);
    EXPECT_NE(r->out.find("\n127.0.0.11: CRITICAL, kiss code INIT (not synchronised yet)\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(
        r->out, line_pattern(
                    "\nfd00::12: OK, offset {N} s, stratum 1, source GPS, root distance {N} s\n")));
    expect_ended_at_the_limit(*r, 2);
}

// A closed port, which the kernel answers with ICMP port unreachable,
// ends the check at once, over either family, and so does a firewall's
// reject (host unreachable, administratively prohibited); a port whose
// requests a firewall drops answers nothing, and the check waits its
// whole -t.
TEST(DualStackE2E, AClosedPortEndsAtOnceAFilteredOneWaits) {
    const double limit = 20;
    for (const std::string address : {"127.0.0.9", "fd00::9"}) {
        SCOPED_TRACE(address);
        auto r = in_isolated_network(
            [&] {
                return plugin({"-H", address, "-t", std::to_string(static_cast<int>(limit))});
            },
            {"127.0.0.9", "fd00::9"});
        if (!r)
            GTEST_SKIP() << r.why_not;
        expect_output(
            *r, 2,
            "NTP CRITICAL: port 123 of " + address + " unreachable (ICMP): the port is closed\n");
        EXPECT_LT(r->seconds, limit) << "it waited out its -t as if nothing had come back";
    }
    // A firewall that rejects: its ICMP error ends the check at once too.
    const struct {
        const char* address;
        const char* rule;
        std::string out;
    } rejected[] = {
        {"127.0.0.9", "meta nfproto ipv4 udp dport 123 reject with icmp type host-unreachable",
         "NTP CRITICAL: 127.0.0.9 unreachable (ICMP): " + std::string(std::strerror(EHOSTUNREACH)) +
             "\n"},
        {"fd00::9", "meta nfproto ipv6 udp dport 123 reject with icmpv6 type admin-prohibited",
         "NTP CRITICAL: fd00::9 unreachable (ICMP): administratively prohibited\n"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.rule);
        struct Rejected {
            ProcessResult setup, run;
        };
        auto r = in_isolated_network(
            [&] {
                Rejected f;
                f.setup = run_process({"sh", "-c",
                                       "nft add table inet t && nft add chain inet t in '{ type "
                                       "filter hook input priority 0; }' && nft add rule inet t "
                                       "in " +
                                           std::string(c.rule)});
                if (f.setup.status == 0)
                    f.run =
                        plugin({"-H", c.address, "-t", std::to_string(static_cast<int>(limit))});
                return f;
            },
            {"127.0.0.9", "fd00::9"});
        if (!r)
            GTEST_SKIP() << r.why_not;
        if (r->setup.status != 0)
            GTEST_SKIP() << "no nftables here: " << r->setup;
        expect_output(r->run, 2, c.out);
        EXPECT_LT(r->run.seconds, limit) << "it waited out its -t as if nothing had come back";
    }
    struct Filtered {
        ProcessResult setup, run;
    };
    auto filtered = in_isolated_network(
        [] {
            Filtered f;
            f.setup = run_process({"sh", "-c",
                                   "nft add table inet t && nft add chain inet t in '{ type "
                                   "filter hook input priority 0; }' && nft add rule inet t in "
                                   "udp dport 123 drop"});
            if (f.setup.status == 0)
                f.run = plugin({"-H", "127.0.0.9", "-t", "2"});
            return f;
        },
        {"127.0.0.9"});
    if (!filtered)
        GTEST_SKIP() << filtered.why_not;
    if (filtered->setup.status != 0)
        GTEST_SKIP() << "no nftables here: " << filtered->setup;
    expect_output(filtered->run, 2, "NTP CRITICAL: no response from 127.0.0.9:123 within 2 s\n");
    expect_ended_at_the_limit(filtered->run, 2);
}

// RFC 1071's checksum of bytes.
std::uint16_t internet_checksum(const Bytes& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        sum +=
            static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    while ((sum >> 16) != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// An ICMP port unreachable (RFC 792) as a host sends it about a UDP
// datagram of payload from from to to: the IPv4 header and the UDP header
// it quotes, then the payload. Sent from a raw socket of this namespace
// to from's address.
void send_port_unreachable(const sockaddr_in& from, const sockaddr_in& to, const Bytes& payload) {
    Bytes quoted(28, 0);
    quoted[0] = 0x45;  // IPv4, a header of 20 bytes
    put16(quoted, 2, static_cast<std::uint16_t>(28 + payload.size()));
    quoted[8] = 64;  // time to live
    quoted[9] = IPPROTO_UDP;
    std::memcpy(&quoted[12], &from.sin_addr, 4);
    std::memcpy(&quoted[16], &to.sin_addr, 4);
    put16(quoted, 10, internet_checksum(Bytes(quoted.begin(), quoted.begin() + 20)));
    std::memcpy(&quoted[20], &from.sin_port, 2);
    std::memcpy(&quoted[22], &to.sin_port, 2);
    put16(quoted, 24, static_cast<std::uint16_t>(8 + payload.size()));
    Bytes icmp{3, 3, 0, 0, 0, 0, 0, 0};  // destination unreachable, port
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    icmp.insert(icmp.end(), payload.begin(), payload.end());
    put16(icmp, 2, internet_checksum(icmp));
    Fd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    sockaddr_in back = from;
    back.sin_port = 0;
    sendto(raw.get(), icmp.data(), icmp.size(), 0, reinterpret_cast<const sockaddr*>(&back),
           sizeof back);
}

// An ICMP error ends the check only where it is about the request: the
// destination it quotes is the server's address and port, and the bytes
// it quotes are the request's own. One about another port, another
// address or other bytes changes nothing: the reply that follows it is
// the check's.
TEST(DualStackE2E, AnIcmpErrorAboutAnotherDatagramChangesNothing) {
    const struct {
        const char* name;
        const char* address;
        std::uint16_t port;
        bool same_bytes;
        int status;
        std::string out;
    } cases[] = {
        {"about the request", "127.0.0.9", 123, true, 2,
         "NTP CRITICAL: port 123 of 127.0.0.9 unreachable (ICMP): the port is closed\n"},
        {"about another port", "127.0.0.9", 124, true, 0,
         "NTP OK: offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF + "\n"},
        {"about another address", "127.0.0.8", 123, true, 0,
         "NTP OK: offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF + "\n"},
        {"about other bytes", "127.0.0.9", 123, false, 0,
         "NTP OK: offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = in_isolated_network(
            [&] {
                const FakeServer* self = nullptr;
                FakeServer::Handler reply = FakeServer::on_our_clock();
                FakeServer server("127.0.0.9", 123, [&](const Bytes& request) {
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(c.port);
                    inet_pton(AF_INET, c.address, &to.sin_addr);
                    Bytes quoted = request;
                    if (!c.same_bytes)
                        quoted[47] ^= 1;  // the last byte of its transmit time stamp
                    send_port_unreachable(self->last_source(), to, quoted);
                    // The reply after it, a while later, so that the error
                    // is seen alone first.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    return reply(request);
                });
                self = &server;
                return plugin({"-H", "127.0.0.9", "-t", "10"});
            },
            {"127.0.0.9", "127.0.0.8"});
        if (!r)
            GTEST_SKIP() << r.why_not;
        expect_output(*r, c.status, c.out);
    }
}

// What -H cannot be: each refused, or failing, with one line.
TEST(DualStackE2E, HostsThatAreNoAddressSayWhyInOneLine) {
    const std::string see = " (check_ntp_server --help has the usage)\n";
    const struct {
        std::string host;
        int status;
        std::string out;
    } cases[] = {
        {"[::1]:123", 3,
         "NTP UNKNOWN: -H/--hostname: '[::1]:123' has something after its bracket: give the port "
         "with -p, the address without one" +
             see},
        {"[::1", 3, "NTP UNKNOWN: -H/--hostname: '[::1' has no closing bracket" + see},
        {"[localhost]", 3,
         "NTP UNKNOWN: -H/--hostname: '[localhost]' has brackets around no IPv6 address" + see},
        {"fe80::1%nosuch", 2,
         "NTP CRITICAL: cannot resolve 'fe80::1%nosuch': not an IPv6 address, or its zone names "
         "no interface here\n"},
        // A zone that names an interface is taken; this one has no route.
        {"fe80::1%lo", 2,
         "NTP CRITICAL: cannot send to [fe80::1%lo]:123: Network is unreachable\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto r = in_isolated_network([&] { return plugin({"-H", c.host, "-t", "1"}); });
        if (!r)
            GTEST_SKIP() << r.why_not;
        SCOPED_TRACE(*r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->err, "");
    }
}

// A link-local address with the zone that names its interface is asked
// there, bare or in brackets, and named as given.
TEST(DualStackE2E, ALinkLocalAddressWithItsZone) {
#ifdef NTPCHECK_EMULATOR
    if constexpr (std::endian::native == std::endian::big)
        GTEST_SKIP() << "under qemu's user-mode emulation of a big-endian target, a request to a "
                        "link-local address with its zone gets no answer";
#endif
    for (const std::string host : {"fe80::5%lo", "[fe80::5%lo]"}) {
        SCOPED_TRACE(host);
        auto r = in_isolated_network(
            [&] {
                FakeServer server("fe80::5%lo", 123, FakeServer::on_our_clock());
                return plugin({"-H", host, "-t", "2"});
            },
            {"fe80::5"});
        if (!r)
            GTEST_SKIP() << r.why_not;
        expect_output(
            *r, 0,
            "NTP OK: offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF + "\n");
    }
}

// RFC 5905, section 7.3: a server synchronised to an IPv6 upstream names
// the first four bytes of the MD5 hash of the upstream's address as its
// reference identifier: for fd00::1, 3f 69 7d a5, which reads as the IPv4
// address 63.105.125.165. Real chronyd servers on fd00::2 and on
// 127.0.0.2, clients of a real chronyd on fd00::1, show it; the walk from
// either takes it for an IPv4 upstream and has no route to it here. From
// fd00::2, asked over IPv6, the plugin says that such a server may name
// its upstream so, and with -6 asks no IPv4 address at all; from
// 127.0.0.2 nothing tells, and ntpcheck and the plugin end as at any
// upstream without a route.
TEST(DualStackE2E, AChainOverIPv6CannotBeFollowedPastItsHash) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    const TestDeadline deadline;
    auto r = in_isolated_network(
        [&] {
            ChronyServer top("fd00::1", 123);
            ChronyServer client("fd00::2", 123, std::string("fd00::1"));
            ChronyServer v4_client("127.0.0.2", 123, std::string("fd00::1"));
            LogsOnFailure logs({{"the upstream chronyd", [&] { return top.log(); }},
                                {"its IPv6 client", [&] { return client.log(); }},
                                {"its IPv4 client", [&] { return v4_client.log(); }}});
            if (!top.wait_for_stratum(1, deadline.left() / 2) ||
                !client.wait_for_stratum(2, deadline.left() / 2) ||
                !v4_client.wait_for_stratum(2, deadline.left() / 2)) {
                ADD_FAILURE() << "the servers did not come into step";
                return std::vector<ProcessResult>{};
            }
            return std::vector<ProcessResult>{
                plugin({"-H", "fd00::1", "-t", ANSWER_WAIT}),
                plugin({"-H", "fd00::2", "-r", "-t", ANSWER_WAIT}),
                plugin({"-H", "fd00::2", "-r", "-6", "-t", ANSWER_WAIT}),
                plugin({"-H", "127.0.0.2", "-r", "-t", ANSWER_WAIT}),
                ntpcheck({"-r", "127.0.0.2"})};
        },
        {"fd00::1", "fd00::2", "127.0.0.2"});
    if (!r)
        GTEST_SKIP() << r.why_not;
    ASSERT_EQ(r->size(), 5u);
    expect_output(
        (*r)[0], 0,
        "NTP OK: offset {N} s, stratum 1, source GPS, root distance {N} s|" + PERF + "\n");
    const std::string host =
        "offset {N} s, stratum 2, upstream 63.105.125.165, root distance {N} s, chain not "
        "verified from here: ";
    const std::string chain_perf =
        "|offset={N}s;60;120;; delay={N}s;;;0; stratum=2;;;0;16 root_distance={N}s;;;0; "
        "chain=1;;;0;16\n";
    const std::string remark =
        " (a server asked over IPv6 may name an IPv6 upstream by a hash of its address, which "
        "no walk can follow)" +
        chain_perf;
    expect_output((*r)[1], 1,
                  "NTP WARNING: " + host + "no route to 63.105.125.165, named by fd00::2" + remark);
    expect_output((*r)[2], 1,
                  "NTP WARNING: " + host +
                      "63.105.125.165, named by fd00::2, is an IPv4 address, which -6 leaves out" +
                      remark);
    expect_output(
        (*r)[3], 1,
        "NTP WARNING: " + host + "no route to 63.105.125.165, named by 127.0.0.2" + chain_perf);
    const ProcessResult& table = (*r)[4];
    SCOPED_TRACE(table);
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.err, "");
    EXPECT_TRUE(std::regex_search(
        table.out, std::regex(R"(\n127\.0\.0\.2 +\| +2 +\| 63\.105\.125\.165 +\|)")));
    EXPECT_TRUE(table.out.ends_with(
        "\n127.0.0.2 - Эталон 63.105.125.165 не запрашивается: нет маршрута.\n"));
}

}  // namespace
