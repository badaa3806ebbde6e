#include "query.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <stdexcept>

#include "verdict.h"

namespace {

double unix_time(const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

double wall_clock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return unix_time(now);
}

namespace {

using Clock = std::chrono::steady_clock;

// A UDP socket that is closed on every way out of the exchange.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// error is the errno of the call that failed, taken before anything else ran.
[[noreturn]] void fail(int error, const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// The first IPv4 address of server, from one lookup for every family: a
// lookup that fails is not made again (a resolver that does not answer
// would be waited for twice), and one that finds only other families, an
// IPv6 literal or a name with IPv6 addresses alone, says that this tool
// speaks IPv4 only.
sockaddr_in resolve(const std::string& server) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(server.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        int error = errno;
        std::string reason = rc == EAI_SYSTEM ? std::strerror(error) : gai_strerror(rc);
        throw std::runtime_error("cannot resolve '" + server + "': " + reason);
    }
    std::optional<sockaddr_in> address;
    for (const addrinfo* a = found; a != nullptr && !address; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            address.emplace();
            std::memcpy(&*address, a->ai_addr, sizeof(sockaddr_in));
        }
    }
    freeaddrinfo(found);
    if (!address)
        throw std::runtime_error("cannot resolve '" + server +
                                 "': no IPv4 address (this tool speaks IPv4 only)");
    return *address;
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

// The arrival time of a datagram: the kernel's receive time stamp, which
// keeps the process's wake-up latency out of it, when it lies between the
// request's clock reading and the wall clock read just after the receive.
// Outside that span the process sees a clock of its own, or the clock was
// stepped during the wait: then the reading after the receive.
double arrival_time(double kernel, double sent_at, double now) {
    return kernel >= sent_at && kernel <= now ? kernel : now;
}

// Receives one datagram (at most buffer.size() bytes of it) with its
// arrival time. False when nothing is waiting.
bool receive(int fd, std::span<std::uint8_t> buffer, double sent_at, Datagram& datagram) {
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
    if (got < 0) {
        int error = errno;
        // ECONNREFUSED cannot reach an unconnected socket, but must not end
        // the wait if some kernel delivers it anyway.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED)
            return false;
        fail(error, "receive failed");
    }
    double now = wall_clock();
    datagram.size = static_cast<std::size_t>(got);
    datagram.arrive_time = now;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            double kernel =
                static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) / 1e9;
            datagram.arrive_time = arrival_time(kernel, sent_at, now);
        }
    }
    return true;
}

// Whether a full header from the server answers this request: its origin
// time stamp echoes the request's transmit time stamp bit for bit (RFC
// 5905, section 8; RFC 4330, section 5).
bool answers(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> request) {
    return reply.size() >= NTP_PACKET_SIZE &&
           std::ranges::equal(reply.subspan(ORIGIN_AT, TIMESTAMP_SIZE),
                              request.subspan(TRANSMIT_AT, TIMESTAMP_SIZE));
}

// Random bits for the request's transmit time stamp, drawn before the clock
// is read, so that the system call does not fall between the reading and
// the send. Without the kernel's random numbers (a kernel older than 3.17)
// there are none, and the clock's own digits stay.
std::optional<std::uint32_t> random_bits() {
    std::uint32_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        return std::nullopt;
    return bits;
}

// The request's transmit time stamp: the clock reading itself, to the
// nanosecond, with the 8 bits of the fraction below 2^-24 s (60 ns) drawn
// at random for each request (RFC 5905, section 8, as chrony does). No
// report shows a time that fine, and the origin check that keeps forged
// replies out then rests on bits that a sender off the path cannot read
// from any clock.
WireTimestamp request_stamp(const timespec& now, std::optional<std::uint32_t> noise) {
    constexpr std::uint32_t RANDOM_BITS = 0xFF;
    WireTimestamp stamp = wire_timestamp(now.tv_sec, now.tv_nsec);
    if (noise)
        stamp.fraction = (stamp.fraction & ~RANDOM_BITS) | (*noise & RANDOM_BITS);
    return stamp;
}

// Takes the first-time costs of the way out and back in before the clock
// is read for the request, so that none of them falls between that reading
// and the send: the encoder's first run (faulting its code in), the route
// lookup (connect() on a throwaway socket, which sends nothing), an empty
// receive and the clock's first reading. Measured with scripts/bench
// against chronyd on loopback (200 runs each, 2026-12-16): a median error
// of 6.2 us with it, 10.8 us without (p95 10.5 against 13.6 us).
void warm_up(int fd, const sockaddr_in& peer) {
    auto first = NTPPacket().pack();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    put_wire_timestamp(first, TRANSMIT_AT, request_stamp(now, 0));
    Socket route;
    if (route.get() >= 0)
        (void)connect(route.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    std::array<std::uint8_t, NTP_PACKET_SIZE> buffer{};
    Datagram datagram;
    receive(fd, buffer, 0, datagram);
    wall_clock();
}

// Waits for the one datagram that answers request, up to waiting_time
// seconds after the send. Datagrams from elsewhere, and those from the
// server that do not echo the request, are dropped under the same
// deadline; so is one that echoes it but carries no time (an unset receive
// or transmit time stamp). If no reply comes, the last of these is what the
// run fails with, before a datagram from the server too short to be
// matched. Each time stamp is decoded in the era nearest the request's.
Reply wait_for_reply(int fd, const std::string& server, const sockaddr_in& peer,
                     std::span<const std::uint8_t> request, const timespec& sent,
                     long long waiting_time) {
    std::array<std::uint8_t, NTP_PACKET_SIZE> buffer{};
    Datagram datagram;
    std::optional<std::size_t> short_reply;
    std::optional<std::string> no_time;
    double sent_at = unix_time(sent);
    std::int64_t near = sent.tv_sec + NTP_DELTA;
    auto deadline = deadline_after(waiting_time);
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        int rc = poll(&ready, 1, poll_timeout(deadline));
        if (rc < 0 && errno != EINTR)
            fail(errno, "waiting for the reply failed");
        // Drain what has come in; a flood that never lets the queue empty
        // must still not outlast the deadline.
        while (rc > 0 && receive(fd, buffer, sent_at, datagram)) {
            if (same_peer(datagram.source, peer)) {
                auto got = std::span(buffer).first(std::min(datagram.size, buffer.size()));
                if (answers(got, request)) {
                    NTPPacket packet;
                    packet.unpack(got, near);
                    no_time = missing_time(packet);
                    if (!no_time)
                        return {std::move(packet), datagram.arrive_time, peer.sin_addr};
                } else if (got.size() < NTP_PACKET_SIZE) {
                    short_reply = got.size();
                }
            }
            if (Clock::now() >= deadline)
                break;
        }
        if (Clock::now() >= deadline) {
            if (no_time)
                throw std::runtime_error("the reply of " + server + " has " + *no_time);
            if (short_reply)
                throw ShortPacketError(*short_reply);
            throw TimeoutError();
        }
    }
}

}  // namespace

Reply check(const std::string& server, long long port, long long waiting_time) {
    if (waiting_time < 0)
        throw std::runtime_error(
            "the time limit must not be negative: " + std::to_string(waiting_time) + " s");
    Socket socket;
    if (socket.get() < 0)
        fail(errno, "cannot open a UDP socket");
    int on = 1;
    // Without the kernel's time stamps the wall clock stands in.
    setsockopt(socket.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

    // Resolve before the first clock reading: the time a resolver takes is
    // no part of the network delay.
    sockaddr_in peer = resolve(server);
    if (port < 1 || port > 65535)
        throw std::runtime_error("port out of range 1 to 65535: " + std::to_string(port));
    peer.sin_port = htons(static_cast<std::uint16_t>(port));

    warm_up(socket.get(), peer);
    // The request and the random bits are made before the clock is read;
    // only its transmit time stamp comes after.
    auto request = NTPPacket().pack();
    auto noise = random_bits();
    timespec stamped{};
    clock_gettime(CLOCK_REALTIME, &stamped);
    put_wire_timestamp(request, TRANSMIT_AT, request_stamp(stamped, noise));
    ssize_t sent = sendto(socket.get(), request.data(), request.size(), 0,
                          reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (sent < 0)
        fail(errno, "cannot send to " + server + ":" + std::to_string(port));
    if (waiting_time == 0)
        throw std::runtime_error("a time limit of 0 s leaves no time for the reply");
    return wait_for_reply(socket.get(), server, peer, request, stamped, waiting_time);
}
