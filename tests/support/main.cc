// The end-to-end tests' main. The tests run in a child process, and a run
// that fails while this machine's own wall clock was stepped (moved against
// its monotonic clock as this process saw it, not only as a program under
// test saw it) is made again: the programs rightly refuse to measure an
// offset across such a step, so the failure says nothing of them. A host
// that corrects a virtual machine's clock steps it so, a little at a time.
// A failure without a step, or a step on every run, stays a failure.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "checks.h"
#include "core/clocks.h"

namespace {

// The runs at most: the first, and those made again after a step.
constexpr int RUNS = 3;

using Clock = std::chrono::steady_clock;

int run_tests(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The child's exit status as this process's: a signal as a shell gives it.
int status_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto began = Clock::now();
    const auto limit = std::chrono::duration<double>(NTPCHECK_TEST_TIMEOUT - TestDeadline::MARGIN);
    for (int run = 1;; ++run) {
        const auto run_began = Clock::now();
        const ClockPair before = read_clock_pair(system_clocks());
        std::fflush(nullptr);
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            // Killed with this process, as a test's daemons are with the test.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(1);
            std::exit(run_tests(argc, argv));
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0)
            if (errno != EINTR) {
                std::perror("waitpid");
                return 1;
            }
        const ClockPair after = read_clock_pair(system_clocks());
        const int result = status_of(status);
        // Another run must end within the test's time limit, as long as this one took.
        const bool time_for_another = (Clock::now() - began) + (Clock::now() - run_began) < limit;
        if (result == 0 || run == RUNS || !clock_stepped(before, after) || !time_for_another)
            return result;
        std::printf(
            "\n== this machine's wall clock was stepped by %.6f s during the tests (against "
            "its monotonic clock, as the tests' own process saw it): the tests again, run %d "
            "of %d at most\n\n",
            clock_step(before, after), run + 1, RUNS);
        std::fflush(stdout);
    }
}
