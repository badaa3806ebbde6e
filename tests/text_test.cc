#include "text.h"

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
        {"\xE2\x80\x8D", "\xE2\x80\x8D"},          // U+200D, the zero-width joiner
        {"\xE2\x80\xAA", "?"},                     // U+202A
        {"\xE2\x80\xAE", "?"},                     // U+202E, the right-to-left override
        {"\xE2\x80\xAF", "\xE2\x80\xAF"},          // U+202F
        {"\xE2\x81\xA6", "?"},                     // U+2066
        {"\xE2\x81\xA9", "?"},                     // U+2069
        {"\xE2\x81\xAA", "\xE2\x81\xAA"},          // U+206A
        {"\xF0\x9F\x95\x90", "\xF0\x9F\x95\x90"},  // U+1F550, four bytes
        // Bytes that are not UTF-8: one '?' each.
        {"\x9B", "?"},  // a lone C1 CSI, to an 8-bit terminal
        {"\xFF", "?"},
        {"\xC0\xAF", "??"},            // an overlong '/'
        {"\xE0\x80\xAF", "???"},       // another
        {"\xED\xA0\x80", "???"},       // a surrogate
        {"\xF4\x90\x80\x80", "????"},  // past U+10FFFF
        {"\xD0", "?"},                 // cut short before the 'b'
        {"\xE2\x80", "??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(printable(std::string("a") + c.character + "b"),
                  std::string("a") + c.shown + "b");
    }
}

}  // namespace
