// Which datagram is the reply, and what a reply means, in-process over
// tables: each rule of the reply and their order, what the run says at the
// deadline, whether a reply carries time and what the reports show of it,
// and where a chain walk goes after its row. No sockets, no root: the
// end-to-end tests show what only a process shows (what was sent, and to
// whom).
#include "core/verdict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <variant>

#include "stop_reasons.h"
#include "wire.h"

namespace {

// A step as one line of text, so that a table can say what it wants.
std::string describe(const Step& step) {
    if (const auto* follow = std::get_if<Follow>(&step))
        return "follow " + follow->server;
    if (const auto* source = std::get_if<Source>(&step))
        return "source " + source->name + ": " + source->description;
    const Stop& stop = std::get<Stop>(step);
    std::string why = stop_reason_name(stop.why);
    if (stop.why == Stop::Why::unsynchronised && !stop.unsynchronised.declared())
        why = "root distance";
    std::string text = "stop " + why + " " + stop.server;
    if (!stop.kiss.empty())
        text += " " + stop.kiss;
    if (!stop.next.empty())
        text += " " + stop.next;
    return text + " (" + std::to_string(stop.stratum) + ")";
}

// Whether a verdict is of an unsynchronised server, and by which rule.
enum class By { none, declared, root_distance };
By unsynchronised_by(const Verdict& verdict) {
    const auto* server = std::get_if<Unsynchronised>(&verdict);
    if (server == nullptr)
        return By::none;
    return server->declared() ? By::declared : By::root_distance;
}

// The code of a kiss, or empty.
std::string kiss_of(const Verdict& verdict) {
    const auto* kiss = std::get_if<Kiss>(&verdict);
    return kiss ? kiss->code : "";
}

// What follows the row of packet, read as the walk reads it.
Step step_after(std::string_view server, const NTPPacket& packet, std::uint32_t request_address,
                const std::set<std::uint32_t>& queried) {
    return next_step(server, read_reply(packet, 0, 0, request_address), queried);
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
        bool unsynchronised = false;  // what read_reply() says, by the server's own word
        std::string contradicts = {};  // what contradictory_time() says of the server's stamps alone
    } cases[] = {
        // Kisses: stratum 0 and four printable ASCII bytes, whatever their
        // time stamps; ntpsec's RATE copies our own request's everywhere.
        {"RATE", 0xDC, 0, {'R', 'A', 'T', 'E'}, set, set, ON_LOOPBACK, "RATE", "", "stop kiss S RATE (0)"},
        {"DENY, no time stamps", 0xE4, 0, {'D', 'E', 'N', 'Y'}, zero, zero, ON_LOOPBACK, "DENY", "no receive and no transmit time stamp", "stop kiss S DENY (0)"},
        {"INIT", 0xE4, 0, {'I', 'N', 'I', 'T'}, set, set, ON_LOOPBACK, "INIT", "", "stop kiss S INIT (0)"},
        {"!!!!", 0x24, 0, {'!', '!', '!', '!'}, set, set, ON_LOOPBACK, "!!!!", "", "stop kiss S !!!! (0)"},
        {"~~~~", 0x24, 0, {'~', '~', '~', '~'}, set, set, ON_LOOPBACK, "~~~~", "", "stop kiss S ~~~~ (0)"},
        // Not kisses: a blank, DEL, a zero byte, a byte past ASCII, and a
        // printable code at any other stratum. Stratum 0 without a kiss is
        // a server that says it is not synchronised.
        {"blank", 0x24, 0, {' ', 'A', 'B', 'C'}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (0)", true},
        {"DEL", 0x24, 0, {'A', 'B', 'C', 0x7F}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (0)", true},
        {"GPS at stratum 0", 0x24, 0, {'G', 'P', 'S', 0}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (0)", true},
        {"0xC1", 0x24, 0, {'A', 0xC1, 'B', 'C'}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (0)", true},
        {"unsynchronised chronyd", 0xE4, 0, {0, 0, 0, 0}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (0)", true},
        {"0.0.0.0 at 0, LI 0", 0x24, 0, {0, 0, 0, 0}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (0)", true},
        {"RATE at stratum 1", 0x24, 1, {'R', 'A', 'T', 'E'}, set, set, ON_LOOPBACK, "", "", "source RATE: Неизвестно"},
        {"RATE at stratum 2", 0x24, 2, {'R', 'A', 'T', 'E'}, set, set, ON_LOOPBACK, "", "", "follow 82.65.84.69"},
        // Unset time stamps: no reply, unless it is a kiss.
        {"no transmit", 0x24, 2, {127, 0, 0, 4}, set, zero, ON_LOOPBACK, "", "no transmit time stamp", "follow 127.0.0.4"},
        {"no receive", 0x24, 2, {127, 0, 0, 4}, zero, set, ON_LOOPBACK, "", "no receive time stamp", "follow 127.0.0.4"},
        {"neither", 0x24, 2, {127, 0, 0, 4}, zero, zero, ON_LOOPBACK, "", "no receive and no transmit time stamp", "follow 127.0.0.4"},
        {"only the fraction set", 0x24, 2, {127, 0, 0, 4}, {0, 1}, {0, 1}, ON_LOOPBACK, "", "", "follow 127.0.0.4"},
        // A transmit before the receive, by a second or by 2^-20 s: no
        // reading of a clock, unless it is a kiss (ntpsec's RATE copies
        // whatever it likes).
        {"transmit a second before receive", 0x24, 2, {127, 0, 0, 4}, {NTP_2024 + 1, 0}, set, ON_LOOPBACK, "", "", "follow 127.0.0.4", false, "a transmit time stamp before its receive time stamp"},
        {"transmit 2^-20 s before receive", 0x24, 2, {127, 0, 0, 4}, {NTP_2024, 4096}, set, ON_LOOPBACK, "", "", "follow 127.0.0.4", false, "a transmit time stamp before its receive time stamp"},
        {"transmit 2^-20 s after receive", 0x24, 2, {127, 0, 0, 4}, set, {NTP_2024, 4096}, ON_LOOPBACK, "", "", "follow 127.0.0.4"},
        {"RATE, transmit before receive", 0xDC, 0, {'R', 'A', 'T', 'E'}, {NTP_2024 + 1, 0}, set, ON_LOOPBACK, "RATE", "", "stop kiss S RATE (0)", false, "a transmit time stamp before its receive time stamp"},
        // Stratum 1 closes the table with its source: its code, or ntpd's
        // reference clocks (chronyd's "local stratum 1" names 127.127.1.1).
        {"GPS", 0x24, 1, {'G', 'P', 'S', 0}, set, set, ON_LOOPBACK, "", "", "source GPS: Global Position System"},
        {"NULL", 0x24, 1, {0, 0, 0, 0}, set, set, ON_LOOPBACK, "", "", "source : NULL"},
        {"unknown code", 0x24, 1, {'X', 'Y', 'Z', 'W'}, set, set, ON_LOOPBACK, "", "", "source XYZW: Неизвестно"},
        {"local clock at 1", 0x24, 1, {127, 127, 1, 1}, set, set, ON_LOOPBACK, "", "", "source 127.127.1.1: некалиброванные локальные часы"},
        {"clock type 20 at 1", 0x24, 1, {127, 127, 20, 0}, set, set, ON_LOOPBACK, "", "", "source 127.127.20.0: Неизвестно"},
        {"127.126 at 1 is text", 0x24, 1, {127, 126, 1, 1}, set, set, ON_LOOPBACK, "", "", "source \x7f~\x01\x01: Неизвестно"},
        // The leap indicator's alarm (3) at any stratum: the server says
        // that its clock is not synchronised, and the walk ends there, its
        // source or upstream vouching for nothing; warnings of a leap
        // second (1, 2) say nothing of that.
        {"LI 3 at 1, a lost reference clock", 0xE4, 1, {'G', 'P', 'S', 0}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (1)", true},
        {"LI 3 at 3", 0xE4, 3, {127, 0, 0, 4}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (3)", true},
        {"LI 3 at 15", 0xE4, 15, {127, 0, 0, 4}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (15)", true},
        {"LI 1 at 1", 0x64, 1, {'G', 'P', 'S', 0}, set, set, ON_LOOPBACK, "", "", "source GPS: Global Position System"},
        {"LI 2 at 1", 0xA4, 1, {'G', 'P', 'S', 0}, set, set, ON_LOOPBACK, "", "", "source GPS: Global Position System"},
        {"LI 1 at 15", 0x64, 15, {127, 0, 0, 4}, set, set, ON_LOOPBACK, "", "", "follow 127.0.0.4"},
        {"LI 2 at 15", 0xA4, 15, {127, 0, 0, 4}, set, set, ON_LOOPBACK, "", "", "follow 127.0.0.4"},
        // Stratum 16 to 255: not synchronised.
        {"stratum 16", 0x24, 16, {127, 0, 0, 4}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (16)", true},
        {"stratum 255", 0x24, 255, {127, 0, 0, 4}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (255)", true},
        {"stratum 16, LI 3", 0xE4, 16, {127, 0, 0, 4}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (16)", true},
        {"stratum 255, LI 3", 0xE4, 255, {127, 0, 0, 4}, set, set, ON_LOOPBACK, "", "", "stop unsynchronised S (255)", true},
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
        Verdict verdict = read_reply(packet, 0, 0, c.request_address);
        EXPECT_EQ(kiss_of(verdict), c.kiss);
        EXPECT_EQ(missing_time(packet).value_or(""), c.missing);
        // Stamps that are not there are asked nothing more.
        if (c.missing.empty()) {
            EXPECT_EQ(contradictory_time(packet, std::nullopt).value_or(""), c.contradicts);
        }
        // A kiss is asked no rule about time.
        if (c.kiss.empty()) {
            EXPECT_EQ(declares_unsynchronised(packet), c.unsynchronised);
        }
        EXPECT_EQ(unsynchronised_by(verdict), c.unsynchronised ? By::declared : By::none);
        EXPECT_EQ(describe(step_after("S", packet, c.request_address, {c.request_address})),
                  c.step);
    }
}

// RFC 5905's MAXDISP: a root distance (root delay / 2 + root dispersion)
// of 16 s or more is a server whose time nothing vouches for, whatever it
// says of itself; the summary says so by that distance, and the walk ends
// there. A server's own word (leap indicator 3) comes first; a kiss is a
// kiss whatever its distance.
TEST(Verdict, RootDistanceOfSixteenSeconds) {
    constexpr std::uint32_t SECOND = 0x10000;  // 16.16 fixed point
    // clang-format off
    const struct {
        const char* name;
        std::uint8_t first, stratum;
        std::array<std::uint8_t, 4> id;
        std::uint32_t delay, dispersion;
        By unsynchronised;
        double distance;
        std::string step;  // describe(next_step(...)) from server "S"
    } cases[] = {
        {"dispersion 16 s - 2^-16", 0x24, 2, {127, 0, 0, 4}, 0, 16 * SECOND - 1, By::none, 16 - 1.0 / 65536, "follow 127.0.0.4"},
        {"dispersion 16 s", 0x24, 2, {127, 0, 0, 4}, 0, 16 * SECOND, By::root_distance, 16, "stop root distance S (2)"},
        {"delay 32 s alone", 0x24, 2, {127, 0, 0, 4}, 32 * SECOND, 0, By::root_distance, 16, "stop root distance S (2)"},
        {"delay 32 s - 2^-16 alone", 0x24, 2, {127, 0, 0, 4}, 32 * SECOND - 1, 0, By::none, 16 - 0.5 / 65536, "follow 127.0.0.4"},
        {"delay 2 s, dispersion 15 s", 0x24, 3, {127, 0, 0, 4}, 2 * SECOND, 15 * SECOND, By::root_distance, 16, "stop root distance S (3)"},
        {"delay 0.001 s, dispersion 17 s", 0x24, 2, {127, 0, 0, 4}, 66, 17 * SECOND, By::root_distance, 17 + 33.0 / 65536, "stop root distance S (2)"},
        {"a GPS source 17 s away", 0x24, 1, {'G', 'P', 'S', 0}, 0, 17 * SECOND, By::root_distance, 17, "stop root distance S (1)"},
        {"LI 3 and 17 s: its own word", 0xE4, 2, {127, 0, 0, 4}, 0, 17 * SECOND, By::declared, 17, "stop unsynchronised S (2)"},
        {"stratum 16 and 17 s", 0x24, 16, {127, 0, 0, 4}, 0, 17 * SECOND, By::declared, 17, "stop unsynchronised S (16)"},
        {"a kiss 17 s away", 0x24, 0, {'R', 'A', 'T', 'E'}, 0, 17 * SECOND, By::none, 0, "stop kiss S RATE (0)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NtpReply reply;
        reply.first = c.first;
        reply.stratum = c.stratum;
        reply.ref_id = c.id;
        reply.root_delay = c.delay;
        reply.root_dispersion = c.dispersion;
        NTPPacket packet = decode(reply);
        Verdict verdict = read_reply(packet, 0, 0, ON_LOOPBACK);
        EXPECT_EQ(unsynchronised_by(verdict), c.unsynchronised);
        if (const Measured* numbers = measured(verdict)) {
            EXPECT_EQ(numbers->root_distance, c.distance);
        }
        Step step = step_after("S", packet, ON_LOOPBACK, {ON_LOOPBACK});
        EXPECT_EQ(describe(step), c.step);
        if (const auto* stop = std::get_if<Stop>(&step);
            stop != nullptr && stop->why == Stop::Why::unsynchronised) {
            EXPECT_EQ(stop->unsynchronised.measured.root_distance, c.distance);
        }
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
        {3, 15, "stop loop 127.0.0.15 127.0.0.3 (2)"},
        {17, 16, "stop too long 127.0.0.15 127.0.0.17 (2)"},
        {3, 16, "stop loop 127.0.0.15 127.0.0.3 (2)"},
        {16, 16, "stop loop 127.0.0.15 127.0.0.16 (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        std::set<std::uint32_t> seen = queried;
        if (c.queried == 16)
            seen.insert(0x7F000010);  // 127.0.0.16
        reply.ref_id = {127, 0, 0, c.next};
        EXPECT_EQ(describe(step_after("127.0.0.15", decode(reply), 0x7F00000F, seen)), c.step);
    }
}

// The offset is worked out from our own reading for the request, never
// from the origin time stamp that came back.
TEST(Verdict, ClockOffsetOfTheNtpFormula) {
    NTPPacket reply;
    double t = 1704067200.0;
    reply.originate = t - 1000;
    reply.receive = reply.transmit = t + 0.25;
    EXPECT_EQ(clock_offset(reply, t, t + 0.375), 0.0625);
    Verdict verdict = read_reply(reply, t, t + 0.375, 0);
    ASSERT_NE(measured(verdict), nullptr);
    EXPECT_EQ(measured(verdict)->offset, 0.0625);
    reply.receive = reply.transmit = t;
    EXPECT_EQ(clock_offset(reply, t, t), 0.0);
    // Server 10 s ahead, 0.2 s each way.
    reply.receive = t + 10.2;
    reply.transmit = t + 10.3;
    EXPECT_DOUBLE_EQ(clock_offset(reply, t, t + 0.5), 10.0);
}

// ---- Which datagram is the reply ----

const Endpoint SERVER{0x7F000002, 123};            // 127.0.0.2:123
const WireTimestamp SENT{0x9E3779B9, 0x7F4A7C15};  // random bits, as a request carries
constexpr std::int64_t NEAR_2024 = NTP_2024;
constexpr double UNIX_2024 = 1704067200.0;  // NTP_2024 as a Unix time value
// Our readings of an exchange of 2 ms around the server's default stamps.
const LocalTimes OURS{UNIX_2024 - 0.001, UNIX_2024 + 0.001};

// The server's reply to the request that carried SENT.
NtpReply answer_to_sent() {
    NtpReply reply;
    reply.originate = {SENT.seconds, SENT.fraction};
    return reply;
}

std::string describe(const Judgement& judgement) {
    switch (judgement.kind) {
    case Judgement::Kind::stray: return "stray";
    case Judgement::Kind::short_header: return "short " + std::to_string(judgement.size);
    case Judgement::Kind::no_reply: return "no reply: " + judgement.fault;
    case Judgement::Kind::reply: return judgement.kiss ? "kiss " + *judgement.kiss : "reply";
    }
    return "?";
}

// Each rule that makes a datagram the reply, alone and where two meet,
// in the order judge() applies them.
TEST(WhichDatagramIsTheReply, EachRuleAndTheirOrder) {
    const Timestamp zero{0, 0};
    auto reply_with = [](auto change) {
        NtpReply r = answer_to_sent();
        change(r);
        return r.bytes();
    };
    auto cut = [](Bytes bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    const Bytes good = answer_to_sent().bytes();
    const struct {
        const char* name;
        Bytes datagram;
        Endpoint source;
        std::string judged;
    } cases[] = {
        {"the reply", good, SERVER, "reply"},
        {"from another port", good, {SERVER.address, 124}, "stray"},
        {"from another address", good, {0x7F000003, 123}, "stray"},
        {"short from another address", cut(good, 20), {0x7F000003, 123}, "stray"},
        {"47 bytes", cut(good, 47), SERVER, "short 47"},
        {"0 bytes", cut(good, 0), SERVER, "short 0"},
        {"origin 0", reply_with([&](NtpReply& r) { r.originate = zero; }), SERVER, "stray"},
        {"origin the sent stamp's halves swapped", reply_with([](NtpReply& r) {
             r.originate = {SENT.fraction, SENT.seconds};
         }),
         SERVER, "stray"},
        {"mode 3: our request reflected", reply_with([](NtpReply& r) { r.first = 0x1B; }), SERVER,
         "no reply: mode 3, not a server's"},
        {"mode 0", reply_with([](NtpReply& r) { r.first = 0x20; }), SERVER,
         "no reply: mode 0, not a server's"},
        {"mode 5: broadcast", reply_with([](NtpReply& r) { r.first = 0x25; }), SERVER,
         "no reply: mode 5, not a server's"},
        {"mode 7", reply_with([](NtpReply& r) { r.first = 0x27; }), SERVER,
         "no reply: mode 7, not a server's"},
        {"LI 3, version 0, mode 4", reply_with([](NtpReply& r) { r.first = 0xC4; }), SERVER,
         "reply"},
        {"no transmit", reply_with([&](NtpReply& r) { r.transmit = zero; }), SERVER,
         "no reply: no transmit time stamp"},
        {"no receive", reply_with([&](NtpReply& r) { r.receive = zero; }), SERVER,
         "no reply: no receive time stamp"},
        {"transmit before receive", reply_with([](NtpReply& r) { r.receive.seconds += 1; }), SERVER,
         "no reply: a transmit time stamp before its receive time stamp"},
        // The server says it held the request a second, in an exchange of
        // 2 ms.
        {"held longer than the exchange", reply_with([](NtpReply& r) { r.transmit.seconds += 1; }),
         SERVER,
         "no reply: a negative round-trip delay: the server held the request longer than the "
         "exchange took"},
        // A missing stamp contradicts nothing: its lack is what is said.
        {"no transmit, and the receive later", reply_with([&](NtpReply& r) {
             r.receive.seconds += 1;
             r.transmit = zero;
         }),
         SERVER, "no reply: no transmit time stamp"},
        {"mode 3, held longer than the exchange", reply_with([](NtpReply& r) {
             r.first = 0x1B;
             r.transmit.seconds += 1;
         }),
         SERVER, "no reply: mode 3, not a server's"},
        // A datagram with two faults is named by its mode.
        {"mode 3 and no transmit", reply_with([&](NtpReply& r) {
             r.first = 0x1B;
             r.transmit = zero;
         }),
         SERVER, "no reply: mode 3, not a server's"},
        // A kiss carries no time, so its time stamps do not matter; its
        // mode does.
        {"a kiss without time stamps", reply_with([&](NtpReply& r) {
             r.stratum = 0;
             r.ref_id = {'D', 'E', 'N', 'Y'};
             r.receive = r.transmit = zero;
         }),
         SERVER, "kiss DENY"},
        {"a kiss whose stamps contradict each other", reply_with([&](NtpReply& r) {
             r.stratum = 0;
             r.ref_id = {'R', 'A', 'T', 'E'};
             r.receive.seconds += 1;
             r.transmit.seconds += 10;
         }),
         SERVER, "kiss RATE"},
        {"a kiss of mode 3", reply_with([&](NtpReply& r) {
             r.first = 0x1B;
             r.stratum = 0;
             r.ref_id = {'R', 'A', 'T', 'E'};
         }),
         SERVER, "no reply: mode 3, not a server's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Judgement judgement = judge(c.datagram, c.source, SERVER, SENT, NEAR_2024, OURS);
        EXPECT_EQ(describe(judgement), c.judged);
        if (judgement.kind == Judgement::Kind::reply) {
            EXPECT_EQ(judgement.packet.mode, 4);
        }
    }
}

// RFC 5905, section 8: the round-trip delay, our exchange less the time
// the server says it held the request, is below zero only by what the two
// clocks' precisions leave (the reply's, at most MAX_DISPERSION, and
// 2^LOCAL_PRECISION); further below, the stamps contradict each other and
// the datagram is no reply. Here our exchange takes 0.5 s, the server
// receives at 2024-01-01 00:00:00 and transmits hold after it.
TEST(WhichDatagramIsTheReply, ARoundTripBelowZeroByMoreThanThePrecisions) {
    const LocalTimes half_second{UNIX_2024 - 0.25, UNIX_2024 + 0.25};
    const std::string held =
        "a negative round-trip delay: the server held the request longer "
        "than the exchange took";
    const std::string before = "a transmit time stamp before its receive time stamp";
    // Fraction words: 0x80000000 is 0.5 s, 0x00400000 2^-10 s, 0x00002000
    // 2^-19 s, 0x00001000 2^-20 s.
    // clang-format off
    const struct {
        const char* name;
        std::int8_t precision;
        Timestamp receive, transmit;
        std::optional<LocalTimes> ours;
        std::string says;  // empty: the reply
    } cases[] = {
        {"no hold", -20, {NTP_2024, 0}, {NTP_2024, 0}, half_second, ""},
        {"a hold of the whole exchange", -20, {NTP_2024, 0}, {NTP_2024, 0x80000000}, half_second, ""},
        {"2^-20 s longer, within our precision", -30, {NTP_2024, 0}, {NTP_2024, 0x80001000}, half_second, ""},
        {"2^-19 s longer", -30, {NTP_2024, 0}, {NTP_2024, 0x80002000}, half_second, held},
        {"2^-10 s longer, a precision of 2^-10", -10, {NTP_2024, 0}, {NTP_2024, 0x80400000}, half_second, ""},
        {"2^-10 + 2^-19 s longer, a precision of 2^-10", -10, {NTP_2024, 0}, {NTP_2024, 0x80402000}, half_second,
         held},
        {"a second longer, a precision of 2^-10", -10, {NTP_2024, 0}, {NTP_2024 + 1, 0x80000000}, half_second,
         held},
        // A precision byte of 127 claims no more than MAX_DISPERSION.
        {"15 s longer, a precision of 2^127", 127, {NTP_2024, 0}, {NTP_2024 + 15, 0x80000000}, half_second, ""},
        {"17 s longer, a precision of 2^127", 127, {NTP_2024, 0}, {NTP_2024 + 17, 0x80000000}, half_second, held},
        {"half a second longer, a precision of 2^-128", -128, {NTP_2024, 0}, {NTP_2024 + 1, 0}, half_second, held},
        // Received 1e9 s before our request and sent 1e9 s after it.
        {"two thousand million seconds", -20, {NTP_2024 - 1000000000u, 0},
         {NTP_2024 + 1000000000u, 0}, half_second, held},
        // Across a step of our clock no round trip is known: only the
        // server's own two stamps are held against each other.
        {"a second longer, no round trip known", -20, {NTP_2024, 0}, {NTP_2024 + 1, 0}, std::nullopt, ""},
        {"transmit before receive, no round trip known", -20, {NTP_2024, 0}, {NTP_2024 - 1, 0}, std::nullopt,
         before},
        {"transmit before receive", -20, {NTP_2024, 0}, {NTP_2024 - 1, 0}, half_second, before},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NtpReply reply = answer_to_sent();
        reply.precision = c.precision;
        reply.receive = c.receive;
        reply.transmit = c.transmit;
        Judgement judgement = judge(reply.bytes(), SERVER, SERVER, SENT, NEAR_2024, c.ours);
        EXPECT_EQ(describe(judgement), c.says.empty() ? "reply" : "no reply: " + c.says);
        EXPECT_EQ(contradictory_time(decode(reply, NEAR_2024), c.ours).value_or(""), c.says);
    }
}

// An origin that differs from the transmit time stamp sent in any one of
// its 64 bits answers another request, or is forged.
TEST(WhichDatagramIsTheReply, TheEchoOfAll64Bits) {
    for (int bit = 0; bit < 64; ++bit) {
        SCOPED_TRACE(bit);
        NtpReply reply = answer_to_sent();
        if (bit < 32)
            reply.originate.seconds ^= 1u << bit;
        else
            reply.originate.fraction ^= 1u << (bit - 32);
        EXPECT_FALSE(echoes_request(reply.bytes(), SENT));
        EXPECT_EQ(describe(judge(reply.bytes(), SERVER, SERVER, SENT, NEAR_2024, OURS)), "stray");
    }
    EXPECT_TRUE(echoes_request(answer_to_sent().bytes(), SENT));
}

// The reply's time stamps are read in the era nearest the request's time.
TEST(WhichDatagramIsTheReply, DecodedInTheEraNearTheRequest) {
    NtpReply reply = answer_to_sent();
    reply.transmit = {1963904, 0};  // 2036-03-01 00:00:00 UTC in era 1
    auto near = [&](std::int64_t ntp_seconds) {
        return judge(reply.bytes(), SERVER, SERVER, SENT, ntp_seconds, std::nullopt)
            .packet.transmit;
    };
    EXPECT_EQ(near(NTP_2024), 2087942400.0);
    EXPECT_EQ(near(std::int64_t{1963904}), 2087942400.0 - 4294967296.0);
}

// What the run says when the deadline passes without a reply: an echo
// that was no reply, before a datagram too short to be matched, before the
// timeout line; and the last of each.
TEST(WhichDatagramIsTheReply, WhatTheDeadlineSays) {
    auto judged = [](Judgement::Kind kind, std::size_t size, std::string fault) {
        Judgement j;
        j.kind = kind;
        j.size = size;
        j.fault = std::move(fault);
        return j;
    };
    const Judgement stray;
    const Judgement short_one = judged(Judgement::Kind::short_header, 47, "");
    const Judgement shorter = judged(Judgement::Kind::short_header, 0, "");
    const Judgement mode = judged(Judgement::Kind::no_reply, 0, "mode 3, not a server's");
    const Judgement no_time = judged(Judgement::Kind::no_reply, 0, "no transmit time stamp");
    const std::string fails = "the reply of S has ";
    const std::string short_47 = "reply of 47 bytes is shorter than the 48-byte NTP header";
    const struct {
        const char* name;
        std::vector<Judgement> seen;
        std::string says;  // empty: the timeout line
    } cases[] = {
        {"nothing", {}, ""},
        {"strays only", {stray, stray}, ""},
        {"a short datagram", {short_one}, short_47},
        {"the last short one",
         {short_one, shorter},
         "reply of 0 bytes is shorter than the 48-byte NTP header"},
        {"no time stamps", {no_time}, fails + "no transmit time stamp"},
        {"a short one, then no time stamps",
         {short_one, no_time},
         fails + "no transmit time stamp"},
        {"no time stamps, then a short one",
         {no_time, short_one, stray},
         fails + "no transmit time stamp"},
        {"the last echo: mode", {no_time, mode}, fails + "mode 3, not a server's"},
        {"the last echo: time stamps", {mode, no_time}, fails + "no transmit time stamp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotTheReply seen;
        for (const Judgement& j : c.seen)
            seen.note(j);
        EXPECT_EQ(deadline_failure(seen, "S").value_or(""), c.says);
    }
}

// A request the kernel would not send, by its errno: a refusal of one of
// this machine's broadcast addresses reads as the reserved and group
// addresses do, any other refusal (a prohibit route, a firewall) as a
// prohibited send, and a blackhole route as no route at all; any other
// error is this machine's failure. At an upstream each ends the walk with
// its line; to the host it is a failure.
TEST(Verdict, AnUnsentRequestEndsTheWalkAtAnUpstreamOnly) {
    const struct {
        const char* name;
        int error;
        bool interface_broadcast;
        std::string step;  // at an upstream named by 10.0.0.1; empty: no Unsent
    } cases[] = {
        {"a broadcast address refused", EACCES, true, "stop reserved or group 10.0.0.1 X (0)"},
        {"a broadcast address forbidden", EPERM, true, "stop reserved or group 10.0.0.1 X (0)"},
        {"a prohibit route", EACCES, false, "stop prohibited 10.0.0.1 X (0)"},
        {"a firewall's reject", EPERM, false, "stop prohibited 10.0.0.1 X (0)"},
        {"a blackhole route", EINVAL, false, "stop no route 10.0.0.1 X (0)"},
        {"no route to the network", ENETUNREACH, false, "stop no route 10.0.0.1 X (0)"},
        {"no route to the host", EHOSTUNREACH, false, "stop no route 10.0.0.1 X (0)"},
        {"no buffer space", ENOBUFS, false, ""},
        {"a message too long", EMSGSIZE, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Unsent> why = unsent_reason(c.error, c.interface_broadcast);
        ASSERT_EQ(why.has_value(), !c.step.empty());
        if (!why)
            continue;
        auto stop = unsent_upstream("10.0.0.1", "X", *why);
        ASSERT_TRUE(stop);
        EXPECT_EQ(describe(Step{*stop}), c.step);
        EXPECT_FALSE(unsent_upstream("", "X", *why)) << "the host's own send is a failure";
    }
}

// The vocabulary of reference sources, written out here once: each code's
// four bytes as they stand on the wire, its name as the reports show it,
// and its description.
struct Code {
    std::array<std::uint8_t, 4> bytes;
    const char* name;
    const char* description;
};
// clang-format off
const Code VOCABULARY[] = {
    {{'G', 'O', 'E', 'S'}, "GOES", "Geostationary Orbit Environment Satellite"},
    {{'G', 'P', 'S', 0}, "GPS", "Global Position System"},
    {{'G', 'A', 'L', 0}, "GAL", "Galileo Positioning System"},
    {{'P', 'P', 'S', 0}, "PPS", "Generic pulse-per-second"},
    {{'I', 'R', 'I', 'G'}, "IRIG", "Inter-Range Instrumentation Group"},
    {{'W', 'W', 'V', 'B'}, "WWVB", "LF Radio WWVB Ft. Collins, CO 60 kHz"},
    {{'D', 'C', 'F', 0}, "DCF", "LF Radio DCF77 Mainflingen, DE 77.5 kHz"},
    {{'H', 'B', 'G', 0}, "HBG", "LF Radio HBG Prangins, HB 75 kHz"},
    {{'M', 'S', 'F', 0}, "MSF", "LF Radio MSF Anthorn, UK 60 kHz"},
    {{'J', 'J', 'Y', 0}, "JJY", "LF Radio JJY Fukushima, JP 40 kHz, Saga, JP 60 kHz"},
    {{'L', 'O', 'R', 'C'}, "LORC", "MF Radio LORAN C station, 100 kHz"},
    {{'T', 'D', 'F', 0}, "TDF", "MF Radio Allouis, FR 162 kHz"},
    {{'C', 'H', 'U', 0}, "CHU", "HF Radio CHU Ottawa, Ontario"},
    {{'W', 'W', 'V', 0}, "WWV", "HF Radio WWV Ft. Collins, CO"},
    {{'W', 'W', 'V', 'H'}, "WWVH", "HF Radio WWVH Kauai, HI"},
    {{'N', 'I', 'S', 'T'}, "NIST", "Телефонный модем NIST"},
    {{'A', 'C', 'T', 'S'}, "ACTS", "Телефонный модем NIST"},
    {{'U', 'S', 'N', 'O'}, "USNO", "Телефонный модем USNO"},
    {{'P', 'T', 'B', 0}, "PTB", "Европейский телефонный модем"},
    {{'L', 'O', 'C', 'L'}, "LOCL", "некалиброванные локальные часы"},
    {{'C', 'E', 'S', 'M'}, "CESM", "Калиброванные Цезиевые часы"},
    {{'R', 'B', 'D', 'M'}, "RBDM", "Калиброванные Рубидиевые часы"},
    {{'O', 'M', 'E', 'G'}, "OMEG", "OMEGA radionavigation system"},
    {{'D', 'C', 'N', 0}, "DCN", "DCN routing protocol"},
    {{'T', 'S', 'P', 0}, "TSP", "TSP time protocol"},
    {{'D', 'T', 'S', 0}, "DTS", "Digital Time Service"},
    {{'A', 'T', 'O', 'M'}, "ATOM", "Атомные часы (калиброванные)"},
    {{'V', 'L', 'F', 0}, "VLF", "VLF radio (OMEGA,, etc.)"},
    {{'1', 'P', 'P', 'S'}, "1PPS", "Внешний вход 1 PPS"},
    {{'F', 'R', 'E', 'E'}, "FREE", "(Внутренние часы)"},
    {{'I', 'N', 'I', 'T'}, "INIT", "(Инициализация)"},
    {{'R', 'O', 'A', 0}, "ROA", "Real Observatorio de la Armada"},
    {{'D', 'F', 'M', 0}, "DFM", "UTC(DFM)"},
    {{'T', 'S', 'T', 'R'}, "TSTR", "ВНИИФТРИ - Главный метрологический центр Государственной службы времени и частоты РФ"},
    {{'G', 'L', 'N', 0}, "GLN", "ГЛОНАСС"},
    {{0, 0, 0, 0}, "", "NULL"},
};
// clang-format on

// Every code of the vocabulary names its reference source at stratum 1,
// and at strata 2 to 15 too, where it stands for the IPv4 address its four
// bytes spell: a code the table lost or mistyped would read as unknown in
// -v and be queried as an address in -r. The all-zero identifier is no
// source there, and no upstream either. The table holds no code more.
TEST(Verdict, EveryReferenceCodeIsASourceAtEveryStratum) {
    for (const Code& code : VOCABULARY) {
        std::string name = code.name;
        SCOPED_TRACE(name.empty() ? "NULL" : name);
        NtpReply reply;
        reply.ref_id = code.bytes;
        for (int stratum : {1, 2, 15}) {
            reply.stratum = static_cast<std::uint8_t>(stratum);
            NTPPacket packet = decode(reply);
            std::string step = describe(step_after("S", packet, OFF_LOOPBACK, {OFF_LOOPBACK}));
            if (stratum == 1) {
                EXPECT_EQ(packet.ref_id, name);
                EXPECT_EQ(packet.ref_description, code.description);
                EXPECT_EQ(step, "source " + name + ": " + code.description);
            } else if (name.empty()) {
                EXPECT_EQ(step, "stop no reference S (" + std::to_string(stratum) + ")");
            } else {
                EXPECT_EQ(step, "source " + name + ": " + code.description);
            }
        }
    }
    EXPECT_EQ(REF_ID_TABLE.size(), std::size(VOCABULARY))
        << "REF_ID_TABLE has a code that this test does not know";
}

// Replies of real servers, captured once as they came off the wire, each
// to a request whose transmit time stamp was CAPTURED_SENT: the codec and the rules
// over bytes that no test of ours made. chronyd at stratum 1 on its GPS
// reference clock; ntpsec before it has synchronised, whose kiss (INIT, at
// version 3 as asked) carries time stamps all the same; openntpd before it
// has synchronised (leap indicator 3, stratum 0, its identifier and time
// stamps zero but its receive and transmit ones).
TEST(Verdict, CapturedRepliesOfRealServers) {
    const WireTimestamp CAPTURED_SENT{0x8E2D517B, 0x3C5A9F01};
    const Endpoint CAPTURED_AT{0x7F000001, 123};
    // clang-format off
    const Bytes chronyd_gps = {
        0x24, 0x01, 0x00, 0xE7, 0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x01, 0x47, 0x50, 0x53, 0x00,
        0xEE, 0xCE, 0x67, 0x5E, 0x2A, 0x12, 0xF7, 0x87,
        0x8E, 0x2D, 0x51, 0x7B, 0x3C, 0x5A, 0x9F, 0x01,
        0xEE, 0xCE, 0x67, 0x5E, 0x9E, 0x66, 0xF2, 0xDD,
        0xEE, 0xCE, 0x67, 0x5E, 0x9E, 0x6E, 0x08, 0x1E,
    };
    const Bytes ntpsec_init = {
        0xDC, 0x00, 0x00, 0xE9, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x3E, 0x49, 0x4E, 0x49, 0x54,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x8E, 0x2D, 0x51, 0x7B, 0x3C, 0x5A, 0x9F, 0x01,
        0xEE, 0xCE, 0x6A, 0x58, 0x20, 0x6D, 0x8B, 0x9C,
        0xEE, 0xCE, 0x6A, 0x58, 0x20, 0x72, 0x0D, 0x9A,
    };
    const Bytes openntpd_unsynchronised = {
        0xE4, 0x00, 0x00, 0xE3, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x8E, 0x2D, 0x51, 0x7B, 0x3C, 0x5A, 0x9F, 0x01,
        0xEE, 0xCE, 0x67, 0x61, 0x9E, 0xCD, 0xBF, 0xFF,
        0xEE, 0xCE, 0x67, 0x61, 0x9E, 0xCD, 0xCF, 0xFF,
    };
    // clang-format on
    const struct {
        const char* name;
        const Bytes& bytes;
        int stratum, leap, version, precision;
        std::string ref_id, kiss;
        By unsynchronised;
        std::string step;
    } cases[] = {
        {"chronyd, GPS", chronyd_gps, 1, 0, 4, -25, "GPS", "", By::none,
         "source GPS: Global Position System"},
        {"ntpsec, INIT", ntpsec_init, 0, 3, 3, -23, "73.78.73.84", "INIT", By::none,
         "stop kiss S INIT (0)"},
        {"openntpd, unsynchronised", openntpd_unsynchronised, 0, 3, 4, -29, "0.0.0.0", "",
         By::declared, "stop unsynchronised S (0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Judgement judgement =
            judge(c.bytes, CAPTURED_AT, CAPTURED_AT, CAPTURED_SENT, DEFAULT_NEAR, std::nullopt);
        ASSERT_EQ(judgement.kind, Judgement::Kind::reply) << judgement.fault;
        const NTPPacket& packet = judgement.packet;
        EXPECT_EQ(packet.stratum, c.stratum);
        EXPECT_EQ(packet.leap_indicator, c.leap);
        EXPECT_EQ(packet.version_number, c.version);
        EXPECT_EQ(packet.mode, SERVER_MODE);
        EXPECT_EQ(packet.precision, c.precision);
        EXPECT_EQ(packet.ref_id, c.ref_id);
        EXPECT_EQ(judgement.kiss.value_or(""), c.kiss);
        EXPECT_GT(packet.transmit, 1.7e9);  // 2026, read in the era near 2036
        EXPECT_GE(packet.transmit, packet.receive);
        EXPECT_EQ(unsynchronised_by(
                      read_reply(packet, packet.receive, packet.transmit, CAPTURED_AT.address)),
                  c.unsynchronised);
        EXPECT_EQ(describe(step_after("S", packet, CAPTURED_AT.address, {CAPTURED_AT.address})),
                  c.step);
        // Any other transmit time stamp of ours: not the reply to it.
        EXPECT_EQ(
            judge(c.bytes, CAPTURED_AT, CAPTURED_AT,
                  {CAPTURED_SENT.seconds, CAPTURED_SENT.fraction ^ 1}, DEFAULT_NEAR, std::nullopt)
                .kind,
            Judgement::Kind::stray);
    }
}

}  // namespace
