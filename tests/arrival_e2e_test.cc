// The arrival time of the reply is on the clock that stamped the request,
// whatever the time limit: the kernel's receive time stamp where it lies
// between the request's clock reading and the reading after the receive,
// else that later reading. Checked against a server on this process's
// clock, with the program's clock moved by faketime (which leaves the
// kernel's packet time stamps alone) and with the program stopped while
// the reply waits in its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "core/exchange.h"
#include "core/fd.h"
#include "fake_server.h"
#include "process.h"

namespace {

const std::string HOST = "127.0.0.2";

TEST(ArrivalTime, OnTheRequestsClockWhateverTheWait) {
    if (std::string why = faketime_missing(); !why.empty())
        GTEST_SKIP() << why;
    FakeServer server(HOST, 0, FakeServer::on_our_clock());
    for (const char* shift : {"+3", "-3"}) {
        for (const char* wait : {"2", "5"}) {
            SCOPED_TRACE(std::string("clock ") + shift + " s, -w " + wait);
            auto r = run_process({FAKETIME, "-f", shift, ntpcheck_path(), "-v", HOST, "-p",
                                  std::to_string(server.port()), "-w", wait});
            SCOPED_TRACE(r);
            ASSERT_EQ(r.status, 0);
            // The server's clock is ours; the program's is shift seconds
            // off. The offset is that, to within half the round trip the
            // program saw on its own clock (a microsecond either way for
            // the texts' rounding): an arrival time off its clock misses
            // by half the shift.
            double round_trip = round_trip_in(r.out);
            ASSERT_GE(round_trip, 0);
            EXPECT_NEAR(offset_after(r.out, DETAILED_OFFSET), -std::stod(shift),
                        round_trip / 2 + 2e-6);
        }
    }
}

// The program is stopped (SIGSTOP) as its request comes in, before the
// server answers, and let go 3 s after it was stopped, past its 2 s limit:
// the reply waited in its socket meanwhile, and its arrival is the
// kernel's time stamp of it, not the program's wake-up.
TEST(ArrivalTime, ProgramStoppedLongerThanTheWaitWhileTheReplyWaits) {
    if (std::string why = receive_stamps_missing(); !why.empty())
        GTEST_SKIP() << why;
    const TestDeadline deadline;
    // What the program makes of the kernel's stamp, with the stamps on
    // before it starts, as a server's own sockets keep them; its own wait
    // for the switch, bounded, is tested in-process.
    const Fd stamps_on = receive_stamps_held_on(deadline.left());
    ASSERT_TRUE(stamps_on.valid()) << "the kernel's receive time stamps did not come on";
    std::mutex lock;
    std::condition_variable changed;
    pid_t program = 0;
    bool stopped = false;
    double answered = 0, continued = 0;
    // The server waits to know the program before it stops it and answers.
    FakeServer server(HOST, 0, [&](const Bytes& request) {
        {
            std::unique_lock guard(lock);
            changed.wait_for(guard, std::chrono::duration<double>(deadline.left()),
                             [&] { return program > 0; });
            if (program > 0)
                stopped = kill(program, SIGSTOP) == 0;
            answered = wall_clock();
        }
        changed.notify_all();
        return FakeServer::on_our_clock()(request);
    });
    std::thread waker([&] {
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, std::chrono::duration<double>(deadline.left()),
                              [&] { return stopped; }))
            return;
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        guard.lock();
        continued = wall_clock();
        kill(program, SIGCONT);
    });
    auto r =
        run_process({ntpcheck_path(), "-v", HOST, "-p", std::to_string(server.port()), "-w", "2"},
                    {"TZ=UTC"}, deadline.left(), [&](pid_t pid) {
                        {
                            std::lock_guard guard(lock);
                            program = pid;
                        }
                        changed.notify_all();
                    });
    waker.join();
    SCOPED_TRACE(r);
    std::lock_guard guard(lock);
    ASSERT_TRUE(stopped) << "the program was not stopped";
    ASSERT_EQ(r.status, 0);
    EXPECT_GE(r.seconds, 2.9);
    // The reply came in after the server answered and before the program
    // ran again: the kernel's time stamp, not the program's wake-up.
    double arrival = utc_time_of(line_value(r.out, DETAILED_ARRIVAL));
    EXPECT_GE(arrival, answered - 1e-6);
    EXPECT_LT(arrival, continued);
}

// The local clock stepped during the wait, back an hour or ahead ten
// seconds (a preloaded library steps the program's wall clock when it
// first waits): the run fails with the step, in every mode, and prints no
// offset, which would be off by half the step.
TEST(ArrivalTime, AStepOfTheLocalClockDuringTheWaitFails) {
    FakeServer server(HOST, 0, FakeServer::on_our_clock());
    const std::string before = "ntpcheck: the local clock was stepped by ";
    const std::string after =
        " s during the exchange with " + HOST + ": no offset can be measured\n";
    for (const char* step : {"-3600", "10"}) {
        for (const char* mode : {"-v", "-r", "-w"}) {
            SCOPED_TRACE(std::string("step ") + step + " s, " + mode);
            std::vector<std::string> argv{ntpcheck_path(), mode, HOST, "-p",
                                          std::to_string(server.port())};
            if (std::string(mode) == "-w")
                argv.insert(argv.begin() + 2, ANSWER_WAIT);
            else
                argv.insert(argv.end(), {"-w", ANSWER_WAIT});
            auto r =
                run_process(argv, {"TZ=UTC", std::string("LD_PRELOAD=") + NTPCHECK_MISBEHAVE_LIB,
                                   std::string("NTPCHECK_MISBEHAVE=step=") + step});
            SCOPED_TRACE(r);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, std::string(mode) == "-r" ? CHAIN_HEADER + "\n" : "");
            ASSERT_GE(r.err.size(), before.size() + after.size());
            EXPECT_EQ(r.err.substr(0, before.size()), before);
            EXPECT_EQ(r.err.substr(r.err.size() - after.size()), after);
            // Each of the program's readings pairs the wall clock with the
            // monotonic one, read one after the other: the step it saw is
            // the step to within the time between them, which lies within
            // the run.
            double stepped = std::stod(r.err.substr(before.size()));
            EXPECT_NEAR(stepped, std::stod(step), r.seconds);
        }
    }
}

// The program stopped at a random moment of its first 8 ms, for 2 to
// 50 ms (SIGSTOP, as Ctrl-Z, a cgroup freezer or a host that takes the
// vCPU away would), again and again: no stop, wherever it falls, reads as
// a step of the local clock. The signals go through a pidfd, which names
// this child alone even once it has ended.
TEST(ArrivalTime, AProcessStoppedAtRandomMomentsSeesNoStep) {
    FakeServer server(HOST, 0, FakeServer::on_our_clock());
    const std::uint32_t seed = test_seed();
    SCOPED_TRACE(seed_trace(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment_us(0, 8000);
    std::uniform_int_distribution<int> stop_us(2000, 50000);
    int failed = 0;
    for (int run = 0; run < 200; ++run) {
        int after = moment_us(random);
        int hold = stop_us(random);
        std::thread stopper;
        auto r = run_process(
            {ntpcheck_path(), HOST, "-p", std::to_string(server.port()), "-w", ANSWER_WAIT},
            {"TZ=UTC"}, 60, [&](pid_t pid) {
                Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
                stopper = std::thread([pidfd = std::move(pidfd), after, hold] {
                    auto signal = [&pidfd](int number) {
                        syscall(SYS_pidfd_send_signal, pidfd.get(), number, nullptr, 0);
                    };
                    std::this_thread::sleep_for(std::chrono::microseconds(after));
                    signal(SIGSTOP);
                    std::this_thread::sleep_for(std::chrono::microseconds(hold));
                    signal(SIGCONT);
                });
            });
        stopper.join();
        if (r.status != 0 || !r.err.empty()) {
            ++failed;
            ADD_FAILURE() << "stopped " << after << " us in for " << hold << " us: " << r;
        }
    }
    EXPECT_EQ(failed, 0);
}

// The program held 100 ms and 300 ms in its send before the request left
// (a preloaded library sleeps in sendto, as a stop or a preemption between
// the program's clock reading and its send would). The request's time is
// when it left, the kernel's transmit time stamp: every time of the
// exchange then lies within the run less the hold, so a server on our
// clock is 0 off to within half of that, where the hold alone would move
// the offset by half of itself. Where the kernel gives no such stamp (an
// emulator), the offset is still within half the round trip. Both
// programs, which share the exchange.
TEST(ArrivalTime, TheRequestsTimeIsWhenItLeftHoweverLongTheSendWaits) {
    FakeServer server(HOST, 0, FakeServer::on_our_clock());
    const std::string port = std::to_string(server.port());
    const std::string why = transmit_stamps_missing();
#ifdef NTPCHECK_EMULATOR
    std::vector<std::string> plugin{NTPCHECK_EMULATOR};
#else
    std::vector<std::string> plugin;
#endif
    plugin.insert(plugin.end(), {NTPCHECK_PLUGIN_EXE, "-H", HOST, "-p", port, "-t", ANSWER_WAIT});
    const std::vector<std::string> ntpcheck{ntpcheck_path(), "-v", HOST, "-p", port, "-w",
                                            ANSWER_WAIT};
    for (const char* hold : {"0.1", "0.3"}) {
        const std::vector<std::string> env{"TZ=UTC",
                                           std::string("LD_PRELOAD=") + NTPCHECK_MISBEHAVE_LIB,
                                           std::string("NTPCHECK_MISBEHAVE=hold=") + hold};
        const double held = std::stod(hold);
        for (bool is_plugin : {false, true}) {
            SCOPED_TRACE(std::string(is_plugin ? "check_ntp_server" : "ntpcheck") + ", held " +
                         hold + " s" + (why.empty() ? "" : ", " + why));
            auto r = run_process(is_plugin ? plugin : ntpcheck, env);
            SCOPED_TRACE(r);
            ASSERT_GE(r.seconds, held) << "the send was not held";
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            double offset = is_plugin ? performance_value(r.out, "offset=")
                                      : offset_after(r.out, DETAILED_OFFSET);
            EXPECT_LE(std::fabs(offset), (why.empty() ? r.seconds - held : r.seconds) / 2 + 2e-6);
        }
    }
}

// The plugin held 100 ms in its send, its kernel's transmit stamp kept
// from it (as an emulator keeps it): its -v line says the send, at least
// the hold, and the offset's bound, half the round trip that holds the
// send (or half the send, where it returned after the reply came); a
// server on our clock is 0 off, within it. The status line is as
// it always is.
TEST(ArrivalTime, ASendThatTheKernelDidNotStampIsSaidInThePluginsVerboseLine) {
    FakeServer server(HOST, 0, FakeServer::on_our_clock());
#ifdef NTPCHECK_EMULATOR
    std::vector<std::string> plugin{NTPCHECK_EMULATOR};
#else
    std::vector<std::string> plugin;
#endif
    plugin.insert(plugin.end(), {NTPCHECK_PLUGIN_EXE, "-H", HOST, "-p",
                                 std::to_string(server.port()), "-t", ANSWER_WAIT, "-v"});
    auto r = run_process(plugin, {"TZ=UTC", std::string("LD_PRELOAD=") + NTPCHECK_MISBEHAVE_LIB,
                                  "NTPCHECK_MISBEHAVE=unstamped-hold=0.1"});
    SCOPED_TRACE(r);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string n = R"(([-+]?\d+\.\d{6}))";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.out, m,
        std::regex("NTP OK: offset " + n + " s, stratum 1, source GPS, root distance " + n +
                   " s\\|offset=" + n + "s;60;120;; delay=" + n + "s;;;0; stratum=1;;;0;16 " +
                   "root_distance=" + n + "s;;;0;\n" + "127\\.0\\.0\\.2: offset " + n +
                   " s, uncertain by " + n + " s \\(a send of " + n +
                   " s that the kernel did not stamp\\), delay " + n +
                   " s, stratum 1, source GPS, root distance " + n +
                   " s, leap indicator 0, version 4, precision -20\n")));
    EXPECT_EQ(m[1], m[6]);
    EXPECT_EQ(m[4], m[9]);
    const double offset = std::stod(m[6]), bound = std::stod(m[7]), send = std::stod(m[8]);
    const double delay = std::stod(m[9]);
    EXPECT_GE(send, 0.1);
    // Half the round trip, which holds the send, or of the send where
    // the process waited for a processor after the datagram left.
    EXPECT_NEAR(bound, std::max(delay, send) / 2, 1e-6);
    EXPECT_LE(std::fabs(offset), bound + 2e-6);
}

}  // namespace
