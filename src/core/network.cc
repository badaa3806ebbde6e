#include "core/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/failures.h"
#include "core/fd.h"
#include "core/ntppacket.h"

namespace {

sockaddr_in socket_address(Endpoint endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

// The socket address of either family, and its size.
socklen_t socket_address(const Endpoint& endpoint, sockaddr_storage& storage) {
    storage = {};
    if (!endpoint.ipv6) {
        sockaddr_in address = socket_address(endpoint);
        std::memcpy(&storage, &address, sizeof address);
        return sizeof address;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(endpoint.port);
    std::memcpy(&address.sin6_addr, endpoint.ipv6->bytes.data(), endpoint.ipv6->bytes.size());
    address.sin6_scope_id = endpoint.ipv6->zone;
    std::memcpy(&storage, &address, sizeof address);
    return sizeof address;
}

Endpoint endpoint_of(const sockaddr_in& address) {
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// The endpoint of a socket address of either family; nullopt for another.
std::optional<Endpoint> endpoint_of(const sockaddr* address, socklen_t size) {
    if (address->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        return endpoint_of(in);
    }
    if (address->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        Ipv6Address ipv6;
        std::memcpy(ipv6.bytes.data(), &in6.sin6_addr, ipv6.bytes.size());
        ipv6.zone = in6.sin6_scope_id;
        return Endpoint{0, ntohs(in6.sin6_port), ipv6};
    }
    return std::nullopt;
}

using Found = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The first IPv4 address of what one lookup found; throws when there is
// none, an IPv6 literal or a name with IPv6 addresses alone among them.
std::uint32_t first_ipv4(const addrinfo* found, const std::string& server) {
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address{};
            std::memcpy(&address, a->ai_addr, sizeof address);
            return ntohl(address.sin_addr.s_addr);
        }
    }
    throw ServerFailure("cannot resolve '" + server +
                        "': no IPv4 address (this tool speaks IPv4 only)");
}

// Every address of the families asked that one lookup found, each once,
// in its order; throws when there is none.
std::vector<Endpoint> every_address(const addrinfo* found, const std::string& server,
                                    Families families) {
    std::vector<Endpoint> addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if ((a->ai_family == AF_INET && families == Families::ipv6) ||
            (a->ai_family == AF_INET6 && families == Families::ipv4))
            continue;
        std::optional<Endpoint> endpoint = endpoint_of(a->ai_addr, a->ai_addrlen);
        if (!endpoint)
            continue;
        endpoint->port = 0;
        if (std::find(addresses.begin(), addresses.end(), *endpoint) == addresses.end())
            addresses.push_back(*endpoint);
    }
    if (addresses.empty()) {
        const char* none = families == Families::ipv4   ? "no IPv4 address"
                           : families == Families::ipv6 ? "no IPv6 address"
                                                        : "no IPv4 or IPv6 address";
        throw ServerFailure("cannot resolve '" + server + "': " + none);
    }
    return addresses;
}

// A lookup that failed with rc (errno for EAI_SYSTEM): a resolver that
// could not open its files (the hosts file, a socket to the name server)
// for want of descriptors says "Name or service not known", so that is
// said as what it is, this machine's failure.
[[noreturn]] void lookup_failed(const std::string& server, int rc, int error) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(error) : gai_strerror(rc);
    Fd probe(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!probe.valid() && (errno == EMFILE || errno == ENFILE))
        throw MachineFailure("cannot resolve '" + server + "': " + std::strerror(errno));
    throw ServerFailure("cannot resolve '" + server + "': " + reason);
}

addrinfo lookup_hints() {
    // One lookup for every family: a lookup that fails is not made again
    // (a resolver that does not answer would be waited for twice).
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    return hints;
}

Found lookup_now(const std::string& server) {
    addrinfo hints = lookup_hints();
    addrinfo* found = nullptr;
    int rc = getaddrinfo(server.c_str(), nullptr, &hints, &found);
    if (rc != 0)
        lookup_failed(server, rc, errno);
    return {found, freeaddrinfo};
}

// A lookup in glibc's resolver thread, which can be given up on.
struct Lookup {
    std::string name;
    addrinfo hints = lookup_hints();
    gaicb request{};
};

// The lookups given up on while the resolver still works on them: the
// resolver's thread writes into them, so they live as long as the process.
void keep_for_the_resolver(std::unique_ptr<Lookup> lookup) {
    static std::mutex lock;
    // Never destroyed: the resolver's thread may still write into them as
    // the process ends.
    static auto* kept = new std::vector<std::unique_ptr<Lookup>>;
    std::lock_guard<std::mutex> guard(lock);
    kept->push_back(std::move(lookup));
}

timespec time_left(SteadyClock::time_point until, SteadyClock::time_point now) {
    auto left = std::max(until - now, SteadyClock::duration::zero());
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - whole);
    return {static_cast<time_t>(whole.count()), static_cast<long>(nanoseconds.count())};
}

// The lookup bounded by until: getaddrinfo_a() and gai_suspend(), so that
// a resolver that does not answer cannot outlast the time limit.
Found lookup_until(const std::string& server, SteadyClock::time_point until) {
    // An address needs no resolver, and no time.
    addrinfo numeric = lookup_hints();
    numeric.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(server.c_str(), nullptr, &numeric, &found) == 0)
        return {found, freeaddrinfo};
    auto lookup = std::make_unique<Lookup>();
    lookup->name = server;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[] = {&lookup->request};
    int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0)
        lookup_failed(server, rc, errno);
    while ((rc = gai_error(&lookup->request)) == EAI_INPROGRESS) {
        if (SteadyClock::now() >= until) {
            if (gai_cancel(&lookup->request) != EAI_CANCELED)
                keep_for_the_resolver(std::move(lookup));
            throw ServerFailure("cannot resolve '" + server +
                                "': the resolver did not answer within the time limit");
        }
        timespec left = time_left(until, SteadyClock::now());
        (void)gai_suspend(list, 1, &left);
    }
    if (rc != 0)
        lookup_failed(server, rc, errno);
    return {lookup->request.ar_result, freeaddrinfo};
}

Found lookup(const std::string& server, std::optional<SteadyClock::time_point> until) {
    return until ? lookup_until(server, *until) : lookup_now(server);
}

// Milliseconds for poll(), rounded up so that the wait never ends early,
// and capped at poll's range: a longer wait takes several rounds.
int poll_timeout(SteadyClock::time_point until, SteadyClock::time_point now) {
    auto left = until - now;
    if (left <= SteadyClock::duration::zero())
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

[[noreturn]] void machine_failed(int error, const std::string& what) {
    throw MachineFailure(what + ": " + std::strerror(error));
}

// The next datagram waiting on fd, at most buffer.size() bytes of it, with
// the kernel's receive time stamp and the clocks' readings around the
// receive; nullopt when none waits, or when the receive failed, its errno
// then in error.
std::optional<Received> receive_datagram(int fd, Clocks& clocks, std::span<std::uint8_t> buffer,
                                         int& error) {
    error = 0;
    sockaddr_storage source{};
    iovec vector{buffer.data(), buffer.size()};
    // Room for SCM_TIMESTAMPING too, which SOF_TIMESTAMPING_SOFTWARE adds
    // to a received datagram's stamp on some kernels.
    constexpr std::size_t room = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(3 * sizeof(timespec));
    alignas(cmsghdr) char control[room];
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Between the wait and the receive: a stamp later than this the
    // receive itself made.
    double before_receive = unix_time(clocks.wall());
    ssize_t got = recvmsg(fd, &message, MSG_DONTWAIT);
    if (got < 0) {
        int failed = errno;
        // ECONNREFUSED cannot reach an unconnected socket, but must not
        // end the wait if some kernel delivers it anyway.
        if (failed != EAGAIN && failed != EWOULDBLOCK && failed != EINTR && failed != ECONNREFUSED)
            error = failed;
        return std::nullopt;
    }
    Received received;
    received.clocks = read_clock_pair(clocks);
    received.before_receive = before_receive;
    received.size = std::min(static_cast<std::size_t>(got), buffer.size());
    if (auto from = endpoint_of(reinterpret_cast<const sockaddr*>(&source), message.msg_namelen))
        received.source = *from;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            received.kernel_stamp = unix_time(stamp);
        }
    }
    return received;
}

// A UDP socket bound to 127.0.0.1 and connected to itself, with the
// kernel's receive time stamps asked for: the datagrams it sends come back
// to it alone. Closed with it.
class SystemEcho final : public LoopbackEcho {
public:
    // The echo, or nullptr where loopback gives none (down in a network
    // namespace of its own, no descriptor left).
    static std::unique_ptr<SystemEcho> open(Clocks& clocks) {
        Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int on = 1;
        sockaddr_in address = socket_address({INADDR_LOOPBACK, 0});
        socklen_t size = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            bind(fd.get(), generic, sizeof address) != 0 ||
            getsockname(fd.get(), generic, &size) != 0 ||
            connect(fd.get(), generic, sizeof address) != 0)
            return nullptr;
        return std::unique_ptr<SystemEcho>(new SystemEcho(std::move(fd), clocks));
    }

    SteadyClock::time_point now() override { return clocks_.steady(); }

    bool send() override {
        const std::uint8_t byte = 0;
        return ::send(fd_.get(), &byte, sizeof byte, MSG_DONTWAIT) == sizeof byte;
    }

    std::optional<Received> back(SteadyClock::time_point until) override {
        std::array<std::uint8_t, 1> buffer{};
        for (;;) {
            pollfd ready{fd_.get(), POLLIN, 0};
            timespec left = time_left(until, clocks_.steady());
            int rc = ppoll(&ready, 1, &left, nullptr);
            if (rc < 0 && errno != EINTR)
                return std::nullopt;
            int error = 0;
            if (auto received = receive_datagram(fd_.get(), clocks_, buffer, error))
                return received;
            if (error != 0 || clocks_.steady() >= until)
                return std::nullopt;
        }
    }

    void pause(SteadyClock::duration duration) override {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }

private:
    SystemEcho(Fd fd, Clocks& clocks) : fd_(std::move(fd)), clocks_(clocks) {}

    Fd fd_;
    Clocks& clocks_;
};

// Whether an error of the socket's error queue is an ICMP error (of
// either family): one about a datagram sent.
bool icmp_origin(const sock_extended_err& error) {
    return error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6;
}

// A UDP socket of either family, left unconnected: Linux reports no ICMP
// errors to an unconnected UDP socket unless it asks for them on its error
// queue (IP_RECVERR, IPV6_RECVERR), so that without them a port-unreachable
// from the server's host cannot end the wait early. Closed with the link.
class UdpLink final : public Link {
public:
    UdpLink(Fd fd, Clocks& clocks, LinkKind kind) : fd_(std::move(fd)), clocks_(clocks) {
        int on = 1;
        // An IPv6 socket speaks IPv6 alone: no IPv4 peer in a mapped form.
        if (kind.ipv6)
            (void)setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        // Where they cannot be asked for, the wait lasts as without them.
        if (kind.icmp_errors)
            icmp_errors_ =
                kind.ipv6 ? setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0
                          : setsockopt(fd_.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
        // Without the kernel's time stamps the clocks' reading stands in.
        setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        // The transmit time stamp alone, without the datagram's bytes
        // (OPT_TSONLY, Linux 4.2), or with them on an older kernel.
        unsigned int transmit = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
        unsigned int stamp_only = transmit | SOF_TIMESTAMPING_OPT_TSONLY;
        if (setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPING, &stamp_only, sizeof stamp_only) != 0)
            (void)setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPING, &transmit, sizeof transmit);
    }

    SteadyClock::time_point now() override { return clocks_.steady(); }

    void wait_until(SteadyClock::time_point until) override {
        pollfd ready{fd_.get(), POLLIN, 0};
        if (poll(&ready, 1, poll_timeout(until, clocks_.steady())) < 0 && errno != EINTR)
            machine_failed(errno, "waiting for the reply failed");
        // A transmit time stamp that came after sent_stamp() looked keeps
        // poll() saying POLLERR, and so does an ICMP error: read, so that
        // the wait does not spin.
        if ((ready.revents & POLLERR) != 0)
            (void)read_error_queue();
    }

    std::optional<Received> receive(std::span<std::uint8_t> buffer) override {
        int error = 0;
        std::optional<Received> received = receive_datagram(fd_.get(), clocks_, buffer, error);
        // An ICMP error that came since the wait is the socket's pending
        // error, which the receive returns once: it is on the error queue
        // too, where the next wait reads it.
        if (error != 0 && !(icmp_errors_ && icmp_errno(error)))
            machine_failed(error, "receive failed");
        return received;
    }

    std::optional<int> undelivered() override { return undelivered_; }

    void warm_up(Endpoint peer) override {
        // This socket has asked for receive time stamps: the echo sees the
        // switch on while it is open, and the link keeps it on after.
        // Where it cannot, a stamp the receive made is refused as before.
        if (auto echo = SystemEcho::open(clocks_))
            (void)switch_receive_stamps_on(*echo);
        // The route lookup: connect() on a throwaway socket sends nothing.
        sockaddr_storage address{};
        socklen_t size = socket_address(peer, address);
        Fd route(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (route.valid())
            (void)connect(route.get(), reinterpret_cast<const sockaddr*>(&address), size);
        // The receive path, on an empty queue.
        std::array<std::uint8_t, NTP_PACKET_SIZE> buffer{};
        (void)recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    }

    int send(std::span<const std::uint8_t> datagram, Endpoint peer) override {
        sockaddr_storage address{};
        socklen_t size = socket_address(peer, address);
        ssize_t sent = sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                              reinterpret_cast<const sockaddr*>(&address), size);
        int error = sent < 0 ? errno : 0;
        // What an ICMP error about the request names, noted after the
        // send, so that nothing comes between the clock's reading and it:
        // the error queue is read on this thread, after.
        peer_ = peer;
        sent_.assign(datagram.begin(), datagram.end());
        return error;
    }

    std::optional<double> sent_stamp() override {
        if (!transmit_stamp_)
            transmit_stamp_ = read_error_queue();
        return transmit_stamp_;
    }

private:
    // The errors that an ICMP message about a datagram sent gives.
    static bool icmp_errno(int error) {
        switch (error) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENONET:
        case ENOPROTOOPT:
        case EACCES:
        case EPERM:
        case EPROTO:
        case EMSGSIZE: return true;
        default: return false;
        }
    }

    // Drains the socket's error queue, where the kernel puts its transmit
    // time stamps, and with IP_RECVERR or IPV6_RECVERR the ICMP errors
    // about what was sent: the first software stamp found, if any. An ICMP
    // error is the request's own where it is about the datagram sent to
    // the peer (the destination it names) and the bytes it quotes are the
    // start of the request's, whose transmit time stamp no one off the
    // path knows; any other changes nothing.
    std::optional<double> read_error_queue() {
        std::optional<double> found;
        for (;;) {
            std::array<std::uint8_t, NTP_PACKET_SIZE> bytes{};
            iovec vector{bytes.data(), bytes.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(timespec)) + 256];
            sockaddr_storage destination{};
            msghdr message{};
            message.msg_name = &destination;
            message.msg_namelen = sizeof destination;
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t quoted = recvmsg(fd_.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (quoted < 0)
                return found;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                // scm_timestamping: the software stamp, then two others.
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
                    c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    if ((stamp.tv_sec != 0 || stamp.tv_nsec != 0) && !found)
                        found = unix_time(stamp);
                }
                bool recverr = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                               (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
                if (icmp_errors_ && recverr && c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
                    sock_extended_err error{};
                    std::memcpy(&error, CMSG_DATA(c), sizeof error);
                    if (icmp_origin(error) && about_the_request(message, bytes, quoted))
                        undelivered_ = static_cast<int>(error.ee_errno);
                }
            }
        }
    }

    bool about_the_request(const msghdr& message, std::span<const std::uint8_t> bytes,
                           ssize_t quoted) const {
        auto destination =
            endpoint_of(static_cast<const sockaddr*>(message.msg_name), message.msg_namelen);
        auto size = std::min(static_cast<std::size_t>(quoted), bytes.size());
        return destination && *destination == peer_ && size <= sent_.size() &&
               std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size),
                          sent_.begin());
    }

    Fd fd_;
    Clocks& clocks_;
    bool icmp_errors_ = false;
    Endpoint peer_;
    std::vector<std::uint8_t> sent_;
    std::optional<double> transmit_stamp_;
    std::optional<int> undelivered_;
};

class SystemNetwork final : public Network {
public:
    std::uint32_t resolve(const std::string& server,
                          std::optional<SteadyClock::time_point> until) override {
        return first_ipv4(lookup(server, until).get(), server);
    }

    std::vector<Endpoint> addresses(const std::string& server,
                                    std::optional<SteadyClock::time_point> until,
                                    Families families) override {
        // A text with a colon is an IPv6 address or nothing: no resolver
        // is asked for it (a zone that names no interface here, say).
        if (server.find(':') != std::string::npos) {
            addrinfo numeric = lookup_hints();
            numeric.ai_flags = AI_NUMERICHOST;
            addrinfo* found = nullptr;
            if (getaddrinfo(server.c_str(), nullptr, &numeric, &found) != 0)
                throw ServerFailure("cannot resolve '" + server +
                                    "': not an IPv6 address, or its zone names no interface here");
            return every_address(Found(found, freeaddrinfo).get(), server, families);
        }
        return every_address(lookup(server, until).get(), server, families);
    }

    std::unique_ptr<Link> open_link(Clocks& clocks, LinkKind kind) override {
        Fd fd(::socket(kind.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!fd.valid())
            machine_failed(errno, "cannot open a UDP socket");
        return std::make_unique<UdpLink>(std::move(fd), clocks, kind);
    }

    bool is_interface_broadcast(std::uint32_t address) override {
        ifaddrs* interfaces = nullptr;
        if (getifaddrs(&interfaces) != 0)
            return false;
        bool found = false;
        for (const ifaddrs* i = interfaces; i != nullptr && !found; i = i->ifa_next)
            found = broadcast_of(*i, address);
        freeifaddrs(interfaces);
        return found;
    }

private:
    static std::uint32_t ipv4_of(const sockaddr* address) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        return ntohl(in.sin_addr.s_addr);
    }

    // Whether address is one the kernel routes as a broadcast of this
    // interface's IPv4 address: its broadcast address (the loopback
    // interface's too, where it was given one), and, for a network of
    // more than two addresses, the network's highest address and its
    // lowest, which older kernels route so too. A point-to-point link's
    // second address is its peer's.
    static bool broadcast_of(const ifaddrs& interface, std::uint32_t address) {
        if (interface.ifa_addr == nullptr || interface.ifa_addr->sa_family != AF_INET)
            return false;
        if ((interface.ifa_flags & IFF_POINTOPOINT) == 0 && interface.ifa_broadaddr != nullptr &&
            interface.ifa_broadaddr->sa_family == AF_INET &&
            ipv4_of(interface.ifa_broadaddr) == address)
            return true;
        if (interface.ifa_netmask == nullptr || interface.ifa_netmask->sa_family != AF_INET)
            return false;
        std::uint32_t own = ipv4_of(interface.ifa_addr);
        std::uint32_t mask = ipv4_of(interface.ifa_netmask);
        bool wide = (~mask & 0xFFFFFFFEu) != 0;  // a prefix shorter than 31
        return wide && (address == (own | ~mask) || address == (own & mask));
    }
};

}  // namespace

Network& system_network() {
    static SystemNetwork network;
    return network;
}

bool switch_receive_stamps_on(LoopbackEcho& echo) {
    const SteadyClock::time_point until = echo.now() + MAX_STAMP_SWITCH_TIME;
    for (int tries = 1;; ++tries) {
        if (!echo.send())
            return false;
        std::optional<Received> back = echo.back(until);
        if (!back || !back->kernel_stamp)
            return false;
        if (*back->kernel_stamp <= back->before_receive)
            return true;
        // A stamp the receive made lies within it; one beyond it is not
        // on the process's clock, and no number of tries makes it so.
        if (*back->kernel_stamp > back->clocks.wall_time())
            return false;
        SteadyClock::time_point now = echo.now();
        if (tries == MAX_STAMP_SWITCH_TRIES || now >= until)
            return false;
        echo.pause(std::min<SteadyClock::duration>(STAMP_SWITCH_PAUSE, until - now));
    }
}

std::string address_text(const Endpoint& endpoint) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (!endpoint.ipv6) {
        in_addr address{htonl(endpoint.address)};
        return inet_ntop(AF_INET, &address, text.data(), text.size());
    }
    in6_addr address{};
    std::memcpy(&address, endpoint.ipv6->bytes.data(), endpoint.ipv6->bytes.size());
    std::string written = inet_ntop(AF_INET6, &address, text.data(), text.size());
    if (endpoint.ipv6->zone != 0) {
        std::array<char, IF_NAMESIZE> name{};
        written += "%";
        written += if_indextoname(endpoint.ipv6->zone, name.data()) != nullptr
                       ? std::string(name.data())
                       : std::to_string(endpoint.ipv6->zone);
    }
    return written;
}

bool ipv6_loopback(const Ipv6Address& address) {
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return address.bytes == loopback;
}

std::uint32_t rule_address(const Endpoint& endpoint) {
    if (!endpoint.ipv6)
        return endpoint.address;
    return ipv6_loopback(*endpoint.ipv6) ? INADDR_LOOPBACK : 0;
}
