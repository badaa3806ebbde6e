#include "ntpcheck/cmdline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "in_process.h"

namespace {

CommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/ntpcheck");
    Arguments argv(std::move(args));
    return parse_command_line(argv.argv());
}

struct Accepted {
    std::vector<std::string> args;
    std::string host;
    long long port, wait;
    bool verbose, recursive;
};

TEST(CommandLine, AcceptedForms) {
    const Accepted cases[] = {
        {{"h"}, "h", 123, 5, false, false},
        {{"-p", "1123", "h"}, "h", 1123, 5, false, false},
        {{"h", "-p", "1123"}, "h", 1123, 5, false, false},
        {{"-p1123", "h"}, "h", 1123, 5, false, false},
        {{"-p=1123", "h"}, "h", 1123, 5, false, false},
        {{"--port=1123", "h"}, "h", 1123, 5, false, false},
        {{"--port", "1123", "h"}, "h", 1123, 5, false, false},
        {{"--po=1123", "--wa", "2", "h"}, "h", 1123, 2, false, false},
        {{"-vr", "h"}, "h", 123, 5, true, true},
        {{"-vp1123", "h"}, "h", 1123, 5, true, false},
        {{"-vp", "1123", "h"}, "h", 1123, 5, true, false},
        {{"-rvw3", "h"}, "h", 123, 3, true, true},
        {{"--verb", "--rec", "h"}, "h", 123, 5, true, true},
        {{"-p", "1", "-p", "2", "h"}, "h", 2, 5, false, false},
        {{"-w", "-1", "h"}, "h", 123, -1, false, false},
        {{"--wait=-7", "h"}, "h", 123, -7, false, false},
        {{"-p", " 42 ", "h"}, "h", 42, 5, false, false},
        // The blanks that argparse's int() strips, Unicode's too.
        {{"-p", "\t\n\v\f\r42\v", "h"}, "h", 42, 5, false, false},
        {{"-w", "\u00A0-7\u3000", "h"}, "h", 123, -7, false, false},
        {{"-w", "\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F9", "h"},
         "h",
         123,
         9,
         false,
         false},
        {{"-p", "+42", "h"}, "h", 42, 5, false, false},
        {{"-p", "0", "h"}, "h", 0, 5, false, false},
        {{"-p", "70000", "h"}, "h", 70000, 5, false, false},
        {{"-w", "9223372036854775807", "h"}, "h", 123, 9223372036854775807LL, false, false},
        {{"-w", "-9223372036854775808", "h"}, "h", 123, -9223372036854775807LL - 1, false, false},
        {{"--", "-v"}, "-v", 123, 5, false, false},
        {{"-v", "--", "h"}, "h", 123, 5, true, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        CommandLine cl = parse(c.args);
        ASSERT_EQ(cl.outcome, CommandLine::Outcome::run) << cl.message;
        EXPECT_EQ(cl.options.host, c.host);
        EXPECT_EQ(cl.options.port, c.port);
        EXPECT_EQ(cl.options.wait, c.wait);
        EXPECT_EQ(cl.options.verbose, c.verbose);
        EXPECT_EQ(cl.options.recursive, c.recursive);
    }
}

struct Rejected {
    std::vector<std::string> args;
    std::string message;
};

TEST(CommandLine, UsageErrors) {
    const Rejected cases[] = {
        {{}, "the following arguments are required: host"},
        {{"-v"}, "the following arguments are required: host"},
        // Extra arguments, named blank-separated as argparse names them.
        {{"a", "b"}, "unrecognized arguments: b"},
        {{"a", "b", "c"}, "unrecognized arguments: b c"},
        {{"a", "-v", "b", "c", "d"}, "unrecognized arguments: b c d"},
        {{"--", "a", "b", "c"}, "unrecognized arguments: b c"},
        {{"-x", "h"}, "unrecognized arguments: -x"},
        {{"--bogus", "h"}, "unrecognized arguments: --bogus"},
        {{"h", "-p"}, "argument -p/--port: expected one argument"},
        {{"h", "--wait"}, "argument -w/--wait: expected one argument"},
        {{"-p", "12abc", "h"}, "argument -p/--port: invalid int value: '12abc'"},
        {{"-w", "1.5", "h"}, "argument -w/--wait: invalid int value: '1.5'"},
        {{"-p", "", "h"}, "argument -p/--port: invalid int value: ''"},
        {{"-p", "- 1", "h"}, "argument -p/--port: invalid int value: '- 1'"},
        {{"-p", "4 2", "h"}, "argument -p/--port: invalid int value: '4 2'"},
        // Not blanks to int(): the information separators, a zero-width space.
        {{"-p",
          "\x1c"
          "42",
          "h"},
         "argument -p/--port: invalid int value: '\x1c"
         "42'"},
        {{"-p", "42\x1f", "h"}, "argument -p/--port: invalid int value: '42\x1f'"},
        {{"-p", "\u200B42", "h"}, "argument -p/--port: invalid int value: '\u200B42'"},
        {{"-p", "\xC2", "h"}, "argument -p/--port: invalid int value: '\xC2'"},
        {{"-p", "9223372036854775808", "h"},
         "argument -p/--port: invalid int value: '9223372036854775808'"},
        {{"-w", "-9223372036854775809", "h"},
         "argument -w/--wait: invalid int value: '-9223372036854775809'"},
        {{"--verbose=1", "h"}, "argument -v/--verbose: ignored explicit argument '1'"},
        {{"--rec=yes", "h"}, "argument -r/--recursive: ignored explicit argument 'yes'"},
        // Only a value joined to its option may start with '='.
        {{"-p", "=5", "h"}, "argument -p/--port: invalid int value: '=5'"},
        {{"--port==41123", "h"}, "argument -p/--port: invalid int value: '=41123'"},
        // An unknown letter inside a group is named as itself, whatever
        // stood before the group.
        {{"--verbose", "-xv", "h"}, "unrecognized arguments: -x"},
        {{"--port=5", "-xv", "h"}, "unrecognized arguments: -x"},
        {{"-p", "5", "-vx", "h"}, "unrecognized arguments: -x"},
    };
    for (const auto& c : cases) {
        CommandLine cl = parse(c.args);
        EXPECT_EQ(cl.outcome, CommandLine::Outcome::usage_error) << c.message;
        EXPECT_EQ(cl.message, c.message);
    }
}

TEST(CommandLine, HelpWinsWhereverTheParserReachesIt) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"--he"}, {"h", "-h"}, {"-vh"}, {"a", "b", "-h"}})
        EXPECT_EQ(parse(args).outcome, CommandLine::Outcome::help);
    EXPECT_EQ(parse({"-p", "x", "-h"}).outcome, CommandLine::Outcome::usage_error);
}

// Each blank that Python's int() strips from around a number, alone on
// either side: ASCII's six, NEL, the no-break space, the ogham space mark,
// U+2000 to U+200A, the line and paragraph separators, the narrow
// no-break, medium mathematical and ideographic spaces.
TEST(CommandLine, EachBlankThatIntStrips) {
    const char* const blanks[] = {
        " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
        "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
        "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
    };
    for (const char* blank : blanks) {
        SCOPED_TRACE(testing::PrintToString(std::string(blank)));
        for (const std::string& value : {std::string(blank) + "42", "42" + std::string(blank),
                                         std::string(blank) + "-42" + blank}) {
            CommandLine cl = parse({"-p", value, "h"});
            ASSERT_EQ(cl.outcome, CommandLine::Outcome::run) << cl.message;
            EXPECT_EQ(cl.options.port, value.find('-') == std::string::npos ? 42 : -42);
        }
    }
}

// argparse takes an option after the host as an option whatever the
// environment says; POSIXLY_CORRECT, which makes getopt stop at the first
// non-option, changes nothing.
TEST(CommandLine, AnOptionAfterTheHostUnderPosixlyCorrect) {
    ASSERT_EQ(setenv("POSIXLY_CORRECT", "1", 1), 0);
    CommandLine after = parse({"h", "-v", "-p", "1123"});
    CommandLine extra = parse({"h", "b", "-r"});
    unsetenv("POSIXLY_CORRECT");
    ASSERT_EQ(after.outcome, CommandLine::Outcome::run) << after.message;
    EXPECT_EQ(after.options.host, "h");
    EXPECT_TRUE(after.options.verbose);
    EXPECT_EQ(after.options.port, 1123);
    EXPECT_EQ(extra.outcome, CommandLine::Outcome::usage_error);
    EXPECT_EQ(extra.message, "unrecognized arguments: b");
}

TEST(CommandLine, ProgramIsLastPathComponent) {
    EXPECT_EQ(parse({"h"}).program, "ntpcheck");
    EXPECT_EQ(usage_text("ntpcheck"), "usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host");
}

}  // namespace
