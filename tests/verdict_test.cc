// What a reply means, in-process over one table of replies: whether it
// carries time, what the reports show of it, and where a chain walk goes
// after its row. No sockets, no root: the end-to-end tests show what only
// a process shows (what was sent, and to whom).
#include "verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fake_server.h"

namespace {

NTPPacket decode(const NtpReply& reply) {
    NTPPacket packet;
    packet.unpack(reply.bytes());
    return packet;
}

// A step as one line of text, so that a table can say what it wants.
std::string describe(const Step& step) {
    if (const auto* follow = std::get_if<Follow>(&step))
        return "follow " + follow->server;
    if (const auto* source = std::get_if<Source>(&step))
        return "source " + source->name + ": " + source->description;
    const Stop& stop = std::get<Stop>(step);
    const char* why[] = {
        "kiss", "no reference", "unsynchronised", "reserved or group", "server loopback",
        "loop", "too long"};
    std::string text = std::string("stop ") + why[static_cast<int>(stop.why)] + " " + stop.server;
    if (!stop.detail.empty())
        text += " " + stop.detail;
    return text + " (" + std::to_string(stop.stratum) + ")";
}

constexpr std::uint32_t OFF_LOOPBACK = 0xC6336407;  // 198.51.100.7, never sent to
constexpr std::uint32_t ON_LOOPBACK = 0x7F000003;   // 127.0.0.3

TEST(Verdict, OneTableOfReplies) {
    const Timestamp zero{0, 0};
    const Timestamp set{NTP_2024, 0};
    // clang-format off
    const struct {
        const char* name;
        std::uint8_t first, stratum;
        std::array<std::uint8_t, 4> id;
        Timestamp receive, transmit;
        std::uint32_t request_address;
        std::string kiss;     // the kiss code, or empty
        std::string missing;  // what missing_time() says, or empty
        std::string step;     // describe(next_step(...)) from server "S"
    } cases[] = {
        // Kisses: stratum 0 and four printable ASCII bytes, whatever their
        // time stamps; ntpsec's RATE copies our own request's everywhere.
        {"RATE", 0xDC, 0, {'R', 'A', 'T', 'E'}, set, set, ON_LOOPBACK, "RATE", "", "stop kiss S RATE (0)"},
        {"DENY, no time stamps", 0xE4, 0, {'D', 'E', 'N', 'Y'}, zero, zero, ON_LOOPBACK, "DENY", "", "stop kiss S DENY (0)"},
        {"INIT", 0xE4, 0, {'I', 'N', 'I', 'T'}, set, set, ON_LOOPBACK, "INIT", "", "stop kiss S INIT (0)"},
        {"!!!!", 0x24, 0, {'!', '!', '!', '!'}, set, set, ON_LOOPBACK, "!!!!", "", "stop kiss S !!!! (0)"},
        {"~~~~", 0x24, 0, {'~', '~', '~', '~'}, set, set, ON_LOOPBACK, "~~~~", "", "stop kiss S ~~~~ (0)"},
        // Not kisses: a blank, DEL, a zero byte, a byte past ASCII, and a
        // printable code at any other stratum.
        {"blank", 0x24, 0, {' ', 'A', 'B', 'C'}, set, set, ON_LOOPBACK, "", "", "stop no reference S (0)"},
        {"DEL", 0x24, 0, {'A', 'B', 'C', 0x7F}, set, set, ON_LOOPBACK, "", "", "stop no reference S (0)"},
        {"GPS at stratum 0", 0x24, 0, {'G', 'P', 'S', 0}, set, set, ON_LOOPBACK, "", "", "stop no reference S (0)"},
        {"0xC1", 0x24, 0, {'A', 0xC1, 'B', 'C'}, set, set, ON_LOOPBACK, "", "", "stop no reference S (0)"},
        {"unsynchronised chronyd", 0xE4, 0, {0, 0, 0, 0}, set, set, ON_LOOPBACK, "", "", "stop no reference S (0)"},
        {"RATE at stratum 1", 0x24, 1, {'R', 'A', 'T', 'E'}, set, set, ON_LOOPBACK, "", "", "source RATE: Неизвестно"},
        {"RATE at stratum 2", 0x24, 2, {'R', 'A', 'T', 'E'}, set, set, ON_LOOPBACK, "", "", "follow 82.65.84.69"},
        // Unset time stamps: no reply, unless it is a kiss.
        {"no transmit", 0x24, 2, {127, 0, 0, 4}, set, zero, ON_LOOPBACK, "", "no transmit time stamp", "follow 127.0.0.4"},
        {"no receive", 0x24, 2, {127, 0, 0, 4}, zero, set, ON_LOOPBACK, "", "no receive time stamp", "follow 127.0.0.4"},
        {"neither", 0x24, 2, {127, 0, 0, 4}, zero, zero, ON_LOOPBACK, "", "no receive and no transmit time stamp", "follow 127.0.0.4"},
        {"only the fraction set", 0x24, 2, {127, 0, 0, 4}, {0, 1}, {0, 1}, ON_LOOPBACK, "", "", "follow 127.0.0.4"},
        // Stratum 1 closes the table with its source: its code, or ntpd's
        // reference clocks (chronyd's "local stratum 1" names 127.127.1.1).
        {"GPS", 0x24, 1, {'G', 'P', 'S', 0}, set, set, ON_LOOPBACK, "", "", "source GPS: Global Position System"},
        {"NULL", 0x24, 1, {0, 0, 0, 0}, set, set, ON_LOOPBACK, "", "", "source : NULL"},
        {"unknown code", 0x24, 1, {'X', 'Y', 'Z', 'W'}, set, set, ON_LOOPBACK, "", "", "source XYZW: Неизвестно"},
        {"local clock at 1", 0x24, 1, {127, 127, 1, 1}, set, set, ON_LOOPBACK, "", "", "source 127.127.1.1: некалиброванные локальные часы"},
        {"clock type 20 at 1", 0x24, 1, {127, 127, 20, 0}, set, set, ON_LOOPBACK, "", "", "source 127.127.20.0: Неизвестно"},
        {"127.126 at 1 is text", 0x24, 1, {127, 126, 1, 1}, set, set, ON_LOOPBACK, "", "", "source \x7f~\x01\x01: Неизвестно"},
        // Stratum 16 to 255: not synchronised.
        {"stratum 16", 0x24, 16, {127, 0, 0, 4}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (16)"},
        {"stratum 255", 0x24, 255, {127, 0, 0, 4}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (255)"},
        // Strata 2 to 15: the identifier is the next server only when it
        // can be one.
        {"LOCL", 0x24, 10, {'L', 'O', 'C', 'L'}, set, set, OFF_LOOPBACK, "", "", "source LOCL: некалиброванные локальные часы"},
        {"GPS at 3", 0x24, 3, {'G', 'P', 'S', 0}, set, set, OFF_LOOPBACK, "", "", "source GPS: Global Position System"},
        {"GPSX", 0x24, 3, {'G', 'P', 'S', 'X'}, set, set, OFF_LOOPBACK, "", "", "follow 71.80.83.88"},
        {"local clock", 0x24, 10, {127, 127, 1, 1}, set, set, OFF_LOOPBACK, "", "", "source 127.127.1.1: некалиброванные локальные часы"},
        {"local clock unit 255", 0x24, 10, {127, 127, 1, 255}, set, set, ON_LOOPBACK, "", "", "source 127.127.1.255: некалиброванные локальные часы"},
        {"clock type 20", 0x24, 2, {127, 127, 20, 0}, set, set, OFF_LOOPBACK, "", "", "source 127.127.20.0: Неизвестно"},
        {"clock type 0", 0x24, 2, {127, 127, 0, 1}, set, set, OFF_LOOPBACK, "", "", "source 127.127.0.1: Неизвестно"},
        {"0.0.0.0", 0x24, 3, {0, 0, 0, 0}, set, set, OFF_LOOPBACK, "", "", "stop no reference S (3)"},
        {"0/8", 0x24, 3, {0, 1, 2, 3}, set, set, OFF_LOOPBACK, "", "", "stop reserved or group S 0.1.2.3 (3)"},
        {"multicast", 0x24, 3, {224, 0, 1, 1}, set, set, OFF_LOOPBACK, "", "", "stop reserved or group S 224.0.1.1 (3)"},
        {"last multicast", 0x24, 3, {239, 255, 255, 250}, set, set, OFF_LOOPBACK, "", "", "stop reserved or group S 239.255.255.250 (3)"},
        {"reserved", 0x24, 3, {240, 0, 0, 1}, set, set, OFF_LOOPBACK, "", "", "stop reserved or group S 240.0.0.1 (3)"},
        {"broadcast", 0x24, 3, {255, 255, 255, 255}, set, set, OFF_LOOPBACK, "", "", "stop reserved or group S 255.255.255.255 (3)"},
        {"loopback from off loopback", 0x24, 10, {127, 0, 0, 1}, set, set, OFF_LOOPBACK, "", "", "stop server loopback S 127.0.0.1 (10)"},
        {"loopback from loopback", 0x24, 2, {127, 0, 0, 1}, set, set, ON_LOOPBACK, "", "", "follow 127.0.0.1"},
        {"127.126 is loopback", 0x24, 2, {127, 126, 1, 1}, set, set, OFF_LOOPBACK, "", "", "stop server loopback S 127.126.1.1 (2)"},
        {"private", 0x24, 2, {10, 1, 2, 3}, set, set, OFF_LOOPBACK, "", "", "follow 10.1.2.3"},
        {"public", 0x24, 15, {203, 0, 113, 5}, set, set, OFF_LOOPBACK, "", "", "follow 203.0.113.5"},
        {"last before multicast", 0x24, 2, {223, 255, 255, 255}, set, set, OFF_LOOPBACK, "", "", "follow 223.255.255.255"},
        {"an IPv6 upstream's hash", 0x24, 2, {207, 64, 77, 200}, set, set, ON_LOOPBACK, "", "", "follow 207.64.77.200"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NtpReply reply;
        reply.first = c.first;
        reply.stratum = c.stratum;
        reply.ref_id = c.id;
        reply.receive = c.receive;
        reply.transmit = c.transmit;
        NTPPacket packet = decode(reply);
        EXPECT_EQ(kiss_code(packet).value_or(""), c.kiss);
        EXPECT_EQ(read_reply(packet, 0).kiss.value_or(""), c.kiss);
        EXPECT_EQ(missing_time(packet).value_or(""), c.missing);
        EXPECT_EQ(describe(next_step("S", packet, c.request_address, {c.request_address})), c.step);
    }
}

// A chain that leads back to a server already queried ends with the loop
// line, naming that server, even where it would also be the 17th: the chain
// goes no further either way, and the loop is what is wrong.
TEST(Verdict, LoopBeforeTheBoundOfSixteen) {
    NtpReply reply;
    reply.stratum = 2;
    std::set<std::uint32_t> queried;
    for (std::uint32_t host = 1; host <= 15; ++host)
        queried.insert(0x7F000000 + host);
    const struct {
        std::uint8_t next;  // the identifier is 127.0.0.next
        std::size_t queried;
        std::string step;
    } cases[] = {
        {16, 15, "follow 127.0.0.16"},
        {3, 15, "stop loop 127.0.0.3 (2)"},
        {17, 16, "stop too long 127.0.0.17 (2)"},
        {3, 16, "stop loop 127.0.0.3 (2)"},
        {16, 16, "stop loop 127.0.0.16 (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        std::set<std::uint32_t> seen = queried;
        if (c.queried == 16)
            seen.insert(0x7F000010);  // 127.0.0.16
        reply.ref_id = {127, 0, 0, c.next};
        EXPECT_EQ(describe(next_step("127.0.0.15", decode(reply), 0x7F00000F, seen)), c.step);
    }
}

TEST(Verdict, ClockOffsetOfTheNtpFormula) {
    NTPPacket reply;
    double t = 1704067200.0;
    reply.originate = t;
    reply.receive = reply.transmit = t + 0.25;
    EXPECT_EQ(clock_offset(reply, t + 0.375), 0.0625);
    EXPECT_EQ(read_reply(reply, t + 0.375).offset, 0.0625);
    EXPECT_FALSE(read_reply(reply, t + 0.375).kiss);
    reply.receive = reply.transmit = t;
    EXPECT_EQ(clock_offset(reply, t), 0.0);
    // Server 10 s ahead, 0.2 s each way.
    reply.receive = t + 10.2;
    reply.transmit = t + 10.3;
    EXPECT_DOUBLE_EQ(clock_offset(reply, t + 0.5), 10.0);
}

}  // namespace
