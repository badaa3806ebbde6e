// The arrival time of the reply is on the clock that stamped the request,
// whatever the time limit: the kernel's receive time stamp where it lies
// between the request's clock reading and the reading after the receive,
// else that later reading. Checked against a server on this process's
// clock, with the program's clock moved by faketime (which leaves the
// kernel's packet time stamps alone) and with the program stopped while
// the reply waits in its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "checks.h"
#include "fake_server.h"
#include "process.h"

namespace {

const std::string HOST = "127.0.0.2";
double offset_of(const ProcessResult& r) {
    return offset_after(r.out, SUMMARY_OFFSET);
}

TEST(ArrivalTime, OnTheRequestsClockWhateverTheWait) {
    if (std::string why = faketime_missing(); !why.empty())
        GTEST_SKIP() << why;
    FakeServer server(HOST, 0, FakeServer::on_our_clock());
    for (const char* shift : {"+3", "-3"}) {
        for (const char* wait : {"2", "5"}) {
            SCOPED_TRACE(std::string("clock ") + shift + " s, -w " + wait);
            auto r = run_process({FAKETIME, "-f", shift, ntpcheck_path(), HOST, "-p",
                                  std::to_string(server.port()), "-w", wait});
            ASSERT_EQ(r.status, 0) << r.err;
            // The server's clock is ours; the program's is shift seconds off.
            double expected = -std::stod(shift);
            EXPECT_NEAR(offset_of(r), expected, 0.01) << r.out;
        }
    }
}

TEST(ArrivalTime, ProgramStoppedLongerThanTheWaitWhileTheReplyWaits) {
    std::atomic<pid_t> program{0};
    // The server stops the program before it answers; a helper wakes it
    // 3 s later, past its 2 s limit.
    FakeServer server(HOST, 0, [&](const Bytes& request) {
        if (program.load() > 0)
            kill(program.load(), SIGSTOP);
        return FakeServer::on_our_clock()(request);
    });
    std::thread waker([&] {
        for (int i = 0; i < 500 && server.requests() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        if (program.load() > 0)
            kill(program.load(), SIGCONT);
    });
    auto r = run_process({ntpcheck_path(), HOST, "-p", std::to_string(server.port()), "-w", "2"},
                         {"TZ=UTC"}, 30, [&](pid_t pid) { program = pid; });
    waker.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.seconds, 2.9);
    EXPECT_NEAR(offset_of(r), 0.0, 0.01) << r.out;
}

}  // namespace
