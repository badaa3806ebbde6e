#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "fd.h"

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

// Starts the prepared program with these standard input (-1: ours),
// output and error; its process id, or -1.
pid_t spawn(ExecArgs& exec_args, int in, int out, int err) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        if (in >= 0)
            dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        exec_args.exec();
    }
    return pid;
}

// Reads standard output (out) and standard error (err) of the child pid
// until both are closed, or kills it at the time limit; then reaps it.
// A pseudo-terminal's side reports its end as an error, which counts as
// closed too.
void collect(const Fd& out, const Fd& err, pid_t pid, Clock::time_point start, double time_limit,
             ProcessResult& result) {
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
    int status = 0;
    waitpid(pid, &status, 0);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          double time_limit, const std::function<void(pid_t)>& started) {
    ProcessResult result;
    Fd out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write))
        return result;
    ExecArgs exec_args(argv, env);
    Fd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto start = Clock::now();
    pid_t pid = spawn(exec_args, null.get(), out_write.get(), err_write.get());
    out_write.reset();
    err_write.reset();
    if (pid < 0)
        return result;
    if (started)
        started(pid);
    collect(out_read, err_read, pid, start, time_limit, result);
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
        // gets its network's broadcast address too.
        for (const std::string& address : addresses) {
            if (address.find('/') == std::string::npos)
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
                why_not = "cannot set up the namespace's loopback: " + r.err;
                return;
            }
        }
        body();
    });
    isolated.join();
    return why_not;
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
    ExecArgs exec_args(argv, {"TZ=UTC"});
    auto start = Clock::now();
    pid_t pid = spawn(exec_args, -1, slave.get(), err_write.get());
    slave.reset();
    err_write.reset();
    if (pid < 0)
        return result;
    // Read while it runs: a terminal holds only so much unread output.
    collect(master, err_read, pid, start, time_limit, result);
    return result;
}
