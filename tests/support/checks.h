// What the end-to-end tests check a program's output with (uses
// GoogleTest): its lines, the chain table's header, the offset it reports
// and the bounds that the local clock puts on it, the end of a wait at its
// time limit; and what the tests that run faketime or daemons share: the
// skip where faketime cannot run, one deadline per test, and the daemons'
// logs on a failure.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "chain_header.h"
#include "process.h"

// Splits text at its line feeds; every line, the last too, must end with one.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "output does not end with a line feed";
    return lines;
}

// The rest of the first line of out that starts with label; "(none)" when
// no line does. Reports are read by their labels, never by a line's
// position or their count, so that a new line breaks no other test.
inline std::string line_value(const std::string& out, const std::string& label) {
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        if (out.compare(at, label.size(), label) == 0)
            return out.substr(at + label.size(), end - at - label.size());
        at = end + 1;
    }
    return "(none)";
}

// A time text of a report under TZ=UTC, "DD.MM.YYYY HH:MM:SS.ffffff", as a
// Unix time value; NAN for anything else.
inline double utc_time_of(const std::string& text) {
    std::smatch m;
    if (!std::regex_match(text, m,
                          std::regex(R"((\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{6}))")))
        return NAN;
    std::tm calendar{};
    calendar.tm_mday = std::stoi(m[1]);
    calendar.tm_mon = std::stoi(m[2]) - 1;
    calendar.tm_year = std::stoi(m[3]) - 1900;
    calendar.tm_hour = std::stoi(m[4]);
    calendar.tm_min = std::stoi(m[5]);
    calendar.tm_sec = std::stoi(m[6]);
    return static_cast<double>(timegm(&calendar)) + std::stoi(m[7]) / 1e6;
}

// That a report's time text of our clock's reading for the request lies
// between the wall clock before the run and the server's receipt of the
// request (a microsecond either way for the text's rounding).
inline void expect_request_time(const std::string& text, double before, double received) {
    double shown = utc_time_of(text);
    EXPECT_GE(shown, before - 1e-6) << text;
    EXPECT_LE(shown, received + 1e-6) << text;
}

// The chain table's header line with its line feed, as a regular
// expression.
inline std::string chain_header_pattern() {
    return std::regex_replace(CHAIN_HEADER, std::regex(R"([.|()])"), R"(\$&)") + "\n";
}

// The offset ((receive - originate) + (transmit - arrival)) / 2 of a reply
// whose receive and transmit time stamps are fixed, for a request sent and
// a reply come in between the wall-clock readings before and after the run
// (a microsecond of slack for the decimal text).
inline void expect_offset_between(double offset, double receive, double transmit, double before,
                                  double after) {
    EXPECT_LE(offset, ((receive - before) + (transmit - before)) / 2 + 1e-6);
    EXPECT_GE(offset, ((receive - after) + (transmit - after)) / 2 - 1e-6);
}

// The offset that a report prints after label ("Смещение относительно
// хоста: " in the summary), on the first line that starts with it; NAN when
// there is none or it is no number.
inline double offset_after(const std::string& out, const std::string& label) {
    for (const std::string& line : lines_of(out)) {
        if (line.rfind(label, 0) != 0)
            continue;
        std::string value = line.substr(label.size());
        if (!std::regex_match(value, std::regex(R"(-?\d+(\.\d+)?(e[+-]\d+)?)")))
            return NAN;
        return std::stod(value);
    }
    return NAN;
}
// The time limit (-w) of a run whose server must answer, where the limit
// is no part of what is checked: longer than the support lets a process
// run (run_process's time limit, 60 s by default), so that nothing but an
// answer that never comes ends the wait, however late a loaded machine
// lets the server answer. A run that is to end at its time limit gives a
// short one of its own.
inline const std::string ANSWER_WAIT = "120";

// That a run whose wait ended at its time limit of wait seconds (the
// timeout line, or a failure at the deadline) waited that long, and no
// longer. Not before it, by the wall clock. Not after it by more than half
// of it again, by its own time (ProcessResult: its wall time less what the
// machine kept it waiting for a processor), which is its wait and what
// little it runs or blocks on besides (its start, its pages, its lines),
// however loaded the machine, where the wall time is whatever the load
// makes it. A wait stretched by sleeping, or by draining datagrams on a
// processor it is given, shows there.
//
// With the sanitizers the second half is left to the ordinary build: the
// leak check at the program's exit runs on a thread of its own, whose waits
// for a processor the account of an ended process does not hold, so that on
// a loaded machine they pass for the program's own time.
inline void expect_ended_at_the_limit(const ProcessResult& r, double wait) {
    EXPECT_GE(r.seconds, wait * 0.95) << "it ended before its time limit";
#if !defined(NTPCHECK_SANITIZED)
    EXPECT_LE(r.seconds - r.kept_waiting, wait * 1.5)
        << "of its " << r.seconds << " s, " << r.seconds - r.kept_waiting
        << " s were its own, past its time limit";
#endif
}

inline const std::string SUMMARY_OFFSET = "Смещение относительно хоста: ";
inline const std::string DETAILED_OFFSET = "Смещение относительно хоста:       ";
// The detailed report's lines of our clock's two readings.
inline const std::string DETAILED_REQUEST = "Локальное время запроса:           ";
inline const std::string DETAILED_ARRIVAL = "Локальное время получения ответа:  ";
inline const std::string ROOT_DELAY = "Корневая задержка: ";
inline const std::string ROOT_DISPERSION = "Корневая дисперсия: ";

// The round trip that a detailed report (-v) shows: from our clock's
// reading for the request to the reply's arrival, as a microsecond's
// texts give it; NAN without either line.
inline double round_trip_in(const std::string& detailed) {
    return utc_time_of(line_value(detailed, DETAILED_ARRIVAL)) -
           utc_time_of(line_value(detailed, DETAILED_REQUEST));
}

// A server's root distance (root delay / 2 + root dispersion), the bound
// it gives on the error of its own clock, as its detailed report (-v)
// shows them; NAN without both lines.
inline double root_distance_in(const std::string& detailed) {
    double delay = NAN, dispersion = NAN;
    for (const std::string& line : lines_of(detailed)) {
        if (line.rfind(ROOT_DELAY, 0) == 0)
            delay = std::stod(line.substr(ROOT_DELAY.size()));
        else if (line.rfind(ROOT_DISPERSION, 0) == 0)
            dispersion = std::stod(line.substr(ROOT_DISPERSION.size()));
    }
    return delay / 2 + dispersion;
}

// The number after label ("delay=") in the plugin's performance data, in
// the C locale; NAN where there is none.
inline double performance_value(const std::string& data, const std::string& label) {
    std::size_t at = data.find(label);
    if (at == std::string::npos)
        return NAN;
    std::smatch m;
    std::string rest = data.substr(at + label.size());
    if (!std::regex_search(rest, m, std::regex(R"(^-?\d+(\.\d+)?([eE][-+]?\d+)?)")))
        return NAN;
    return std::stod(m[0]);
}

// The seed of a test's random choices: the environment's
// NTPCHECK_TEST_SEED where it names one, to make a failure's choices
// again, else a fresh one. A test that takes one says it in a
// SCOPED_TRACE (seed_trace), so that each failure prints it.
inline std::uint32_t test_seed() {
    const char* given = std::getenv("NTPCHECK_TEST_SEED");
    if (given == nullptr || *given == 0)
        return std::random_device{}();
    std::uint32_t seed = 0;
    const char* end = given + std::strlen(given);
    auto [at, error] = std::from_chars(given, end, seed);
    if (error != std::errc() || at != end)
        throw std::runtime_error(std::string("NTPCHECK_TEST_SEED is no seed (a number below "
                                             "2^32): ") +
                                 given);
    return seed;
}
inline std::string seed_trace(std::uint32_t seed) {
    return "seed " + std::to_string(seed) + " (NTPCHECK_TEST_SEED=" + std::to_string(seed) +
           " makes the same choices)";
}

inline const char* const FAKETIME = "/usr/bin/faketime";

// Why faketime cannot run the program here, or empty.
inline std::string faketime_missing() {
    if (access(FAKETIME, X_OK) != 0)
        return "faketime is not installed (scripts/test installs it)";
#if defined(NTPCHECK_SANITIZED)
    // libfaketime's clock_gettime and AddressSanitizer's start-up call each
    // other and hang; the ordinary build runs these tests.
    return "faketime cannot run an executable built with the sanitizers";
#elif defined(NTPCHECK_EMULATOR)
    // faketime preloads the host's libfaketime, which the emulated
    // program's loader cannot load; the host's build runs these tests.
    return "faketime's library is the host's, and cannot reach an emulated program";
#else
    return "";
#endif
}

// One deadline for a whole test: ctest's TIMEOUT for it
// (NTPCHECK_TEST_TIMEOUT seconds) less the time that printing what it saw
// (the daemons' logs) and stopping its servers take. A wait for something
// that must come (a daemon in step, a request, a process's end) takes what
// is left, so that no load can make it late: on a machine too slow even
// for that the test fails with what it saw rather than being killed
// without it.
class TestDeadline {
public:
    static constexpr double MARGIN = 20;
    TestDeadline()
        : end_(Clock::now() +
               std::chrono::seconds(static_cast<int>(NTPCHECK_TEST_TIMEOUT - MARGIN))) {}
    double left() const {
        return std::max(0.0, std::chrono::duration<double>(end_ - Clock::now()).count());
    }
    double seconds_for(double wanted) const { return std::min(wanted, left()); }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point end_;
};

// Prints the last lines of each daemon's log when the test has failed by
// the time it is destroyed: declare it after the daemons, so that they
// still run then.
class LogsOnFailure {
public:
    using Log = std::pair<std::string, std::function<std::string()>>;  // name, tail
    explicit LogsOnFailure(std::vector<Log> logs) : logs_(std::move(logs)) {}
    LogsOnFailure(const LogsOnFailure&) = delete;
    LogsOnFailure& operator=(const LogsOnFailure&) = delete;
    ~LogsOnFailure() {
        if (!::testing::Test::HasFailure())
            return;
        for (const auto& [name, tail] : logs_)
            std::fprintf(stderr, "--- the last lines of %s's log:\n%s", name.c_str(),
                         tail().c_str());
    }

private:
    std::vector<Log> logs_;
};
