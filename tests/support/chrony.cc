#include "chrony.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "fake_server.h"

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
    const std::string& dir = dir_.path();
    {
        std::ofstream conf(dir + "/chrony.conf");
        conf << "port " << port_ << "\n"
             << "bindaddress " << address_ << "\n"
             << "cmdport 0\n"
             << "pidfile " << dir << "/chronyd.pid\n"
             << "allow 127.0.0.0/8\n";
        if (source == Source::upstream)
            conf << "server " << upstream << " port " << port_ << " iburst minpoll -2 maxpoll -2\n";
        else if (source == Source::gps)
            conf << "refclock SOCK " << dir << "/gps.sock refid GPS poll 0 filter 1\n";
        else if (source == Source::local)
            conf << "local stratum " << local_stratum << "\n";
    }
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{chronyd, "-n", "-x", "-u", "root",
                                                                "-f", dir + "/chrony.conf", "-L",
                                                                "0", "-l", dir + "/log"});
    if (source == Source::gps)
        feeder_ = std::thread([this] { feed_gps(); });
}

ChronyServer::~ChronyServer() {
    stop_ = true;
    if (feeder_.joinable())
        feeder_.join();
    daemon_.reset();
}

void ChronyServer::feed_gps() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::string path = dir_.path() + "/gps.sock";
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

std::string ChronyServer::log() const {
    return tail_of(dir_.path() + "/log");
}

bool ChronyServer::wait_for_stratum(int stratum, double seconds) {
    return query_until(
        address_, port_, [&](const NTPPacket& reply) { return reply.stratum == stratum; }, seconds);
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

std::string ChronyChain::log() const {
    std::string all;
    for (const ChronyServer* server : {&top_, &middle_, &bottom_})
        all += "chronyd on " + server->address() + ":\n" + server->log();
    return all;
}
