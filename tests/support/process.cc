#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/fd.h"

extern char** environ;

const char* ntpcheck_path() {
    return NTPCHECK_EXE;
}

std::vector<std::string> this_test_program() {
#ifdef NTPCHECK_EMULATOR
    std::vector<std::string> command{NTPCHECK_EMULATOR};
#else
    std::vector<std::string> command;
#endif
    // The emulator shows the emulated program here, not itself.
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    command.emplace_back(length > 0 ? std::string(self, static_cast<std::size_t>(length))
                                    : "/proc/self/exe");
    return command;
}

namespace {

using Clock = std::chrono::steady_clock;

// Everything exec needs, made before fork: the child of a threaded process
// must not allocate (another thread may hold the allocator's lock).
class ExecArgs {
public:
    ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env)
        : strings_(argv) {
        // getenv takes the first of equal names: ours go before the rest.
        strings_.insert(strings_.end(), env.begin(), env.end());
        for (char** e = environ; *e != nullptr; ++e)
            strings_.emplace_back(*e);
        for (std::size_t i = 0; i < strings_.size(); ++i) {
            (i < argv.size() ? argv_ : envp_).push_back(strings_[i].data());
        }
        argv_.push_back(nullptr);
        envp_.push_back(nullptr);
    }
    [[noreturn]] void exec() {
        execvpe(argv_[0], argv_.data(), envp_.data());
        _exit(127);
    }

private:
    std::vector<std::string> strings_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// What the kernel accounts of a thread or process (/proc/.../schedstat,
// whose first two numbers are the nanoseconds it ran and those it waited
// for a processor): the seconds it waited.
struct Scheduled {
    double waited = 0;
    bool known = false;
};

Scheduled scheduled(const std::string& schedstat) {
    std::ifstream in(schedstat);
    unsigned long long ran = 0, waited = 0;
    if (in >> ran >> waited)
        return {static_cast<double>(waited) / 1e9, true};
    return {};
}

// Reads standard output (out) and standard error (err) of the child pid
// until both are closed, or kills it at the time limit; then reaps it,
// having read first what the kernel accounts of it. A pseudo-terminal's
// side reports its end as an error, which counts as closed too.
void collect(const Fd& out, const Fd& err, pid_t pid, Clock::time_point start, double time_limit,
             const Scheduled& before, ProcessResult& result) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    auto deadline = start + std::chrono::duration<double>(time_limit);
    while (open_streams > 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                fds[i].fd = -1;
                --open_streams;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
                if (i == 0)
                    result.out_pieces.emplace_back(
                        std::chrono::duration<double>(Clock::now() - start).count(),
                        std::string(buf, static_cast<std::size_t>(got)));
            }
        }
    }
    // Ended but not reaped, its account is still there to read.
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT);
    Scheduled child = scheduled("/proc/" + std::to_string(pid) + "/schedstat");
    int status = 0;
    waitpid(pid, &status, 0);
    Scheduled after = scheduled("/proc/thread-self/schedstat");
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (child.known && before.known && after.known)
        result.kept_waiting = child.waited + (after.waited - before.waited);
}

bool make_pipe(Fd& read_end, Fd& write_end) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
    return true;
}

}  // namespace

pid_t start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
                  int out, int err, bool own_group) {
    ExecArgs exec_args(argv, env);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Killed when the thread that started it ends; a parent already
        // gone before this call would never send the signal.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        // A process group of its own, whose one member's parent, this
        // process, is in another group of the session: never orphaned
        // while this process lives, so a child a test stops (SIGSTOP) is
        // not hung up (SIGHUP, SIGCONT) when some other member of ours
        // exits, as ctest -j's other tests do.
        if (own_group)
            (void)setpgid(0, 0);
        for (int target : {0, 1, 2}) {
            int source = target == 0 ? in : target == 1 ? out : err;
            if (source >= 0)
                dup2(source, target);
        }
        exec_args.exec();
    }
    // Here too, so that the group is the child's before any signal this
    // process sends it; one of the two calls fails once the other made it
    // (or once the child has run exec), which is as good.
    if (pid > 0 && own_group)
        (void)setpgid(pid, pid);
    return pid;
}

std::ostream& operator<<(std::ostream& out, const ProcessResult& result) {
    auto shown = [](const std::string& text) {
        std::string escaped;
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
                char code[5];
                std::snprintf(code, sizeof code, "\\x%02X", byte);
                escaped += code;
            } else {
                escaped += c;
            }
        }
        return escaped;
    };
    char seconds[96];
    std::snprintf(seconds, sizeof seconds, "%.3f s (%.3f s of it kept waiting for a processor)",
                  result.seconds, result.kept_waiting);
    return out << "the run ended with status " << result.status << " after " << seconds
               << "\n--- its standard output:\n"
               << shown(result.out) << "\n--- its standard error:\n"
               << shown(result.err) << "\n---";
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          double time_limit, const std::function<void(pid_t)>& started) {
    ProcessResult result;
    Fd out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))
        return result;
    Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Scheduled before = scheduled("/proc/thread-self/schedstat");
    auto start = Clock::now();
    pid_t pid = start_child(argv, env, null.get(), out_write.get(), err_write.get());
    out_write.reset();
    err_write.reset();
    if (pid < 0)
        return result;
    if (started)
        started(pid);
    collect(out_read, err_read, pid, start, time_limit, before, result);
    return result;
}

ProcessResult ntpcheck(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ntpcheck_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

std::string run_isolated(const std::function<void()>& body,
                         const std::vector<std::string>& addresses) {
    std::string why_not;
    // A network namespace belongs to the thread that made it, and to the
    // processes and threads it starts: the rest of the tests stay outside.
    std::thread isolated([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            why_not = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        // A namespace of its own has a loopback interface, down, and
        // nothing else.
        std::vector<std::vector<std::string>> setup{{"ip", "link", "set", "lo", "up"}};
        // An address alone is a host of its own; one with a prefix length
        // gets its network's broadcast address too. An IPv6 address is a
        // host of its own, at once (no duplicate address detection).
        for (const std::string& address : addresses) {
            if (address.find(':') != std::string::npos)
                setup.push_back(
                    {"ip", "-6", "addr", "add", address + "/128", "dev", "lo", "nodad"});
            else if (address.find('/') == std::string::npos)
                setup.push_back({"ip", "addr", "add", address + "/32", "dev", "lo"});
            else
                setup.push_back({"ip", "addr", "add", address, "brd", "+", "dev", "lo"});
        }
        for (const auto& command : setup) {
            ProcessResult r = run_process(command);
            if (r.status == 127) {
                why_not = "there is no ip command (iproute2; scripts/test installs it)";
                return;
            }
            if (r.status != 0) {
                std::ostringstream why;
                why << "cannot set up the namespace's loopback: " << r;
                why_not = why.str();
                return;
            }
        }
        body();
    });
    isolated.join();
    return why_not;
}

std::string bind_in_own_mounts(const std::string& file, const std::string& target) {
    // A mount namespace belongs to the thread that made it, as a network
    // one does; nothing mounted in it propagates back.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make a mount namespace: ") + std::strerror(errno);
    if (mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "cannot mount " + file + " over " + target + ": " + std::strerror(errno);
    return "";
}

Isolated<ProcessResult> ntpcheck_isolated(const std::vector<std::string>& args) {
    return in_isolated_network([&] { return ntpcheck(args); });
}

ProcessResult ntpcheck_on_terminal(const std::vector<std::string>& args, double time_limit) {
    std::vector<std::string> argv{ntpcheck_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_on_terminal(argv, time_limit);
}

ProcessResult run_on_terminal(const std::vector<std::string>& argv, double time_limit) {
    ProcessResult result;
    int master_end = -1, slave_end = -1;
    if (openpty(&master_end, &slave_end, nullptr, nullptr, nullptr) != 0)
        return result;
    Fd master(master_end), slave(slave_end);
    fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
    termios raw{};
    tcgetattr(slave.get(), &raw);
    cfmakeraw(&raw);
    tcsetattr(slave.get(), TCSANOW, &raw);
    Fd err_read, err_write;
    if (!make_pipe(err_read, err_write))
        return result;
    Scheduled before = scheduled("/proc/thread-self/schedstat");
    auto start = Clock::now();
    pid_t pid = start_child(argv, {"TZ=UTC"}, -1, slave.get(), err_write.get());
    slave.reset();
    err_write.reset();
    if (pid < 0)
        return result;
    // Read while it runs: a terminal holds only so much unread output.
    collect(master, err_read, pid, start, time_limit, before, result);
    return result;
}
