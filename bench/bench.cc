// Accuracy, speed and memory of ntpcheck against a real chronyd on
// loopback that serves this machine's own clock, so that the true offset
// is 0 and every microsecond reported is the tool's own error; beside the
// floors: a minimal client in C making the same exchange, /bin/true, and
// the query done in-process.
//
// The processes are measured again under 2 x nproc busy loops, threads of
// the benchmark that spin for the whole round, beside the idle round: how
// far the offset spreads when the processes wait for a processor.
//
// It prints figures and asserts nothing: a benchmark, not a test.
//
//   ntpcheck_bench [RUNS [EXECUTABLE]]
//
// RUNS is 200 by default; EXECUTABLE, the ntpcheck to measure, is the one
// built beside the benchmark unless given (to compare with another build).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "chrony.h"
#include "core/exchange.h"
#include "core/verdict.h"
#include "fake_server.h"

extern char** environ;

namespace {

struct Run {
    double seconds = 0;
    long max_rss_kib = 0;
    std::string out;
};

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

// Runs a program through ntpcheck_spawn, a parent small enough that its
// own size does not enter the child's peak memory, which times it from the
// spawn to its end.
// argv's run, which must end with status expected.
Run spawn(const std::vector<std::string>& argv, int expected = 0) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> args{const_cast<char*>(SPAWN_EXE)};
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    Run run;
    run.out = read_all(out[0]);
    std::string figures = read_all(err[0]);
    waitpid(pid, nullptr, 0);
    // The helper's line is the last of standard error.
    auto last = figures.rfind('\n', figures.size() > 1 ? figures.size() - 2 : 0);
    long long micro = 0;
    int status = 0;
    if (std::sscanf(figures.c_str() + (last == std::string::npos ? 0 : last + 1), "%lld %ld %d",
                    &micro, &run.max_rss_kib, &status) != 3 ||
        status != expected) {
        std::fprintf(stderr, "%s failed: %s", argv[0].c_str(), figures.c_str());
        std::exit(1);
    }
    run.seconds = static_cast<double>(micro) / 1e6;
    return run;
}

double quantile(std::vector<double> values, double q) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

double offset_of(const std::string& summary) {
    const std::string label = "Смещение относительно хоста: ";
    auto at = summary.find(label);
    return at == std::string::npos ? NAN
                                   : std::strtod(summary.c_str() + at + label.size(), nullptr);
}

// The offset in the plugin's performance data.
double plugin_offset_of(const std::string& line) {
    auto at = line.find("|offset=");
    return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + 8, nullptr);
}

// Busy loops on every processor, twice over, while the object lives.
class BusyLoops {
public:
    explicit BusyLoops(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto& t : threads_)
            t.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::string ntpcheck = argc > 2 ? argv[2] : NTPCHECK_EXE;
    const std::string plugin_exe = argc > 3 ? argv[3] : PLUGIN_EXE;
    if (ChronyServer::binary().empty()) {
        std::fprintf(stderr, "chronyd is not installed\n");
        return 1;
    }
    ChronyServer server("127.0.0.3", free_port());
    if (!server.wait_for_stratum(1, 30)) {
        std::fprintf(stderr, "chronyd did not reach stratum 1\n");
        return 1;
    }
    // Let chronyd settle on its reference before measuring.
    sleep(3);
    std::string port = std::to_string(server.port());

    // The four processes in turn, run by run, so that whatever the machine
    // does meanwhile weighs on each alike.
    std::vector<double> tool_offset, tool_wall, minimal_offset, minimal_wall, true_wall;
    std::vector<double> plugin_offset, plugin_wall;
    std::vector<double> loop_offset, loop_round_trip;
    long peak_rss = 0, minimal_peak_rss = 0, true_peak_rss = 0, plugin_peak_rss = 0;
    for (int i = 0; i < runs; ++i) {
        Run plugin = spawn({plugin_exe, "-H", "127.0.0.3", "-p", port});
        plugin_wall.push_back(plugin.seconds);
        plugin_offset.push_back(std::fabs(plugin_offset_of(plugin.out)) * 1e6);
        plugin_peak_rss = std::max(plugin_peak_rss, plugin.max_rss_kib);
        Run run = spawn({ntpcheck, "127.0.0.3", "-p", port});
        tool_wall.push_back(run.seconds);
        tool_offset.push_back(std::fabs(offset_of(run.out)) * 1e6);
        peak_rss = std::max(peak_rss, run.max_rss_kib);
        Run minimal = spawn({MINIMAL_CLIENT_EXE, "127.0.0.3", port});
        minimal_wall.push_back(minimal.seconds);
        minimal_offset.push_back(std::fabs(offset_of(minimal.out)) * 1e6);
        minimal_peak_rss = std::max(minimal_peak_rss, minimal.max_rss_kib);
        Run floor = spawn({"/bin/true"});
        true_wall.push_back(floor.seconds);
        true_peak_rss = std::max(true_peak_rss, floor.max_rss_kib);
    }
    // The plugin against a port of 127.0.0.9 that nothing listens on: the
    // kernel's ICMP port unreachable ends its check.
    std::vector<double> closed_wall;
    Fd closed = bind_udp("127.0.0.9", 0);
    const std::string closed_port = std::to_string(bound_port(closed));
    closed.reset();
    for (int i = 0; i < runs; ++i)
        closed_wall.push_back(
            spawn({plugin_exe, "-H", "127.0.0.9", "-p", closed_port, "-t", "10"}, 2).seconds);
    for (int i = 0; i < runs; ++i) {
        Reply reply = check("127.0.0.3", server.port(), Wait{}, system_machine());
        const NTPPacket& p = reply.packet;
        loop_offset.push_back(std::fabs(clock_offset(p, reply.request_time, reply.arrive_time)) *
                              1e6);
        loop_round_trip.push_back(round_trip_delay(p, reply.request_time, reply.arrive_time) * 1e6);
    }

    auto median = [](const std::vector<double>& v) { return quantile(v, 0.5); };
    auto p95 = [](const std::vector<double>& v) { return quantile(v, 0.95); };
    std::printf("%s against chronyd on 127.0.0.3, %d runs each\n\n", ntpcheck.c_str(), runs);
    std::printf("| figure | median | p95 |\n|---|---|---|\n");
    std::printf("| ntpcheck process: \\|offset\\| (us) | %.1f | %.1f |\n", median(tool_offset),
                p95(tool_offset));
    std::printf("| check_ntp_server process: \\|offset\\| (us) | %.1f | %.1f |\n",
                median(plugin_offset), p95(plugin_offset));
    std::printf("| minimal C client: \\|offset\\| (us) | %.1f | %.1f |\n", median(minimal_offset),
                p95(minimal_offset));
    std::printf("| in-process check(): \\|offset\\| (us) | %.1f | %.1f |\n", median(loop_offset),
                p95(loop_offset));
    std::printf("| in-process check(): round trip (us) | %.1f | %.1f |\n", median(loop_round_trip),
                p95(loop_round_trip));
    std::printf("| ntpcheck process: wall time (ms) | %.3f | %.3f |\n", median(tool_wall) * 1e3,
                p95(tool_wall) * 1e3);
    std::printf("| check_ntp_server process: wall time (ms) | %.3f | %.3f |\n",
                median(plugin_wall) * 1e3, p95(plugin_wall) * 1e3);
    std::printf("| check_ntp_server process, a closed port: wall time (ms) | %.3f | %.3f |\n",
                median(closed_wall) * 1e3, p95(closed_wall) * 1e3);
    std::printf("| minimal C client: wall time (ms) | %.3f | %.3f |\n", median(minimal_wall) * 1e3,
                p95(minimal_wall) * 1e3);
    std::printf("| /bin/true process: wall time (ms) | %.3f | %.3f |\n", median(true_wall) * 1e3,
                p95(true_wall) * 1e3);
    std::printf("| ntpcheck process: peak resident memory (KiB) | %ld | |\n", peak_rss);
    std::printf("| check_ntp_server process: peak resident memory (KiB) | %ld | |\n",
                plugin_peak_rss);
    std::printf("| minimal C client: peak resident memory (KiB) | %ld | |\n", minimal_peak_rss);
    std::printf("| /bin/true process: peak resident memory (KiB) | %ld | |\n", true_peak_rss);
    std::printf("\n| ratio | value |\n|---|---|\n");
    std::printf("| median \\|offset\\|, ntpcheck / minimal C client | %.2f |\n",
                median(tool_offset) / median(minimal_offset));
    std::printf("| median wall time, ntpcheck / minimal C client | %.2f |\n",
                median(tool_wall) / median(minimal_wall));
    std::printf("| median wall time, ntpcheck / /bin/true | %.2f |\n",
                median(tool_wall) / median(true_wall));
    std::printf("| median \\|offset\\|, ntpcheck / in-process | %.2f |\n",
                median(tool_offset) / median(loop_offset));
    std::printf("| median wall time, check_ntp_server / ntpcheck | %.3f |\n",
                median(plugin_wall) / median(tool_wall));

    // The same processes under busy loops, beside the idle round above.
    unsigned loops = 2 * std::max(1u, std::thread::hardware_concurrency());
    std::vector<double> busy_tool, busy_plugin, busy_minimal, busy_tool_wall;
    {
        BusyLoops busy(loops);
        for (int i = 0; i < runs; ++i) {
            busy_plugin.push_back(std::fabs(plugin_offset_of(
                                      spawn({plugin_exe, "-H", "127.0.0.3", "-p", port}).out)) *
                                  1e6);
            Run run = spawn({ntpcheck, "127.0.0.3", "-p", port});
            busy_tool.push_back(std::fabs(offset_of(run.out)) * 1e6);
            busy_tool_wall.push_back(run.seconds);
            busy_minimal.push_back(
                std::fabs(offset_of(spawn({MINIMAL_CLIENT_EXE, "127.0.0.3", port}).out)) * 1e6);
        }
    }
    auto max = [](const std::vector<double>& v) { return quantile(v, 1.0); };
    std::printf("\nThe offset's spread, idle and under %u busy loops (2 x nproc), %d runs each\n\n",
                loops, runs);
    std::printf(
        "| \\|offset\\| (us) | idle median | idle p95 | idle max | busy median | busy p95 "
        "| busy max |\n|---|---|---|---|---|---|---|\n");
    auto row = [&](const char* name, const std::vector<double>& idle,
                   const std::vector<double>& busy) {
        std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |\n", name, median(idle),
                    p95(idle), max(idle), median(busy), p95(busy), max(busy));
    };
    row("ntpcheck process", tool_offset, busy_tool);
    row("check_ntp_server process", plugin_offset, busy_plugin);
    row("minimal C client", minimal_offset, busy_minimal);
    std::printf("| ntpcheck process: wall time (ms) | %.3f | %.3f | %.3f | %.3f | %.3f | %.3f |\n",
                median(tool_wall) * 1e3, p95(tool_wall) * 1e3, max(tool_wall) * 1e3,
                median(busy_tool_wall) * 1e3, p95(busy_tool_wall) * 1e3, max(busy_tool_wall) * 1e3);
    return 0;
}
