#include "query.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "bytes.h"
#include "fd.h"
#include "text.h"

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

// A UDP socket, closed on every way out of the exchange.
Fd udp_socket() {
    return Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

// error is the errno of the call that failed, taken before anything else ran.
[[noreturn]] void fail(int error, const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

Endpoint endpoint_of(const sockaddr_in& address) {
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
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
        // The resolver that cannot open its files (the hosts file, a
        // socket to the name server) for want of descriptors says "Name
        // or service not known": say what it is.
        Fd probe(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!probe.valid() && (errno == EMFILE || errno == ENFILE))
            reason = std::strerror(errno);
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
SteadyClock::time_point deadline_after(long long waiting_time) {
    auto now = SteadyClock::now();
    auto room =
        std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::time_point::max() - now);
    if (waiting_time >= room.count())
        return SteadyClock::time_point::max();
    return now + std::chrono::seconds(waiting_time);
}

// Milliseconds for poll(), rounded up so that the wait never ends early,
// and capped at poll's range: a longer wait takes several rounds.
int poll_timeout(SteadyClock::time_point until) {
    auto left = until - SteadyClock::now();
    if (left <= SteadyClock::duration::zero())
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The arrival time of a datagram: the kernel's receive time stamp, which
// keeps the process's wake-up latency out of it, when it lies between the
// request's clock reading and the wall clock read just after the receive.
// Outside that span the process sees a clock of its own, or the clock was
// stepped during the wait: then the reading after the receive.
double arrival_time(double kernel, double sent_at, double now) {
    return kernel >= sent_at && kernel <= now ? kernel : now;
}

// The exchange's socket as the wait's source of datagrams, on the
// monotonic clock.
class SocketSource final : public DatagramSource {
public:
    SocketSource(int fd, double sent_at) : fd_(fd), sent_at_(sent_at) {}

    SteadyClock::time_point now() override { return SteadyClock::now(); }

    void wait_until(SteadyClock::time_point until) override {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, poll_timeout(until)) < 0 && errno != EINTR)
            fail(errno, "waiting for the reply failed");
    }

    std::optional<Received> receive(std::span<std::uint8_t> buffer) override {
        sockaddr_in source{};
        iovec vector{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &source;
        message.msg_namelen = sizeof source;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = recvmsg(fd_, &message, MSG_DONTWAIT);
        if (got < 0) {
            int error = errno;
            // ECONNREFUSED cannot reach an unconnected socket, but must not
            // end the wait if some kernel delivers it anyway.
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNREFUSED)
                return std::nullopt;
            fail(error, "receive failed");
        }
        double now = wall_clock();
        Received received{std::min(static_cast<std::size_t>(got), buffer.size()),
                          {},
                          now,
                          now,
                          SteadyClock::now()};
        if (source.sin_family == AF_INET)
            received.source = endpoint_of(source);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                received.arrive_time = arrival_time(unix_time(stamp), sent_at_, now);
            }
        }
        return received;
    }

private:
    int fd_;
    double sent_at_;
};

// The request's transmit time stamp: 64 random bits, as openntpd sends. A
// server only copies the field back into its origin time stamp, and no
// report needs it to be the clock (the reading for the request is kept
// here), so a forger off the path must guess all 64 bits, where a clock
// reading would give it all but the last few. There is no fallback to the
// clock: without 64 random bits nothing is sent.
using RandomBits = std::array<std::uint8_t, 8>;

// Reads all of buffer from /dev/urandom, the kernel's random source where
// getrandom() is missing or forbidden (ENOSYS, EPERM), as libsodium and
// Python's os.urandom fall back: opened read-only and close-on-exec, and
// only if it is a character device (not a file put in its place). Returns
// why not, or empty.
std::string read_urandom(std::span<std::uint8_t> buffer) {
    Fd urandom(open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!urandom.valid())
        return std::string("cannot open /dev/urandom: ") + std::strerror(errno);
    struct stat status {};
    if (fstat(urandom.get(), &status) != 0)
        return std::string("cannot read /dev/urandom: ") + std::strerror(errno);
    if (!S_ISCHR(status.st_mode))
        return "/dev/urandom is not a character device";
    std::size_t got = 0;
    while (got < buffer.size()) {
        ssize_t n = read(urandom.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::string("cannot read /dev/urandom: ") + std::strerror(errno);
        if (n == 0)
            return "/dev/urandom ended";
        got += static_cast<std::size_t>(n);
    }
    return "";
}

// 64 bits from the kernel, drawn before the clock is read, so that the
// system call does not fall between the reading and the send. getrandom()
// without GRND_NONBLOCK waits for the kernel's pool, as at boot; it is
// called again after a signal and after a short read until all 8 bytes
// are there. Where the call fails otherwise (ENOSYS, EPERM under a seccomp
// filter, or anything a filter makes it say), /dev/urandom. Throws when
// neither gives them: the run fails before anything is sent.
RandomBits random_bits() {
    RandomBits bits{};
    std::size_t got = 0;
    while (got < bits.size()) {
        ssize_t n = getrandom(bits.data() + got, bits.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        std::string why = read_urandom(bits);
        if (!why.empty())
            throw std::runtime_error("no random numbers for the request: " + why);
        return bits;
    }
    return bits;
}

WireTimestamp request_stamp(const RandomBits& bits) {
    return {get_be32(bits, 0), get_be32(bits, 4)};
}

// Takes the first-time costs of the way out and back in before the clock
// is read for the request, so that none of them falls between that reading
// and the send: the encoder's first run (faulting its code in), the route
// lookup (connect() on a throwaway socket, which sends nothing), an empty
// receive and the clock's first reading. bench/README.md has what it gains.
void warm_up(int fd, const sockaddr_in& peer) {
    auto first = NTPPacket().pack();
    put_wire_timestamp(first, TRANSMIT_AT, request_stamp(RandomBits{}));
    Fd route = udp_socket();
    if (route.valid())
        (void)connect(route.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    std::array<std::uint8_t, NTP_PACKET_SIZE> buffer{};
    SocketSource(fd, 0).receive(buffer);
    wall_clock();
}

}  // namespace

double clock_step(const Request& request, const Received& datagram) {
    double wall = datagram.wall - request.time;
    double steady = std::chrono::duration<double>(datagram.steady - request.steady).count();
    return wall - steady;
}

Reply wait_for_reply(DatagramSource& source, const Request& request,
                     SteadyClock::time_point deadline) {
    std::array<std::uint8_t, NTP_PACKET_SIZE> buffer{};
    NotTheReply seen;
    while (source.now() < deadline) {
        source.wait_until(deadline);
        // Drain what has come in; a flood that never lets the queue empty
        // must still not outlast the deadline.
        while (auto datagram = source.receive(buffer)) {
            Judgement judgement = judge(std::span(buffer).first(datagram->size), datagram->source,
                                        request.peer, request.transmit, request.near);
            if (judgement.kind == Judgement::Kind::reply) {
                double step = clock_step(request, *datagram);
                if (step > MAX_CLOCK_DISAGREEMENT || step < -MAX_CLOCK_DISAGREEMENT)
                    throw std::runtime_error("the local clock was stepped by " + real_text(step) +
                                             " s during the exchange with " + request.server +
                                             ": no offset can be measured");
                return {std::move(judgement.packet), request.time, datagram->arrive_time,
                        request.peer};
            }
            seen.note(judgement);
            if (source.now() >= deadline)
                break;
        }
    }
    if (auto failure = deadline_failure(seen, request.server))
        throw std::runtime_error(*failure);
    throw TimeoutError();
}

Reply check(const std::string& server, long long port, long long waiting_time) {
    // What the command line got wrong fails before anything is looked up.
    if (waiting_time < 0)
        throw std::runtime_error(
            "the time limit must not be negative: " + std::to_string(waiting_time) + " s");
    if (port < 1 || port > 65535)
        throw std::runtime_error("port out of range 1 to 65535: " + std::to_string(port));
    // Resolve before the first clock reading: the time a resolver takes is
    // no part of the network delay. And before the socket is opened, so
    // that a shortage of descriptors reads as what it is, not as a name
    // the resolver could not look up.
    sockaddr_in peer = resolve(server);
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    Fd socket = udp_socket();
    if (!socket.valid())
        fail(errno, "cannot open a UDP socket");
    int on = 1;
    // Without the kernel's time stamps the wall clock stands in.
    setsockopt(socket.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

    warm_up(socket.get(), peer);
    // The request and its random bits are made before the clock is read.
    auto request = NTPPacket().pack();
    WireTimestamp transmit = request_stamp(random_bits());
    put_wire_timestamp(request, TRANSMIT_AT, transmit);
    timespec stamped{};
    clock_gettime(CLOCK_REALTIME, &stamped);
    auto steady = SteadyClock::now();
    ssize_t sent = sendto(socket.get(), request.data(), request.size(), 0,
                          reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (sent < 0) {
        int error = errno;
        std::string what = "cannot send to " + server + ":" + std::to_string(port);
        if (error == EACCES)
            throw RequestUnsent(Unsent::refused, what + ": " + std::strerror(error));
        if (error == ENETUNREACH || error == EHOSTUNREACH)
            throw RequestUnsent(Unsent::no_route, what + ": " + std::strerror(error));
        fail(error, what);
    }
    if (waiting_time == 0)
        throw std::runtime_error("a time limit of 0 s leaves no time for the reply");
    double request_time = unix_time(stamped);
    SocketSource source(socket.get(), request_time);
    return wait_for_reply(
        source,
        {server, endpoint_of(peer), transmit, request_time, stamped.tv_sec + NTP_DELTA, steady},
        deadline_after(waiting_time));
}
