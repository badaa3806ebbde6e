#include "query.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <stdexcept>

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0)
        ::close(fd_);
}

double wall_clock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in resolve(const std::string& server) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(server.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        throw std::runtime_error("cannot resolve '" + server + "': " + reason);
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    return address;
}

// The deadline waiting_time seconds from now, saturated rather than
// overflowed for limits of centuries.
Clock::time_point deadline_after(long long waiting_time) {
    auto now = Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (waiting_time >= room.count())
        return Clock::time_point::max();
    return now + std::chrono::seconds(waiting_time);
}

// Milliseconds for poll(), rounded up so that the wait never ends early,
// and capped at poll's range: a longer wait takes several rounds.
int poll_timeout(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == AF_INET && a.sin_addr.s_addr == b.sin_addr.s_addr &&
           a.sin_port == b.sin_port;
}

struct Datagram {
    std::size_t size = 0;
    sockaddr_in source{};
    double arrive_time = 0;
};

// Receives one datagram (at most buffer.size() bytes of it) with the time
// at which the kernel took it in, or the wall clock just after the receive
// where the kernel gives none. False when nothing is waiting.
bool receive(int fd, std::span<std::uint8_t> buffer, Datagram& datagram) {
    iovec vector{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &datagram.source;
    message.msg_namelen = sizeof datagram.source;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
    double now = wall_clock();
    if (got < 0) {
        // ECONNREFUSED cannot reach an unconnected socket, but must not end
        // the wait if some kernel delivers it anyway.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED)
            return false;
        fail_errno("receive failed");
    }
    datagram.size = static_cast<std::size_t>(got);
    datagram.arrive_time = now;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            datagram.arrive_time =
                static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) / 1e9;
        }
    }
    return true;
}

}  // namespace

Reply check(const std::string& server, long long port, long long waiting_time) {
    if (waiting_time < 0)
        throw std::runtime_error(
            "the time limit must not be negative: " + std::to_string(waiting_time) + " s");
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        fail_errno("cannot open a UDP socket");
    int on = 1;
    // The kernel's receive time stamp keeps the process's wake-up latency
    // out of the arrival time; without it we fall back to the wall clock.
    setsockopt(socket.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

    // Resolve before the first clock reading: the time a resolver takes is
    // no part of the network delay.
    sockaddr_in peer = resolve(server);
    if (port < 1 || port > 65535)
        throw std::runtime_error("port out of range 1 to 65535: " + std::to_string(port));
    peer.sin_port = htons(static_cast<std::uint16_t>(port));

    NTPPacket reply_packet;
    // Encode a request once before the clock is read: the first run of the
    // encoder faults its code in and binds its library calls, and none of
    // that may stand between the reading and the send.
    auto request = NTPPacket().pack();
    request = NTPPacket(3, 3, wall_clock()).pack();
    ssize_t sent = sendto(socket.get(), request.data(), request.size(), 0,
                          reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (sent < 0)
        fail_errno("cannot send to " + server + ":" + std::to_string(port));
    if (waiting_time == 0)
        throw std::runtime_error("a time limit of 0 s leaves no time for the reply");

    auto deadline = deadline_after(waiting_time);
    std::array<std::uint8_t, NTP_PACKET_SIZE> buffer{};
    Datagram datagram;
    for (;;) {
        pollfd ready{socket.get(), POLLIN, 0};
        int timeout = poll_timeout(deadline);
        int rc = poll(&ready, 1, timeout);
        if (rc < 0 && errno != EINTR)
            fail_errno("waiting for the reply failed");
        // Drain what has come in; a flood from elsewhere that never lets
        // the queue empty must still not outlast the deadline.
        while (rc > 0 && receive(socket.get(), buffer, datagram)) {
            if (same_peer(datagram.source, peer)) {
                reply_packet.unpack(
                    std::span(buffer).first(std::min(datagram.size, buffer.size())));
                return {std::move(reply_packet), datagram.arrive_time};
            }
            if (Clock::now() >= deadline)
                break;
        }
        if (Clock::now() >= deadline)
            throw TimeoutError();
    }
}
