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

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "checks.h"
#include "fake_server.h"
#include "process.h"
#include "query.h"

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
            ASSERT_EQ(r.status, 0) << r.err;
            // The server's clock is ours; the program's is shift seconds
            // off. The offset is that, to within half the round trip the
            // program saw on its own clock (a microsecond either way for
            // the texts' rounding): an arrival time off its clock misses
            // by half the shift.
            double round_trip = utc_time_of(line_value(r.out, DETAILED_ARRIVAL)) -
                                utc_time_of(line_value(r.out, DETAILED_REQUEST));
            ASSERT_GE(round_trip, 0) << r.out;
            EXPECT_NEAR(offset_after(r.out, DETAILED_OFFSET), -std::stod(shift),
                        round_trip / 2 + 2e-6)
                << r.out;
        }
    }
}

TEST(ArrivalTime, ProgramStoppedLongerThanTheWaitWhileTheReplyWaits) {
    if (std::string why = receive_stamps_missing(); !why.empty())
        GTEST_SKIP() << why;
    std::atomic<pid_t> program{0};
    std::atomic<double> answered{0}, continued{0};
    // The server stops the program before it answers; a helper wakes it
    // 3 s later, past its 2 s limit.
    FakeServer server(HOST, 0, [&](const Bytes& request) {
        if (program.load() > 0)
            kill(program.load(), SIGSTOP);
        answered = wall_clock();
        return FakeServer::on_our_clock()(request);
    });
    std::thread waker([&] {
        server.wait_for_requests(1, 5);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        continued = wall_clock();
        if (program.load() > 0)
            kill(program.load(), SIGCONT);
    });
    auto r =
        run_process({ntpcheck_path(), "-v", HOST, "-p", std::to_string(server.port()), "-w", "2"},
                    {"TZ=UTC"}, 30, [&](pid_t pid) { program = pid; });
    waker.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.seconds, 2.9);
    // The reply came in after the server answered and before the program
    // ran again: the kernel's time stamp, not the program's wake-up.
    double arrival = utc_time_of(line_value(r.out, DETAILED_ARRIVAL));
    EXPECT_GE(arrival, answered.load() - 1e-6) << r.out;
    EXPECT_LT(arrival, continued.load()) << r.out;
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
                argv.insert(argv.begin() + 2, "2");
            auto r =
                run_process(argv, {"TZ=UTC", std::string("LD_PRELOAD=") + NTPCHECK_MISBEHAVE_LIB,
                                   std::string("NTPCHECK_MISBEHAVE=step=") + step});
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.out, std::string(mode) == "-r" ? CHAIN_HEADER + "\n" : "");
            ASSERT_GE(r.err.size(), before.size() + after.size()) << r.err;
            EXPECT_EQ(r.err.substr(0, before.size()), before) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - after.size()), after) << r.err;
            double stepped = std::stod(r.err.substr(before.size()));
            EXPECT_NEAR(stepped, std::stod(step), 0.001) << r.err;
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
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment_us(0, 8000);
    std::uniform_int_distribution<int> stop_us(2000, 50000);
    int failed = 0;
    for (int run = 0; run < 200; ++run) {
        int after = moment_us(random);
        int hold = stop_us(random);
        std::thread stopper;
        auto r = run_process({ntpcheck_path(), HOST, "-p", std::to_string(server.port())},
                             {"TZ=UTC"}, 60, [&](pid_t pid) {
                                 int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
                                 stopper = std::thread([pidfd, after, hold] {
                                     auto signal = [pidfd](int number) {
                                         syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0);
                                     };
                                     std::this_thread::sleep_for(std::chrono::microseconds(after));
                                     signal(SIGSTOP);
                                     std::this_thread::sleep_for(std::chrono::microseconds(hold));
                                     signal(SIGCONT);
                                     close(pidfd);
                                 });
                             });
        stopper.join();
        if (r.status != 0 || !r.err.empty()) {
            ++failed;
            ADD_FAILURE() << "stopped " << after << " us in for " << hold << " us: status "
                          << r.status << "\nstandard output:\n"
                          << r.out << "standard error:\n"
                          << r.err;
        }
    }
    EXPECT_EQ(failed, 0);
}

}  // namespace
