#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

extern char** environ;

const char* ntpcheck_path() {
    return NTPCHECK_EXE;
}

namespace {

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

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          double time_limit) {
    ProcessResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return result;
    ExecArgs exec_args(argv, env);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        dup2(null, 0);
        exec_args.exec();
    }
    close(null);
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    auto deadline = start + std::chrono::duration<double>(time_limit);
    while (open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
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
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
                if (i == 0)
                    result.out_pieces.emplace_back(
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                            .count(),
                        std::string(buf, static_cast<std::size_t>(got)));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ProcessResult ntpcheck(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ntpcheck_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

ProcessResult in_isolated_network(const std::function<ProcessResult()>& body, bool* ran) {
    *ran = false;
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        // A namespace of its own has a loopback interface, down, and nothing
        // else: bring the loopback up and run the body there.
        char ok = unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
        ProcessResult r;
        if (ok)
            r = body();
        std::string message(1, ok);
        message += std::to_string(r.status) + "\n" + std::to_string(r.seconds) + "\n" +
                   std::to_string(r.out.size()) + "\n" + r.out + r.err;
        ssize_t ignored = write(channel[1], message.data(), message.size());
        (void)ignored;
        _exit(0);
    }
    close(channel[1]);
    std::string message;
    char buf[65536];
    for (ssize_t got; (got = read(channel[0], buf, sizeof buf)) > 0;)
        message.append(buf, static_cast<std::size_t>(got));
    close(channel[0]);
    waitpid(pid, nullptr, 0);
    ProcessResult r;
    if (message.empty() || message[0] != 1)
        return r;
    *ran = true;
    std::size_t at = 1, end = message.find('\n', at);
    r.status = std::stoi(message.substr(at, end - at));
    at = end + 1, end = message.find('\n', at);
    r.seconds = std::stod(message.substr(at, end - at));
    at = end + 1, end = message.find('\n', at);
    std::size_t out_size = std::stoul(message.substr(at, end - at));
    r.out = message.substr(end + 1, out_size);
    r.err = message.substr(end + 1 + out_size);
    return r;
}

ProcessResult ntpcheck_isolated(const std::vector<std::string>& args, bool* ran) {
    return in_isolated_network([&] { return ntpcheck(args); }, ran);
}

ProcessResult ntpcheck_on_terminal(const std::vector<std::string>& args) {
    ProcessResult result;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return result;
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        return result;
    std::vector<std::string> argv{ntpcheck_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ExecArgs exec_args(argv, {"TZ=UTC"});
    pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 1);
        dup2(err_pipe[1], 2);
        exec_args.exec();
    }
    close(slave);
    close(err_pipe[1]);
    int status = 0;
    // The terminal keeps what was written after the writer has gone; read
    // it all once the program has ended (its output is small).
    waitpid(pid, &status, 0);
    char buf[65536];
    for (ssize_t got; (got = read(err_pipe[0], buf, sizeof buf)) > 0;)
        result.err.append(buf, static_cast<std::size_t>(got));
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = read(master, buf, sizeof buf)) > 0;)
        result.out.append(buf, static_cast<std::size_t>(got));
    close(master);
    close(err_pipe[0]);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
