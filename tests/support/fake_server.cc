#include "fake_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace {

void put32(Bytes& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 24);
    out[at + 1] = static_cast<std::uint8_t>(v >> 16);
    out[at + 2] = static_cast<std::uint8_t>(v >> 8);
    out[at + 3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const Bytes& in, std::size_t at) {
    return std::uint32_t{in[at]} << 24 | std::uint32_t{in[at + 1]} << 16 |
           std::uint32_t{in[at + 2]} << 8 | std::uint32_t{in[at + 3]};
}

}  // namespace

Bytes NtpReply::bytes() const {
    Bytes out(48, 0);
    out[0] = first;
    out[1] = stratum;
    out[2] = static_cast<std::uint8_t>(poll);
    out[3] = static_cast<std::uint8_t>(precision);
    put32(out, 4, root_delay);
    put32(out, 8, root_dispersion);
    for (std::size_t i = 0; i < 4; ++i)
        out[12 + i] = ref_id[i];
    std::size_t at = 16;
    for (const Timestamp& t : {reference, originate, receive, transmit}) {
        put32(out, at, t.seconds);
        put32(out, at + 4, t.fraction);
        at += 8;
    }
    return out;
}

Timestamp request_transmit(const Bytes& request) {
    if (request.size() < 48)
        return {};
    return {get32(request, 40), get32(request, 44)};
}

Timestamp ntp_now(double shift) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    constexpr std::int64_t BILLION = 1000000000;
    std::int64_t ns =
        (now.tv_sec + 2208988800LL) * BILLION + now.tv_nsec + std::llround(shift * 1e9);
    auto fraction = (static_cast<std::uint64_t>(ns % BILLION) << 32) / 1000000000u;
    return {static_cast<std::uint32_t>(ns / BILLION), static_cast<std::uint32_t>(fraction)};
}

std::string utc_text(Timestamp t) {
    std::int64_t seconds = t.seconds;
    std::uint64_t grid = t.fraction >> 11;  // units of 2^-21 s
    std::uint32_t below = t.fraction & 0x7FF;
    if (below > 0x400 || (below == 0x400 && grid % 2 == 1))
        ++grid;
    if (grid == (1u << 21)) {
        grid = 0;
        ++seconds;
    }
    std::uint64_t scaled = (grid << 11) * 1000000;
    std::uint64_t micro = scaled >> 32;
    std::uint64_t rest = scaled & 0xFFFFFFFFu;
    if (rest > 0x80000000u || (rest == 0x80000000u && micro % 2 == 1))
        ++micro;
    auto unix_seconds = static_cast<time_t>(seconds - 2208988800LL);
    if (micro == 1000000) {
        micro = 0;
        ++unix_seconds;
    }
    tm calendar{};
    gmtime_r(&unix_seconds, &calendar);
    char text[64];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d.%06llu", calendar.tm_mday,
                  calendar.tm_mon + 1, calendar.tm_year + 1900, calendar.tm_hour, calendar.tm_min,
                  calendar.tm_sec, static_cast<unsigned long long>(micro));
    return text;
}

Fd bind_udp(const std::string& address, std::uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sin.sin_addr) != 1 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
        return Fd();
    return fd;
}

std::uint16_t bound_port(const Fd& fd) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
}

namespace {

bool free_everywhere(std::uint16_t port) {
    bool free = port != 0;
    for (int host = 3; host <= 30 && free; ++host)
        free = bind_udp("127.0.0." + std::to_string(host), port).valid();
    return free;
}

}  // namespace

std::uint16_t free_port(std::uint16_t preferred) {
    if (preferred != 0 && free_everywhere(preferred))
        return preferred;
    for (int attempt = 0; attempt < 50; ++attempt) {
        Fd fd = bind_udp("127.0.0.3", 0);
        if (!fd.valid())
            throw std::runtime_error("cannot bind a UDP socket to 127.0.0.3");
        std::uint16_t port = bound_port(fd);
        fd.reset();
        if (free_everywhere(port))
            return port;
    }
    throw std::runtime_error("no free UDP port on 127.0.0.3 to 127.0.0.30");
}

FakeServer::FakeServer(const std::string& address, std::uint16_t port, Handler handler)
    : fd_(bind_udp(address, port)), decoy_fd_(bind_udp(address, 0)), handler_(std::move(handler)) {
    if (!fd_.valid() || !decoy_fd_.valid())
        throw std::runtime_error("cannot bind the fake server to " + address);
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
    stop_ = true;
    thread_.join();
}

void FakeServer::serve() {
    while (!stop_) {
        pollfd ready{fd_.get(), POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0)
            continue;
        Bytes request(2048);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t got = recvfrom(fd_.get(), request.data(), request.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0)
            continue;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        request.resize(static_cast<std::size_t>(got));
        {
            std::lock_guard guard(lock_);
            last_request_ = request;
            last_source_ = from;
            last_arrival_ =
                static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
            ++requests_;
        }
        request_came_.notify_all();
        for (const Datagram& d : handler_(request)) {
            const Fd* sender = &fd_;
            if (d.from == From::other_port) {
                sender = &decoy_fd_;
            } else if (d.from == From::other_address) {
                if (!other_address_fd_.valid())
                    other_address_fd_ = bind_udp(OTHER_ADDRESS, port_);
                sender = &other_address_fd_;
            }
            sendto(sender->get(), d.bytes.data(), d.bytes.size(), 0,
                   reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}

Bytes FakeServer::last_request() const {
    std::lock_guard guard(lock_);
    return last_request_;
}

sockaddr_in FakeServer::last_source() const {
    std::lock_guard guard(lock_);
    return last_source_;
}

double FakeServer::last_arrival() const {
    std::lock_guard guard(lock_);
    return last_arrival_;
}

bool FakeServer::wait_for_requests(int count, double seconds) const {
    std::unique_lock guard(lock_);
    return request_came_.wait_for(guard, std::chrono::duration<double>(seconds),
                                  [&] { return requests_.load() >= count; });
}

FakeServer::Handler FakeServer::answer(NtpReply reply, bool echo) {
    return [reply, echo](const Bytes& request) {
        NtpReply r = reply;
        r.originate = request_transmit(request);
        if (echo)
            r.receive = r.transmit = r.originate;
        return std::vector<Datagram>{{r.bytes()}};
    };
}

FakeServer::Handler FakeServer::on_our_clock(NtpReply reply, double shift) {
    return [reply, shift](const Bytes& request) {
        NtpReply r = reply;
        r.originate = request_transmit(request);
        r.receive = r.transmit = ntp_now(shift);
        return std::vector<Datagram>{{r.bytes()}};
    };
}

FakeServer::Handler FakeServer::silent() {
    return [](const Bytes&) { return std::vector<Datagram>{}; };
}

std::string receive_stamps_missing() {
    Fd receiver = bind_udp("127.0.0.1", 0);
    Fd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!receiver.valid() || !sender.valid() ||
        setsockopt(receiver.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        return "no UDP socket on loopback with receive time stamps";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(bound_port(receiver));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char byte = 0;
    sendto(sender.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd ready{receiver.get(), POLLIN, 0};
    poll(&ready, 1, 2000);
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(receiver.get(), &message, MSG_DONTWAIT) != 1)
        return "a datagram on loopback did not arrive";
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
            return "";
    return "the kernel's receive time stamps do not reach a program here (qemu's user-mode "
           "emulation drops them)";
}
