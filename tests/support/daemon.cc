#include "daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/exchange.h"
#include "core/fd.h"
#include "process.h"

namespace {

constexpr int CAP_SYS_TIME_BIT = 25;

// The capability set of /proc/PID/status named field ("CapEff:", ...).
std::uint64_t capabilities(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stoull(line.substr(field.size()), nullptr, 16);
    return ~std::uint64_t{0};
}

}  // namespace

Daemon::Daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               double grace)
    : grace_(grace) {
    std::vector<std::string> command{"setpriv",    "--bounding-set", "-sys_time",
                                     "--inh-caps", "-sys_time",      "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    // What it writes goes to its log, not into the test's output.
    Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    pid_ = start_child(command, env, null.get(), null.get(), null.get(), false);
    if (pid_ < 0)
        throw std::runtime_error("cannot start " + argv.front());
}

Daemon::~Daemon() {
    if (pid_ <= 0 || reaped_)
        return;
    kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_);
    do {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool Daemon::running() const {
    if (reaped_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    reaped_ = true;
    return false;
}

bool Daemon::may_set_clock() const {
    std::uint64_t bit = std::uint64_t{1} << CAP_SYS_TIME_BIT;
    return (capabilities(pid_, "CapEff:") & bit) != 0 || (capabilities(pid_, "CapBnd:") & bit) != 0;
}

bool Daemon::has_loaded(const std::string& library) const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(library) != std::string::npos)
            return true;
    return false;
}

bool query_until(const std::string& address, std::uint16_t port,
                 const std::function<bool(const NTPPacket&)>& wanted, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (wanted(check(address, port, Wait{1, std::nullopt}, system_machine(),
                             Reach{Families::either, false})
                           .packet))
                return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

std::string tail_of(const std::string& file, std::size_t count) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string out;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}
