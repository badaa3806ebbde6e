// The test support's promises about the processes and folders it makes:
// a daemon dies with the test that started it, and its folder is left for
// no other test process to sweep until its owner is gone; a daemon that
// ended is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "chrony.h"
#include "daemon.h"
#include "process.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

void pause_briefly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The child of the test below, run as a process of its own: starts a
// chronyd in a network namespace, writes its process id and folder to the
// file NTPCHECK_CHILD_REPORT names, and waits to be killed.
TEST(DaemonSupport, DISABLED_ChildThatIsKilled) {
    const char* report = std::getenv("NTPCHECK_CHILD_REPORT");
    ASSERT_NE(report, nullptr);
    auto ran = in_isolated_network([&] {
        ChronyServer server("127.0.0.3", 123);
        {
            std::ofstream out(std::string(report) + ".part");
            out << server.daemon().pid() << "\n" << server.folder() << "\n";
        }
        std::rename((std::string(report) + ".part").c_str(), report);
        std::this_thread::sleep_for(std::chrono::seconds(NTPCHECK_TEST_TIMEOUT));
        return true;
    });
    ASSERT_TRUE(ran) << ran.why_not;
}

// A test process killed as ctest kills one at its time limit (SIGKILL)
// leaves no daemon behind. Its folder, in a scratch root of this test's
// own (within this test's folder, in the build tree), outlives it until a
// sweep finds its lock free: a sweep while it runs leaves the folder, and
// so does its death; the next sweep removes folder and lock, and the first
// folder a test process makes sweeps its root.
TEST(DaemonSupport, KilledTestLeavesNoDaemonBehind) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    const TestDeadline deadline;
    ScratchDir here;
    // An orphan's folder and free lock, as a killed test leaves them.
    const std::string orphan = here.path() + "/1-orphan";
    fs::create_directory(orphan);
    std::ofstream(orphan + ".lock").put('\n');
    const std::string report = here.path() + "/child";
    std::atomic<pid_t> child{0};
    pid_t daemon = 0;
    std::string folder;
    bool orphan_swept = false, kept_while_running = false;
    std::thread killer([&] {
        while (deadline.left() > 0) {
            std::ifstream in(report);
            if (child.load() > 0 && in >> daemon >> folder) {
                orphan_swept = !fs::exists(orphan) && !fs::exists(orphan + ".lock");
                sweep_scratch(here.path());
                kept_while_running = fs::exists(folder);
                kill(child.load(), SIGKILL);
                return;
            }
            pause_briefly();
        }
    });
    std::vector<std::string> child_argv = this_test_program();
    child_argv.insert(child_argv.end(),
                      {"--gtest_also_run_disabled_tests",
                       "--gtest_filter=DaemonSupport.DISABLED_ChildThatIsKilled"});
    auto r = run_process(
        child_argv, {"NTPCHECK_CHILD_REPORT=" + report, "NTPCHECK_SCRATCH_ROOT=" + here.path()},
        deadline.left(), [&](pid_t pid) { child = pid; });
    killer.join();
    SCOPED_TRACE(r);
    ASSERT_GT(daemon, 0) << "the child started no daemon";
    EXPECT_EQ(r.status, 128 + SIGKILL);

    bool gone = false;
    while (!gone && deadline.left() > 0) {
        std::ifstream status("/proc/" + std::to_string(daemon) + "/status");
        std::string text((std::istreambuf_iterator<char>(status)), {});
        // Gone, or a zombie about to be reaped by init.
        gone = text.empty() || text.find("\nState:\tZ") != std::string::npos;
        if (!gone)
            pause_briefly();
    }
    EXPECT_TRUE(gone) << "chronyd " << daemon << " outlived its test";
    if (!gone)
        kill(daemon, SIGKILL);

    EXPECT_TRUE(orphan_swept) << "the child's first folder did not sweep its root";
    EXPECT_EQ(folder.rfind(here.path() + "/", 0), 0u) << folder;
    EXPECT_TRUE(kept_while_running) << "a sweep removed the folder of a test that ran";
    EXPECT_TRUE(fs::exists(folder)) << "the folder went before its owner's lock was seen free";
    sweep_scratch(here.path());
    EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_FALSE(fs::exists(folder + ".lock")) << folder;
}

// A folder's lock is held for as long as the folder's object lives: a
// sweep from any process, this one included (a lock of flock belongs to
// its open file, not to the process), leaves it, and its owner removes
// both.
TEST(DaemonSupport, ASweepLeavesTheFoldersOfTheLiving) {
    std::string folder;
    {
        ScratchDir mine;
        folder = mine.path();
        std::ofstream(folder + "/file") << "kept";
        sweep_scratch(fs::path(folder).parent_path().string());
        EXPECT_TRUE(fs::exists(folder + "/file")) << folder;
        EXPECT_TRUE(fs::exists(folder + ".lock")) << folder;
    }
    EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_FALSE(fs::exists(folder + ".lock")) << folder;
}

}  // namespace

namespace {

// A daemon seen to have ended is reaped once and left alone: destroying it
// neither waits out the grace period of a daemon that runs nor signals the
// process id, which may be another process's by then. Its grace period is
// longer than the test may take, so that a destructor that waited it out
// would never be seen to return.
TEST(DaemonSupport, ADaemonThatEndedIsNotWaitedFor) {
    const TestDeadline deadline;
    auto quick = std::make_unique<Daemon>(std::vector<std::string>{"true"},
                                          std::vector<std::string>{}, 10.0 * NTPCHECK_TEST_TIMEOUT);
    while (quick->running() && deadline.left() > 0)
        pause_briefly();
    ASSERT_FALSE(quick->running()) << "true did not end";
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    std::thread([daemon = std::move(quick), destroyed]() mutable {
        daemon.reset();
        *destroyed = true;
    }).detach();
    while (!*destroyed && deadline.left() > 0)
        pause_briefly();
    EXPECT_TRUE(*destroyed) << "destroying a daemon that had ended waited for it";
}

}  // namespace
