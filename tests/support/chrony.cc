#include "chrony.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/fd.h"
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

// Whether chronyd reads its samples in the other byte order than ours:
// the daemon is the host's, and the tests of a cross build run emulated,
// big-endian s390x's on a little-endian host. Read off its ELF header
// (EI_DATA: 1 little-endian, 2 big-endian); the layout is the same LP64
// one on either side.
bool chronyd_swaps_bytes(const std::string& chronyd) {
    std::ifstream in(chronyd, std::ios::binary);
    char header[6] = {};
    if (!in.read(header, sizeof header))
        return false;
    bool chronyd_big = header[5] == 2;
    bool we_big = std::endian::native == std::endian::big;
    return chronyd_big != we_big;
}

// The sample's bytes as chronyd reads them, each field's bytes reversed
// when it reads the other byte order.
std::array<char, sizeof(SockSample)> sample_bytes(const SockSample& sample, bool swap) {
    std::array<char, sizeof(SockSample)> bytes{};
    std::memcpy(bytes.data(), &sample, sizeof sample);
    if (swap) {
        const std::pair<std::size_t, std::size_t> fields[] = {
            {offsetof(SockSample, tv), sizeof sample.tv.tv_sec},
            {offsetof(SockSample, tv) + sizeof sample.tv.tv_sec, sizeof sample.tv.tv_usec},
            {offsetof(SockSample, offset), sizeof sample.offset},
            {offsetof(SockSample, pulse), sizeof sample.pulse},
            {offsetof(SockSample, leap), sizeof sample.leap},
            {offsetof(SockSample, pad), sizeof sample.pad},
            {offsetof(SockSample, magic), sizeof sample.magic},
        };
        for (auto [at, size] : fields)
            std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    return bytes;
}

}  // namespace

std::string ChronyServer::binary() {
    for (const char* path : {"/usr/sbin/chronyd", "/sbin/chronyd", "/usr/bin/chronyd"})
        if (access(path, X_OK) == 0)
            return path;
    return {};
}

ChronyServer::ChronyServer(std::string address, std::uint16_t port,
                           const std::optional<std::string>& upstream)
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
             << "allow 127.0.0.0/8\n"
             << "allow ::1/128\n"
             << "allow fd00::/8\n";
        if (source == Source::upstream)
            conf << "server " << upstream << " port " << port_ << " iburst minpoll -2 maxpoll -2\n";
        else if (source == Source::gps)
            conf << "refclock SOCK " << dir << "/gps.sock refid GPS poll 0 filter 1\n";
        else if (source == Source::local)
            conf << "local stratum " << local_stratum << "\n";
    }
    std::vector<std::string> argv{
        chronyd, "-n", "-x", "-u",        "root", "-f", dir + "/chrony.conf",
        "-L",    "0",  "-l", dir + "/log"};
    // On an IPv6 address it speaks IPv6 alone, and takes no IPv4 socket
    // on every address that another server's port would meet.
    if (address_.find(':') != std::string::npos)
        argv.insert(argv.begin() + 1, "-6");
    daemon_ = std::make_unique<Daemon>(argv);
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
    Fd socket_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::string path = dir_.path() + "/gps.sock";
    std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
    bool swap = chronyd_swaps_bytes(binary());
    while (!stop_) {
        SockSample sample{};
        gettimeofday(&sample.tv, nullptr);
        sample.magic = SOCK_MAGIC;
        auto bytes = sample_bytes(sample, swap);
        // Until chronyd has made its socket, this send fails; try again.
        sendto(socket_fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
        for (int i = 0; i < 5 && !stop_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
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

bool ChronyChain::wait_until_in_step(double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto left = [&] { return std::chrono::duration<double>(end - Clock::now()).count(); };
    return top_.wait_for_stratum(1, left()) && middle_.wait_for_stratum(2, left()) &&
           bottom_.wait_for_stratum(3, left());
}

std::string ChronyChain::log() const {
    std::string all;
    for (const ChronyServer* server : {&top_, &middle_, &bottom_})
        all += "chronyd on " + server->address() + ":\n" + server->log();
    return all;
}
