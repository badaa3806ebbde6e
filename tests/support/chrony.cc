#include "chrony.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "fake_server.h"
#include "query.h"

namespace {

// What chronyd's SOCK reference clock reads from its socket.
struct SockSample {
    timeval tv;
    double offset;
    int pulse;
    int leap;
    int pad;
    int magic;
};
static_assert(sizeof(SockSample) == 40);
constexpr int SOCK_MAGIC = 0x534f434b;

}  // namespace

std::string ChronyServer::binary() {
    for (const char* path : {"/usr/sbin/chronyd", "/sbin/chronyd", "/usr/bin/chronyd"})
        if (access(path, X_OK) == 0)
            return path;
    return {};
}

ChronyServer::ChronyServer(std::string address, std::uint16_t port,
                           std::optional<std::string> upstream)
    : ChronyServer(std::move(address), port, upstream ? Source::upstream : Source::gps,
                   upstream.value_or("")) {}

ChronyServer::ChronyServer(std::string address, std::uint16_t port, Unsynchronised)
    : ChronyServer(std::move(address), port, Source::none, "") {}

ChronyServer::ChronyServer(std::string address, std::uint16_t port, LocalClock local)
    : ChronyServer(std::move(address), port, Source::local, "", local.stratum) {}

ChronyServer::ChronyServer(std::string address, std::uint16_t port, Source source,
                           const std::string& upstream, int local_stratum)
    : address_(std::move(address)), port_(port) {
    std::string chronyd = binary();
    if (chronyd.empty())
        throw std::runtime_error("chronyd is not installed");
    char dir_template[] = "/tmp/ntpcheck-chrony-XXXXXX";
    if (mkdtemp(dir_template) == nullptr)
        throw std::runtime_error("cannot make a folder for chronyd");
    dir_ = dir_template;
    {
        std::ofstream conf(dir_ + "/chrony.conf");
        conf << "port " << port_ << "\n"
             << "bindaddress " << address_ << "\n"
             << "cmdport 0\n"
             << "pidfile " << dir_ << "/chronyd.pid\n"
             << "allow 127.0.0.0/8\n";
        if (source == Source::upstream)
            conf << "server " << upstream << " port " << port_ << " iburst minpoll -2 maxpoll -2\n";
        else if (source == Source::gps)
            conf << "refclock SOCK " << dir_ << "/gps.sock refid GPS poll 0 filter 1\n";
        else if (source == Source::local)
            conf << "local stratum " << local_stratum << "\n";
    }
    std::vector<std::string> argv{
        chronyd, "-n", "-x", "-u",         "root", "-f", dir_ + "/chrony.conf",
        "-L",    "0",  "-l", dir_ + "/log"};
    // Made before fork: the child of a threaded process must not allocate.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        execv(args[0], args.data());
        _exit(127);
    }
    if (source == Source::gps)
        feeder_ = std::thread([this] { feed_gps(); });
}

ChronyServer::~ChronyServer() {
    stop_ = true;
    if (feeder_.joinable())
        feeder_.join();
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void ChronyServer::feed_gps() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::string path = dir_ + "/gps.sock";
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    while (!stop_) {
        SockSample sample{};
        gettimeofday(&sample.tv, nullptr);
        sample.magic = SOCK_MAGIC;
        // Until chronyd has made its socket, this send fails; try again.
        sendto(fd, &sample, sizeof sample, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        for (int i = 0; i < 5 && !stop_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
}

bool ChronyServer::wait_for_stratum(int stratum, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (check(address_, port_, 1).packet.stratum == stratum)
                return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
}

ChronyChain::ChronyChain() : ChronyChain(free_port()) {}

ChronyChain::ChronyChain(std::uint16_t port)
    : port_(port),
      top_("127.0.0.3", port_),
      middle_("127.0.0.4", port_, "127.0.0.3"),
      bottom_("127.0.0.5", port_, "127.0.0.4") {}

bool ChronyChain::wait_until_in_step(double seconds_each) {
    return top_.wait_for_stratum(1, seconds_each) && middle_.wait_for_stratum(2, seconds_each) &&
           bottom_.wait_for_stratum(3, seconds_each);
}
