// The plugin as monitoring engines from Debian's packages run it, from the
// definitions that the package ships as examples: Nagios 4 checks chronyd
// on loopback inside a network namespace of the test's own, and what it
// recorded in its status file is read back; Icinga 2 validates its
// example, and its daemon runs the template library's own ntp_time command
// against fake servers with the plugin in check_ntp_time's place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>

#include "checks.h"
#include "chrony.h"
#include "engine.h"
#include "fake_server.h"
#include "plugin/plugin.h"
#include "plugin/ranges.h"
#include "process.h"
#include "scratch.h"

namespace {

// The built plugin, or why there is none to run.
std::string plugin_missing() {
    if (access(NTPCHECK_PLUGIN_EXE, X_OK) != 0)
        return "the plugin is not built at " NTPCHECK_PLUGIN_EXE;
    return "";
}

// The built plugin and nagios4 as a clone in a folder closed to others
// (/root, mode 700) holds them: copies in a folder of the test's own
// (a ScratchDir, mode 700), which the engine's user cannot enter.
struct ClosedPrograms {
    ScratchDir dir;
    std::string nagios = dir.path() + "/nagios4";
    std::string plugin = dir.path() + "/check_ntp_server";
    ClosedPrograms() {
        std::filesystem::copy_file(NagiosEngine::binary(), nagios);
        std::filesystem::copy_file(NTPCHECK_PLUGIN_EXE, plugin);
    }
};

// A number of the performance data (C locale).
const std::string NUMBER = R"(-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)";
// A threshold's place: empty, or a range.
const std::string RANGE = R"([^;\s]*)";

// Nagios runs the example's service, check_ntp_server -w 0.1 -c 0.5, on
// two hosts: a stratum-1 chronyd, which it records as OK (state 0) with
// the plugin's performance data, the example's thresholds in the offset's;
// and a chronyd with no source, which answers unsynchronised, as CRITICAL
// (state 2); and the example's command with -r on the first, whose text
// Nagios records as the plugin wrote it, the chain's words after a comma
// (Nagios 4 rewrites a ';' there to ':'). Nagios and the plugin are given
// from a folder that the user nobody, which nagios runs as, cannot reach,
// as from a clone in /root.
TEST(Engine, NagiosRecordsTheStateAndPerformanceDataOfTheExampleService) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    if (std::string why = NagiosEngine::missing(); !why.empty())
        GTEST_SKIP() << why;
    if (std::string why = plugin_missing(); !why.empty())
        GTEST_SKIP() << why;
    const ClosedPrograms closed;
    ASSERT_FALSE(engine_user_runs(closed.plugin))
        << "nobody may run the plugin in " << closed.dir.path() << ", a folder closed to it";
    const TestDeadline deadline;
    auto ran = in_isolated_network([&] {
        ChronyServer good("127.0.0.3", 123);
        ChronyServer unsynchronised("127.0.0.6", 123, ChronyServer::Unsynchronised{});
        EXPECT_TRUE(good.wait_for_stratum(1, deadline.left()))
            << "chronyd on 127.0.0.3 did not reach stratum 1";
        EXPECT_TRUE(unsynchronised.wait_for_stratum(0, deadline.left()))
            << "chronyd on 127.0.0.6 did not answer";
        // Beside the example's service, the example's command with -r: a
        // line with the chain's words, which Nagios records as the plugin
        // wrote it only where the text has no ';'.
        NagiosEngine nagios(closed.nagios, closed.plugin,
                            {{"good", "127.0.0.3"}, {"unsynchronised", "127.0.0.6"}},
                            "define service {\n"
                            "    use generic-service\n"
                            "    host_name good\n"
                            "    service_description NTP chain\n"
                            "    check_command ntpcheck_server!0.1!0.5!-r\n"
                            "}\n");
        LogsOnFailure logs({{"chronyd on 127.0.0.3", [&] { return good.log(); }},
                            {"chronyd on 127.0.0.6", [&] { return unsynchronised.log(); }},
                            {"nagios", [&] { return nagios.log(); }}});
        if (!nagios.failure().empty()) {
            ADD_FAILURE() << nagios.failure();
            return false;
        }

        auto recorded = nagios.wait_for_check("good", "NTP", deadline.left());
        if (!recorded) {
            ADD_FAILURE() << "nagios recorded no check of the good server; its status file:\n"
                          << nagios.services();
        } else {
            const ServiceStatus& s = *recorded;
            const std::string perfdata = s["performance_data"];
            std::smatch m;
            bool matched =
                std::regex_match(perfdata, m,
                                 std::regex("offset=(" + NUMBER + ")s;(" + RANGE + ");(" + RANGE +
                                            ");; delay=(" + NUMBER + ")s;;;0; stratum=1;" + RANGE +
                                            ";" + RANGE + ";0;16 root_distance=(" + NUMBER + ")s;" +
                                            RANGE + ";" + RANGE + ";0; *"));
            EXPECT_TRUE(matched) << s.text();
            if (matched) {
                // The server's clock is ours, to within half the round trip
                // (the delay) and the error it gives for its own (its root
                // distance): the offset lies there, and its state is what
                // the example's thresholds make of it.
                double offset = std::stod(m[1]);
                EXPECT_LE(std::fabs(offset), std::stod(m[4]) / 2 + std::stod(m[5]) + 2e-6)
                    << s.text();
                EXPECT_EQ(std::stod(m[2]), 0.1) << s.text();
                EXPECT_EQ(std::stod(m[3]), 0.5) << s.text();
                // The plugin's rule (its own tests hold it) on the
                // offset and the ranges the engine recorded.
                int state = static_cast<int>(threshold_status(
                    std::fabs(offset), parse_range(m[2].str()), parse_range(m[3].str())));
                const char* said[] = {"NTP OK: ", "NTP WARNING: ", "NTP CRITICAL: "};
                EXPECT_EQ(s["current_state"], std::to_string(state)) << s.text();
                EXPECT_TRUE(s["plugin_output"].starts_with(said[state])) << s.text();
            }
        }

        recorded = nagios.wait_for_check("good", "NTP chain", deadline.left());
        if (!recorded) {
            ADD_FAILURE() << "nagios recorded no check of the good server's chain; its status "
                             "file:\n"
                          << nagios.services();
        } else {
            const ServiceStatus& s = *recorded;
            const std::string number = R"([-+]?\d+\.\d{6})";
            const std::string words = ", stratum 1, source GPS, root distance " + number +
                                      " s, chain of 1 server to GPS at 127\\.0\\.0\\.3";
            EXPECT_TRUE(
                std::regex_match(s["plugin_output"],
                                 std::regex("NTP (OK|WARNING|CRITICAL): offset " + number +
                                            " s( \\((warning 0\\.1|critical 0\\.5)\\))?" + words)))
                << s.text();
            EXPECT_TRUE(s["performance_data"].ends_with(" chain=1;;;0;16")) << s.text();
        }

        recorded = nagios.wait_for_check("unsynchronised", "NTP", deadline.left());
        if (!recorded) {
            ADD_FAILURE() << "nagios recorded no check of the unsynchronised server; its status "
                             "file:\n"
                          << nagios.services();
        } else {
            const ServiceStatus& s = *recorded;
            EXPECT_EQ(s["current_state"], "2") << s.text();
            EXPECT_TRUE(s["plugin_output"].starts_with("NTP CRITICAL: ")) << s.text();
            EXPECT_TRUE(s["plugin_output"].find("unsynchronised") != std::string::npos) << s.text();
        }
        return true;
    });
    if (!ran)
        GTEST_SKIP() << ran.why_not;
}

// Icinga 2 takes the example's CheckCommand and Service apply rule beside
// every part of the template library that Debian's configuration
// includes, and applies the service, with its thresholds, to each host
// that asks for it.
TEST(Engine, Icinga2TakesTheExampleDefinitions) {
    if (std::string why = icinga2_missing(); !why.empty())
        GTEST_SKIP() << why;
    Icinga2Validation r = validate_icinga2_example({{"ntp1", "127.0.0.3"}, {"ntp2", "127.0.0.6"}});
    ASSERT_EQ(r.validate.status, 0) << r.validate;
    SCOPED_TRACE(r.services);
    EXPECT_EQ(r.services.status, 0);
    for (const char* host : {"ntp1", "ntp2"}) {
        std::string name = std::string("Object '") + host + "!ntp' of type 'Service':";
        std::size_t at = r.services.out.find(name);
        ASSERT_TRUE(at != std::string::npos)
            << "icinga2 made no service ntp for " << host << "; its validation:\n"
            << r.validate;
        std::string object = r.services.out.substr(at, r.services.out.find("\nObject ", at) - at);
        EXPECT_NE(object.find("* check_command = \"ntpcheck_server\""), std::string::npos)
            << object;
        EXPECT_NE(object.find("* host_name = \"" + std::string(host) + "\""), std::string::npos)
            << object;
        // The thresholds that the command gives the plugin.
        EXPECT_NE(object.find("* ntp_server_warning = \"0.1\""), std::string::npos) << object;
        EXPECT_NE(object.find("* ntp_server_critical = \"0.5\""), std::string::npos) << object;
    }
}

// A command definition written for check_ntp_time, run by Icinga 2: the
// template library's ntp_time CheckCommand as Debian ships it, only its
// PluginDir's check_ntp_time the plugin, with the arguments it passes
// (-H $ntp_address$, the host's address before its address6, -p, -w, -c,
// -o, -q, -t). A good server is OK, its thresholds in the performance data
// in the guidelines' grammar; a silent one with -q UNKNOWN, not CRITICAL.
TEST(Engine, Icinga2RunsTheTemplateLibrarysNtpTimeCommand) {
    if (std::string why = icinga2_missing(); !why.empty())
        GTEST_SKIP() << why;
    if (std::string why = plugin_missing(); !why.empty())
        GTEST_SKIP() << why;
    const TestDeadline deadline;
    const std::string service =
        "  check_command = \"ntp_time\"\n"
        "  check_interval = 1s\n"
        "  retry_interval = 1s\n"
        "  max_check_attempts = 1\n";
    const std::string objects =
        "object Host \"good\" {\n"
        "  address = \"127.0.0.2\"\n"
        "  address6 = \"::1\"\n"
        "  check_command = \"dummy\"\n"
        "  enable_active_checks = false\n"
        "}\n"
        "object Service \"ntp\" {\n"
        "  host_name = \"good\"\n" +
        service +
        "  vars.ntp_port = \"ntp\"\n"
        "  vars.ntp_warning = \"1e-1\"\n"
        "  vars.ntp_critical = \"+.5\"\n"
        "  vars.ntp_timeoffset = \"0\"\n"
        "  vars.ntp_timeout = \"" +
        std::string(ANSWER_WAIT) +
        "\"\n"
        "}\n"
        "object Host \"silent\" {\n"
        "  address = \"127.0.0.9\"\n"
        "  check_command = \"dummy\"\n"
        "  enable_active_checks = false\n"
        "}\n"
        "object Service \"ntp\" {\n"
        "  host_name = \"silent\"\n" +
        service +
        "  vars.ntp_quiet = true\n"
        "  vars.ntp_timeout = \"1\"\n"
        "}\n";
    auto ran = in_isolated_network([&] {
        FakeServer good("127.0.0.2", 123, FakeServer::on_our_clock());
        FakeServer silent("127.0.0.9", 123, FakeServer::silent());
        Icinga2Engine icinga2(NTPCHECK_PLUGIN_EXE, objects);
        LogsOnFailure logs({{"icinga2", [&] { return icinga2.log(); }}});
        if (!icinga2.failure().empty()) {
            ADD_FAILURE() << icinga2.failure();
            return false;
        }
        auto checked = icinga2.wait_for_check("good", "ntp", deadline.left());
        if (!checked) {
            ADD_FAILURE() << "icinga2 recorded no check of the good server:\n" << icinga2.checks();
        } else {
            const std::string number = R"([-+]?\d+\.\d{6})";
            EXPECT_EQ(checked->state, "0") << icinga2.checks();
            EXPECT_TRUE(std::regex_match(
                checked->output,
                std::regex("NTP OK: offset " + number +
                           " s, stratum 1, source GPS, root distance " + number + " s")))
                << icinga2.checks();
            EXPECT_TRUE(std::regex_match(
                checked->performance_data,
                std::regex("offset=" + number + "s;0\\.1;0\\.5;; delay=" + number +
                           "s;;;0; stratum=1;;;0;16 root_distance=" + number + "s;;;0;")))
                << icinga2.checks();
        }
        checked = icinga2.wait_for_check("silent", "ntp", deadline.left());
        if (!checked) {
            ADD_FAILURE() << "icinga2 recorded no check of the silent server:\n"
                          << icinga2.checks();
        } else {
            EXPECT_EQ(checked->state, "3") << icinga2.checks();
            EXPECT_EQ(checked->output, "NTP UNKNOWN: no response from 127.0.0.9:123 within 1 s")
                << icinga2.checks();
        }
        return true;
    });
    if (!ran)
        GTEST_SKIP() << ran.why_not;
}

// The shipped example run by Icinga 2 for a host that has an IPv6 address
// alone (address6, no address): the plugin is asked that address, as the
// template library's commands ask it.
TEST(Engine, Icinga2RunsTheExampleForAHostOfAnIPv6AddressAlone) {
    if (std::string why = icinga2_missing(); !why.empty())
        GTEST_SKIP() << why;
    if (std::string why = plugin_missing(); !why.empty())
        GTEST_SKIP() << why;
    const TestDeadline deadline;
    const std::string objects = shipped_example("icinga2/check_ntp_server.conf") +
                                "template Service \"generic-service\" {\n"
                                "  check_interval = 1s\n"
                                "  retry_interval = 1s\n"
                                "  max_check_attempts = 1\n"
                                "}\n"
                                "object Host \"six\" {\n"
                                "  address6 = \"::1\"\n"
                                "  check_command = \"dummy\"\n"
                                "  enable_active_checks = false\n"
                                "  vars.ntp_server = true\n"
                                "  vars.ntp_server_timeout = \"" +
                                std::string(ANSWER_WAIT) +
                                "\"\n"
                                "}\n";
    auto ran = in_isolated_network([&] {
        FakeServer server("::1", 123, FakeServer::on_our_clock());
        Icinga2Engine icinga2(NTPCHECK_PLUGIN_EXE, objects);
        LogsOnFailure logs({{"icinga2", [&] { return icinga2.log(); }}});
        if (!icinga2.failure().empty()) {
            ADD_FAILURE() << icinga2.failure();
            return false;
        }
        auto checked = icinga2.wait_for_check("six", "ntp", deadline.left());
        if (!checked) {
            ADD_FAILURE() << "icinga2 recorded no check of the server:\n" << icinga2.checks();
            return true;
        }
        const std::string number = R"([-+]?\d+\.\d{6})";
        EXPECT_EQ(checked->state, "0") << icinga2.checks();
        EXPECT_TRUE(std::regex_match(
            checked->output,
            std::regex("NTP OK: offset " + number + " s, stratum 1, source GPS, root distance " +
                       number + " s")))
            << icinga2.checks();
        return true;
    });
    if (!ran)
        GTEST_SKIP() << ran.why_not;
}

}  // namespace
