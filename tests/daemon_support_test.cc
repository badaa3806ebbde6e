// The test support's promises about the processes and folders it makes:
// a daemon dies with the test that started it, and its folder with it; a
// daemon that ended is left alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chrony.h"
#include "daemon.h"
#include "process.h"
#include "scratch.h"

namespace {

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
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return true;
    });
    ASSERT_TRUE(ran) << ran.why_not;
}

// A test process killed as ctest kills one at its time limit (SIGKILL)
// leaves no daemon behind, and its folder, which is in the build tree, is
// gone once the next test process makes one.
TEST(DaemonSupport, KilledTestLeavesNoDaemonBehind) {
    if (ChronyServer::binary().empty())
        GTEST_SKIP() << "chronyd is not installed (scripts/test installs it)";
    ScratchDir here;
    const std::string report = here.path() + "/child";
    std::atomic<pid_t> child{0};
    pid_t daemon = 0;
    std::string folder;
    std::thread killer([&] {
        for (int i = 0; i < 300; ++i) {
            std::ifstream in(report);
            if (in >> daemon >> folder) {
                kill(child.load(), SIGKILL);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::vector<std::string> child_argv = this_test_program();
    child_argv.insert(child_argv.end(),
                      {"--gtest_also_run_disabled_tests",
                       "--gtest_filter=DaemonSupport.DISABLED_ChildThatIsKilled"});
    auto r = run_process(child_argv, {"NTPCHECK_CHILD_REPORT=" + report}, 30,
                         [&](pid_t pid) { child = pid; });
    killer.join();
    ASSERT_GT(daemon, 0) << "the child started no daemon: " << r.out << r.err;
    EXPECT_EQ(r.status, 128 + SIGKILL);

    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream status("/proc/" + std::to_string(daemon) + "/status");
        std::string text((std::istreambuf_iterator<char>(status)), {});
        // Gone, or a zombie about to be reaped by init.
        gone = text.empty() || text.find("\nState:\tZ") != std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "chronyd " << daemon << " outlived its test";
    if (!gone)
        kill(daemon, SIGKILL);

    EXPECT_EQ(folder.rfind(NTPCHECK_SCRATCH_DIR, 0), 0u) << folder;
    EXPECT_TRUE(std::filesystem::exists(folder));
    ScratchDir next(ScratchDir::Sweep::again);
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

}  // namespace

namespace {

// A daemon seen to have ended is reaped once and left alone: destroying it
// neither waits out the grace period of a daemon that runs nor signals the
// process id, which may be another process's by then.
TEST(DaemonSupport, ADaemonThatEndedIsNotWaitedFor) {
    auto start = std::chrono::steady_clock::now();
    {
        Daemon quick({"true"});
        for (int i = 0; i < 200 && quick.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(quick.running());
    }
    // The grace period is 5 s; 3 s are room enough for a slow machine.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0);
}

}  // namespace
