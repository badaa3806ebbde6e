#include "core/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "digits.h"

namespace {

class TimeText : public ::testing::Test {
protected:
    void SetUp() override { use_zone("UTC"); }
    void TearDown() override { use_zone("UTC"); }
    static void use_zone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
};

// 2024-01-01 00:00:00 UTC.
constexpr double T2024 = 1704067200.0;

TEST_F(TimeText, RoundsMicrosecondsHalfToEvenAndCarries) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {T2024 + 0.0078125, "01.01.2024 00:00:00.007812"},  // half goes to even
        {T2024 + 0.0234375, "01.01.2024 00:00:00.023438"},
        {T2024 + 4294967295.0 / 4294967296.0, "01.01.2024 00:00:01.000000"},
        {T2024 - 0.0000004, "01.01.2024 00:00:00.000000"},  // rounds up into the next day
        {T2024 - 0.5, "31.12.2023 23:59:59.500000"},
        {-2208988800.0, "01.01.1900 00:00:00.000000"},
        {-0.25, "31.12.1969 23:59:59.750000"},
        // Below zero the half goes to the even neighbour too, then borrows.
        {-0.0234375, "31.12.1969 23:59:59.976562"},
        {-0.0078125, "31.12.1969 23:59:59.992188"},
        {0.0, "01.01.1970 00:00:00.000000"},
        {2085978495.0, "07.02.2036 06:28:15.000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_text(c.value), c.text) << c.value;
}

TEST_F(TimeText, UsesLocalTimeZone) {
    use_zone("Europe/Moscow");
    EXPECT_EQ(time_text(T2024), "01.01.2024 03:00:00.000000");
}

TEST_F(TimeText, LeapSecondShowsAs59) {
    if (access("/usr/share/zoneinfo/right/UTC", R_OK) != 0)
        GTEST_SKIP() << "no right/UTC time zone here (scripts/test installs tzdata, which has it)";
    use_zone("right/UTC");
    EXPECT_EQ(time_text(1483228826.5), "31.12.2016 23:59:59.500000");
    EXPECT_EQ(time_text(1483228827.0), "01.01.2017 00:00:00.000000");
}

TEST(RealText, ShortestRoundTripInPythonStyle) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {2.0, "2.0"},
        {0.0625, "0.0625"},
        {0.00012, "0.00012"},
        {-0.0123, "-0.0123"},
        {1.2e-05, "1.2e-05"},
        {-3.5e-05, "-3.5e-05"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1.52587890625e-05, "1.52587890625e-05"},
        {0.0001, "0.0001"},
        {0.00009999999999999999, "9.999999999999999e-05"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {123456.789, "123456.789"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {-DBL_MAX, "-1.7976931348623157e+308"},
        {DBL_MIN, "2.2250738585072014e-308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        // 2^-44: of the 17-digit decimals that read back, the nearest.
        {5.684341886080802e-14, "5.684341886080802e-14"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(real_text(c.value), c.text) << c.text;
}

// Against the shortest round-trip digits of std::to_chars, over doubles of
// every magnitude and the powers of two, where the range that reads back
// as the value is lopsided.
TEST(RealText, SameDigitsAsToChars) {
    std::vector<double> values;
    std::mt19937_64 random(20261216);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value) && value != 0)
            values.push_back(value);
    }
    for (int exponent = -1074; exponent <= 1023; ++exponent)
        values.push_back(std::ldexp(1.0, exponent));
    for (double value : values) {
        char buf[64];
        auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
        std::string want = significant_digits(std::string(buf, end));
        std::string text = real_text(value);
        ASSERT_EQ(significant_digits(text), want) << text;
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
}

TEST(IntegerText, PlainDecimal) {
    EXPECT_EQ(integer_text(0), "0");
    EXPECT_EQ(integer_text(-20), "-20");
    EXPECT_EQ(integer_text(65535), "65535");
}

TEST(Alignment, CountsCodePointsAndNeverCuts) {
    EXPECT_EQ(align_left("GPS", 15), "GPS            ");
    EXPECT_EQ(align_left("Сервер", 15), "Сервер         ");  // 6 letters, 12 bytes
    EXPECT_EQ(align_left("", 3), "   ");
    EXPECT_EQ(align_left("a-very-long-host-name", 15), "a-very-long-host-name");
    EXPECT_EQ(align_center("1", 7), "   1   ");
    EXPECT_EQ(align_center("12", 7), "  12   ");
    EXPECT_EQ(align_center("Stratum", 7), "Stratum");
    EXPECT_EQ(align_center("Ёж", 5), " Ёж  ");
    EXPECT_EQ(align_center("too long", 3), "too long");
    EXPECT_EQ(code_points("A\xC3\xA9\xC3\xBF"), 3u);
}

TEST(Printable, ReplacesControlCharacters) {
    EXPECT_EQ(printable("GPS"), "GPS");
    EXPECT_EQ(printable("\x1b[2J"), "?[2J");
    EXPECT_EQ(printable("a\x7f\tb"), "a??b");
    EXPECT_EQ(printable("Ёж"), "Ёж");
}

// The edges of the C0 and C1 controls, each as the second character of a
// text: controls become "?", their neighbours stay.
TEST(Printable, EdgesOfTheControlRanges) {
    const struct {
        const char* character;
        const char* shown;
    } cases[] = {
        {"\x01", "?"},
        {"\x1F", "?"},
        {"\x7F", "?"},
        {"\xC2\x80", "?"},  // U+0080
        {"\xC2\x9F", "?"},  // U+009F
        {"\xC2\x9B", "?"},  // U+009B, the C1 CSI
        {" ", " "},
        {"!", "!"},
        {"\x7E", "\x7E"},
        {"\xC2\xA0", "\xC2\xA0"},  // U+00A0
        {"\xC3\xA9", "\xC3\xA9"},  // é
        // The bidirectional controls, and their neighbours.
        {"\xD8\x9C", "?"},                         // U+061C
        {"\xD8\x9B", "\xD8\x9B"},                  // U+061B, the Arabic semicolon
        {"\xE2\x80\x8E", "?"},                     // U+200E
        {"\xE2\x80\x8F", "?"},                     // U+200F
        {"\xE2\x80\x8D", "?"},                     // U+200D, the zero-width joiner
        {"\xE2\x80\xAA", "?"},                     // U+202A
        {"\xE2\x80\xAE", "?"},                     // U+202E, the right-to-left override
        {"\xE2\x80\xAF", "\xE2\x80\xAF"},          // U+202F
        {"\xE2\x81\xA6", "?"},                     // U+2066
        {"\xE2\x81\xA9", "?"},                     // U+2069
        {"\xE2\x81\xAA", "?"},                     // U+206A
        {"\xE2\x81\xB0", "\xE2\x81\xB0"},          // U+2070, superscript zero
        {"\xF0\x9F\x95\x90", "\xF0\x9F\x95\x90"},  // U+1F550, four bytes
        // Bytes that are not UTF-8: one '?' each.
        {"\x9B", "?"},  // a lone C1 CSI, to an 8-bit terminal
        {"\xFF", "?"},
        {"\xC0\xAF", "??"},                // an overlong '/'
        {"\xE0\x80\xAF", "???"},           // another, of three bytes
        {"\xE0\x82\x80", "???"},           // U+0080 in three bytes
        {"\xE0\x9F\xBF", "???"},           // U+07FF in three bytes
        {"\xF0\x80\x80\xAF", "????"},      // and of four
        {"\xF0\x8F\xBF\xBF", "????"},      // U+FFFF in four bytes
        {"\xED\xBF\xBF", "???"},           // the last surrogate, U+DFFF
        {"\xEE\x80\x80", "\xEE\x80\x80"},  // U+E000, the first code point after them
        {"\xC3\xC3\xA9", "?\xC3\xA9"},     // a lead byte where a continuation belongs
        {"\xE2\xE2\x80\x8B", "??"},        // and another, before a zero-width space
        {"\xED\xA0\x80", "???"},           // a surrogate
        {"\xF4\x90\x80\x80", "????"},      // past U+10FFFF
        {"\xD0", "?"},                     // cut short before the 'b'
        {"\xE2\x80", "??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(printable(std::string("a") + c.character + "b"),
                  std::string("a") + c.shown + "b");
    }
}

// A code point in UTF-8, worked out here, not by the code under test.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// What shows as nothing or steers the line, over each range's edges: the
// first and last code point of each are '?', their neighbours stay. The
// format characters of Unicode (Cf), the line and paragraph separators and
// the Hangul fillers; each range as Unicode 15 has it.
TEST(Printable, InvisibleCharactersOverEachRangesEdges) {
    const struct {
        const char* name;
        char32_t first, last;
    } hidden[] = {
        {"soft hyphen", 0x00AD, 0x00AD},
        {"Arabic number signs", 0x0600, 0x0605},
        {"Arabic letter mark", 0x061C, 0x061C},
        {"Arabic end of ayah", 0x06DD, 0x06DD},
        {"Syriac abbreviation mark", 0x070F, 0x070F},
        {"Arabic pound and piastre marks above", 0x0890, 0x0891},
        {"Arabic disputed end of ayah", 0x08E2, 0x08E2},
        {"Hangul choseong and jungseong fillers", 0x115F, 0x1160},
        {"Mongolian vowel separator", 0x180E, 0x180E},
        {"zero-width space, non-joiner, joiner, LRM, RLM", 0x200B, 0x200F},
        {"line and paragraph separators, bidirectional embeddings", 0x2028, 0x202E},
        {"word joiner and the invisible operators", 0x2060, 0x2064},
        {"bidirectional isolates and the deprecated format characters", 0x2066, 0x206F},
        {"Hangul filler", 0x3164, 0x3164},
        {"zero-width no-break space, the byte order mark", 0xFEFF, 0xFEFF},
        {"halfwidth Hangul filler", 0xFFA0, 0xFFA0},
        {"interlinear annotation", 0xFFF9, 0xFFFB},
        {"Kaithi number sign", 0x110BD, 0x110BD},
        {"Kaithi number sign above", 0x110CD, 0x110CD},
        {"Egyptian hieroglyph format controls", 0x13430, 0x1343F},
        {"shorthand format controls", 0x1BCA0, 0x1BCA3},
        {"musical symbol beams, ties and slurs", 0x1D173, 0x1D17A},
        {"tags", 0xE0000, 0xE007F},
    };
    // Neighbours that are themselves in a range, or no character at all
    // (U+0604 - 1 is U+05FF, unassigned but shown), are left out.
    const char32_t shown_neighbours[] = {
        0x00AC,  0x00AE,  0x05FF,  0x0606,  0x061B,  0x061D,  0x06DC,  0x06DE,  0x070E,
        0x0710,  0x088F,  0x0892,  0x08E1,  0x08E3,  0x115E,  0x1161,  0x180D,  0x180F,
        0x200A,  0x2010,  0x2027,  0x202F,  0x205F,  0x2065,  0x2070,  0x3163,  0x3165,
        0xFEFE,  0xFF00,  0xFF9F,  0xFFA1,  0xFFF8,  0xFFFC,  0x110BC, 0x110BE, 0x110CC,
        0x110CE, 0x1342F, 0x13440, 0x1BC9F, 0x1BCA4, 0x1D172, 0x1D17B, 0xDFFFF, 0xE0080,
    };
    // The character between two shown ones, appended in place.
    const auto framed = [](char32_t c) {
        std::string text = "a";
        text += utf8(c);
        text += 'b';
        return text;
    };
    for (const auto& range : hidden) {
        SCOPED_TRACE(range.name);
        for (char32_t c : {range.first, range.last})
            EXPECT_EQ(printable(framed(c)), "a?b")
                << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : shown_neighbours)
        EXPECT_EQ(printable(framed(c)), framed(c))
            << "U+" << std::hex << static_cast<std::uint32_t>(c);
    // Each character is one '?', however many bytes it took.
    EXPECT_EQ(printable(utf8(0x200B) + "ntp" + utf8(0xE0041) + utf8(0xFEFF)), "?ntp??");
}

}  // namespace
