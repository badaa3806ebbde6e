/*
 * Gives a test real UDP peers: a server whose replies the test crafts, a flood of datagrams, and
 * probes of whether the kernel's time stamps reach a program. A FakeServer's thread receives a
 * request, records it under lock_, wakes the waiters and only then runs the handler and sends what
 * it returned. The test's thread reads those records under the same lock, and all_requests()
 * passes a marker through the same socket queue to learn that everything sent earlier has been
 * counted. A Flood binds all its sockets first, then hands each one to a thread of its own. Both
 * classes end their threads by setting stop_ and joining.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

// A colon in the address selects IPv6, else it is read as dotted IPv4. No address reuse option is
// set, so the bind fails where another socket holds the port on that address; free_everywhere()
// relies on this to tell a taken port.
Fd bind_udp(const std::string& address, std::uint16_t port) {
    if (address.find(':') != std::string::npos) {
        Fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        int on = 1;
        // A link-local address names its interface after a '%'.
        std::string bare = address.substr(0, address.find('%'));
        // With "fe80::1%eth0", bare is "fe80::1" (7 characters) and the name starts at character
        // 8, "eth0". Without a '%' the two sizes are equal and the scope stays 0.
        if (bare.size() < address.size())
            sin6.sin6_scope_id = if_nametoindex(address.substr(bare.size() + 1).c_str());
        // V6ONLY has to be set before the bind. It keeps a socket on the IPv6 wildcard address
        // from taking the port on IPv4 as well.
        if (!fd.valid() || setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
            inet_pton(AF_INET6, bare.c_str(), &sin6.sin6_addr) != 1 ||
            bind(fd.get(), reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) != 0)
            return Fd();
        return fd;
    }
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

// The family is known only after getsockname(), hence storage large enough for either. If that
// call fails, the zeroed storage falls to the IPv4 branch and reads as port 0.
std::uint16_t bound_port(const Fd& fd) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    if (bound.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

namespace {

// The address and port a socket is bound to, of either family.
sockaddr_storage bound_address(const Fd& fd, socklen_t& len) {
    sockaddr_storage bound{};
    // Capacity going in, the address's real size coming out; all_requests() passes that size on to
    // sendto().
    len = sizeof bound;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    return bound;
}

// Whether two socket addresses are the same address and port.
bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& b6 = reinterpret_cast<const sockaddr_in6&>(b);
        // Compares the fields rather than the whole structures: flow information and scope are
        // left out, as they may differ between what getsockname() and recvfrom() fill in.
        return a6.sin6_port == b6.sin6_port &&
               std::memcmp(&a6.sin6_addr, &b6.sin6_addr, sizeof a6.sin6_addr) == 0;
    }
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
    const auto& b4 = reinterpret_cast<const sockaddr_in&>(b);
    return a4.sin_port == b4.sin_port && a4.sin_addr.s_addr == b4.sin_addr.s_addr;
}

}  // namespace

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

// The decoy is bound at once to a port the kernel picks on the same address, so that
// From::other_port has a sender ready.
FakeServer::FakeServer(const std::string& address, std::uint16_t port, Handler handler)
    : address_(address),
      fd_(bind_udp(address, port)),
      decoy_fd_(bind_udp(address, 0)),
      handler_(std::move(handler)) {
    if (!fd_.valid() || !decoy_fd_.valid())
        throw std::runtime_error("cannot bind the fake server to " + address);
    port_ = bound_port(fd_);
    // Started last, when both sockets are known to be valid and port_ is set: serve() reads port_
    // without the lock.
    thread_ = std::thread([this] { serve(); });
}

// serve() looks at stop_ at least every 20 ms while idle, but finishes a running handler first.
// Whatever the handler refers to must therefore outlive this destructor.
FakeServer::~FakeServer() {
    stop_ = true;
    thread_.join();
}

void FakeServer::serve() {
    while (!stop_) {
        pollfd ready{fd_.get(), POLLIN, 0};
        // The timeout bounds how long an idle server takes to notice stop_; a timeout and an
        // interrupted poll both just go round again.
        if (poll(&ready, 1, 20) <= 0)
            continue;
        Bytes request(2048);
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t got = recvfrom(fd_.get(), request.data(), request.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0)
            continue;
        // Read before the lock is taken, so that waiting for a test's thread to let go of it does
        // not make the arrival look later.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        request.resize(static_cast<std::size_t>(got));
        {
            std::lock_guard guard(lock_);
            // The marker of all_requests() is known by its source alone. It skips the records, the
            // count and the handler, so a test sees no trace of it.
            if (marker_came_from_ && same_socket_address(from, *marker_came_from_)) {
                marker_came_ = true;
                request_came_.notify_all();
                continue;
            }
            last_request_ = request;
            // Copies no more than a sockaddr_in holds: for an IPv6 source that is the first 16 of
            // its 28 bytes.
            std::memcpy(&last_source_, &from, std::min<std::size_t>(sizeof last_source_, len));
            last_arrival_ =
                static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
            // Counted under the lock although it is atomic: otherwise a waiter could test the old
            // count, miss the notification and sleep until its time runs out.
            ++requests_;
        }
        request_came_.notify_all();
        // Runs without the lock, so a handler may call last_request() and the like. The waiters
        // are already awake by now: a return from wait_for_requests() does not mean that the reply
        // has been sent.
        for (const Datagram& d : handler_(request)) {
            const Fd* sender = &fd_;
            if (d.from == From::other_port) {
                sender = &decoy_fd_;
            } else if (d.from == From::other_address) {
                // Only this thread touches this socket, so it needs no lock. It takes the server's
                // own port, so that the address is the only thing wrong with the reply's source.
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

// With three requests queued before the call, the marker comes fourth: serve() counts the three,
// then sees the marker, and the result is 3. Requests that arrive after the marker may be counted
// as well if they get in before this thread has the lock again.
int FakeServer::all_requests(double seconds) {
    Fd marker = bind_udp(address_, 0);
    if (!marker.valid())
        throw std::runtime_error("cannot bind a marker's socket to " + address_);
    // Held from before the marker's address is recorded until the wait releases it, so serve()
    // cannot judge the marker's source before marker_came_from_ is set.
    std::unique_lock guard(lock_);
    socklen_t from_len = 0;
    marker_came_from_ = bound_address(marker, from_len);
    marker_came_ = false;
    socklen_t to_len = 0;
    sockaddr_storage to = bound_address(fd_, to_len);
    char byte = 0;
    sendto(marker.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), to_len);
    bool came = request_came_.wait_for(guard, std::chrono::duration<double>(seconds),
                                       [&] { return marker_came_; });
    // From here on, a client that the kernel gives the marker's old port is an ordinary client
    // again.
    marker_came_from_.reset();
    return came ? requests_.load() : -1;
}

bool FakeServer::wait_for_requests(int count, double seconds) const {
    std::unique_lock guard(lock_);
    return request_came_.wait_for(guard, std::chrono::duration<double>(seconds),
                                  [&] { return requests_.load() >= count; });
}

// The handler owns a copy of reply and changes a fresh copy for each request, so no request's time
// stamps carry over to the next reply.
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
        // One reading serves both stamps, so the reply claims to have held the request for no time
        // at all.
        r.receive = r.transmit = ntp_now(shift);
        return std::vector<Datagram>{{r.bytes()}};
    };
}

// An empty list sends nothing, yet the request is still recorded and counted, so the waits work
// with a silent server too.
FakeServer::Handler FakeServer::silent() {
    return [](const Bytes&) { return std::vector<Datagram>{}; };
}

Flood::Flood(const std::string& address, int senders, const std::vector<std::uint16_t>& ports,
             const Bytes& datagram)
    : ports_(ports), datagrams_(datagram), senders_(senders) {
    to_.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &to_.sin_addr) != 1 || ports_.empty())
        throw std::runtime_error("no address to flood: " + address);
    // All sockets are bound before the first thread starts: a throw with threads already running
    // would destroy joinable threads, which ends the program.
    std::vector<Fd> fds;
    for (int i = 0; i < senders; ++i) {
        fds.push_back(bind_udp(address, 0));
        if (!fds.back().valid())
            throw std::runtime_error("cannot bind a sender of the flood to " + address);
    }
    for (Fd& fd : fds)
        threads_.emplace_back([this, fd = std::move(fd)] { send(fd); });
}

// A sender looks at stop_ between batches, so each join waits for the batch in progress at most.
Flood::~Flood() {
    stop_ = true;
    for (auto& thread : threads_)
        thread.join();
}

bool Flood::wait_until_under_way(double seconds) const {
    std::unique_lock guard(lock_);
    return sent_.wait_for(guard, std::chrono::duration<double>(seconds),
                          [&] { return sending_ == senders_; });
}

void Flood::send(const Fd& fd) {
    int size = static_cast<int>(datagrams_.size());
    // Tells the kernel to cut each message into datagrams of this size. Where it refuses, copies
    // stays a single datagram, so every message still arrives as datagrams of the right size.
    bool segmented = setsockopt(fd.get(), IPPROTO_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
    Bytes copies = datagrams_;
    for (int copy = 1; segmented && copy < 64; ++copy)
        copies.insert(copies.end(), datagrams_.begin(), datagrams_.end());
    iovec all{copies.data(), copies.size()};
    std::vector<sockaddr_in> to(ports_.size(), to_);
    for (std::size_t i = 0; i < ports_.size(); ++i)
        to[i].sin_port = htons(ports_[i]);
    // Sixteen messages for each port, taking the ports in turn. With 2 ports and 48-byte datagrams
    // that is 32 messages of 64 × 48 = 3072 bytes, or 2048 datagrams in one call.
    std::vector<mmsghdr> batch(16 * ports_.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i] = {};
        batch[i].msg_hdr.msg_name = &to[i % to.size()];
        batch[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        // Every message points at the same bytes, and the addresses point into to; neither may be
        // resized or freed while the batch is in use.
        batch[i].msg_hdr.msg_iov = &all;
        batch[i].msg_hdr.msg_iovlen = 1;
    }
    // One batch is handed over before this sender counts itself in sending_, which is what
    // wait_until_under_way() waits for.
    sendmmsg(fd.get(), batch.data(), static_cast<unsigned>(batch.size()), 0);
    {
        std::lock_guard guard(lock_);
        ++sending_;
    }
    sent_.notify_all();
    while (!stop_)
        sendmmsg(fd.get(), batch.data(), static_cast<unsigned>(batch.size()), 0);
}

std::string only_local_ports(std::uint16_t first, std::uint16_t last) {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << first << " " << last << "\n";
    // The stream buffers the text, so the kernel's refusal of the write shows only once close()
    // has flushed it. A file that could not be opened fails the same check.
    range.close();
    if (!range)
        return "cannot set this namespace's local ports (ip_local_port_range)";
    return "";
}

namespace {

// One byte from sender to receiver, a socket bound on loopback.
void send_byte_to(const Fd& sender, const Fd& receiver) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(bound_port(receiver));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char byte = 0;
    sendto(sender.get(), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A byte waiting on receiver, read with the kernel's receive time stamp
// (SCM_TIMESTAMPNS) where it gave one: nullopt where no datagram was
// there, else the stamp or nullopt.
std::optional<std::optional<timespec>> receive_stamped_byte(const Fd& receiver) {
    char byte = 0;
    iovec vector{&byte, 1};
    // The CMSG macros read cmsghdr structures straight out of this buffer, so it needs their
    // alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(receiver.get(), &message, MSG_DONTWAIT) != 1)
        return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return std::optional<timespec>(stamp);
        }
    return std::optional<std::optional<timespec>>(std::nullopt);
}

}  // namespace

std::string receive_stamps_missing() {
    Fd receiver = bind_udp("127.0.0.1", 0);
    Fd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!receiver.valid() || !sender.valid() ||
        setsockopt(receiver.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        return "no UDP socket on loopback with receive time stamps";
    send_byte_to(sender, receiver);
    // A datagram on loopback arrives, however long a loaded machine takes
    // to hand it over.
    pollfd ready{receiver.get(), POLLIN, 0};
    poll(&ready, 1, -1);
    auto received = receive_stamped_byte(receiver);
    if (!received)
        return "a datagram on loopback did not arrive";
    if (*received)
        return "";
    return "the kernel's receive time stamps do not reach a program here (qemu's user-mode "
           "emulation drops them)";
}

// The stamps stay on only while some socket asks for them, so the receiver is returned with its
// option still set and the caller must keep it.
Fd receive_stamps_held_on(double seconds) {
    Fd receiver = bind_udp("127.0.0.1", 0);
    Fd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    if (!receiver.valid() || !sender.valid() ||
        setsockopt(receiver.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        return Fd();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        send_byte_to(sender, receiver);
        pollfd ready{receiver.get(), POLLIN, 0};
        poll(&ready, 1, 1000);
        timespec before{};
        // Read just before the receive, to tell the two kinds of stamp apart: one made on arrival
        // is no later than this, one made by the receive itself comes after it. With 500 ns read
        // here, a stamp at 400 ns in the same second ends the search and one at 600 ns does not.
        clock_gettime(CLOCK_REALTIME, &before);
        if (auto received = receive_stamped_byte(receiver); received && *received) {
            const timespec& stamp = **received;
            if (stamp.tv_sec < before.tv_sec ||
                (stamp.tv_sec == before.tv_sec && stamp.tv_nsec <= before.tv_nsec))
                return receiver;
        }
        // Leaves the kernel time to run its deferred work before the next datagram is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Fd();
}

std::string transmit_stamps_missing() {
    Fd receiver = bind_udp("127.0.0.1", 0);
    Fd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The first flag has the stamp made when the datagram leaves, the second has it reported, and
    // the third returns it without the datagram's contents.
    unsigned int flags =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    if (!receiver.valid() || !sender.valid() ||
        setsockopt(sender.get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0)
        return "no UDP socket with transmit time stamps";
    char byte = 0;
    send_byte_to(sender, receiver);
    // Loopback's device stamps the datagram within the send.
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[512];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Zero counts as success here: a stamp queued without its datagram carries no data bytes. Only
    // the presence of a stamp matters, so its value is not read.
    if (recvmsg(sender.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0)
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING)
                return "";
    return "the kernel's transmit time stamps do not reach a program here";
}
