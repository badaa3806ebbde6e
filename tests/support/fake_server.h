// A fake NTP server on a loopback address (IPv4, or IPv6 on an address of
// a namespace's loopback), for crafted replies.
//
// It answers each request with what its handler returns: any number of
// datagrams, each sent from the server's own socket, from a decoy socket on
// another port of the same address, or from the server's port on another
// address (OTHER_ADDRESS). Replies are built by NtpReply, byte
// by byte, independently of the program's codec.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "wire.h"

// Where a datagram of the server comes from.
enum class From {
    server,         // the server's own address and port
    other_port,     // another port of the server's address
    other_address,  // the server's port on OTHER_ADDRESS
};
inline constexpr const char* OTHER_ADDRESS = "127.0.0.254";

struct Datagram {
    Bytes bytes;
    From from = From::server;
};

class FakeServer {
public:
    using Handler = std::function<std::vector<Datagram>(const Bytes& request)>;

    // Binds address:port (port 0: any free port) and serves until destroyed.
    FakeServer(const std::string& address, std::uint16_t port, Handler handler);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The requests that have come in so far: those a program sent before it
    // ended may not have, on a loaded machine.
    int requests() const { return requests_.load(); }
    // The requests that have come in, once every datagram sent to the
    // server before this call has: a marker of the support's own sent now
    // comes in after them (a socket's queue keeps their order), and is not
    // counted, answered nor given to the handler. -1 when seconds run out
    // first.
    int all_requests(double seconds);
    // Waits until count requests have come in; false when seconds run out.
    bool wait_for_requests(int count, double seconds) const;
    // The last request that came in (empty before the first), where it
    // came from (an IPv4 source; an IPv6 one's first bytes), and when: the wall clock as a Unix
    // time value, read as it was received.
    Bytes last_request() const;
    sockaddr_in last_source() const;
    double last_arrival() const;

    // A handler that answers every request with one reply whose originate
    // time stamp is the request's transmit time stamp, as a server's is.
    // With echo, its receive and transmit time stamps are that one too, as
    // ntpsec's kiss copies them.
    static Handler answer(NtpReply reply, bool echo = false);
    // A handler that answers as a server on this process's clock, or on a
    // clock shift seconds ahead of it: receive and transmit are that clock
    // when the request comes in.
    static Handler on_our_clock(NtpReply reply = {}, double shift = 0);
    // A handler that never answers.
    static Handler silent();

private:
    void serve();

    std::string address_;
    Fd fd_;
    Fd decoy_fd_;
    Fd other_address_fd_;  // bound on first use
    std::uint16_t port_ = 0;
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex lock_;
    mutable std::condition_variable request_came_;
    Bytes last_request_;
    // Where the marker comes from, while one is awaited.
    std::optional<sockaddr_storage> marker_came_from_;
    bool marker_came_ = false;
    sockaddr_in last_source_{};
    double last_arrival_ = 0;
    std::thread thread_;
};

// A flood of copies of one 48-byte datagram from senders sockets on
// address (each on a port of its own), to each of ports on that address,
// as fast as each sender can, until the object is destroyed: faster than a
// program drains it, each sender hands the kernel 64 datagrams at a time
// where it can (UDP segmentation offload, cut into 48-byte datagrams on
// the way in). Aimed before the program starts at the ports it can be
// given (only_local_ports), it is under way before its wait begins.
class Flood {
public:
    Flood(const std::string& address, int senders, const std::vector<std::uint16_t>& ports,
          const Bytes& datagram);
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    // Waits until every sender has sent; false when seconds run out.
    bool wait_until_under_way(double seconds) const;

private:
    void send(const Fd& fd);

    std::vector<std::uint16_t> ports_;
    Bytes datagrams_;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    mutable std::condition_variable sent_;
    int sending_ = 0;
    int senders_ = 0;
    std::vector<std::thread> threads_;
};

// Makes first to last the only ports that this thread's network namespace
// gives a socket bound to no port of its own (ip_local_port_range), so
// that a test knows the port of the program's socket before it runs.
// Empty, or why not. Only in a namespace of the test's own: the machine's
// other programs need their ports.
std::string only_local_ports(std::uint16_t first, std::uint16_t last);

// Binds a UDP socket to address:port (not valid on failure); with port 0
// the kernel picks one.
Fd bind_udp(const std::string& address, std::uint16_t port);
std::uint16_t bound_port(const Fd& fd);

// A UDP port free on every address of 127.0.0.3 to 127.0.0.30 a moment
// ago, for the demo's and the benchmark's servers, which share one port
// outside any namespace; the tests take port 123 in a network namespace of
// their own instead. preferred, where it is free, else any. Throws when
// none can be found.
std::uint16_t free_port(std::uint16_t preferred = 0);

// Why the kernel's receive time stamps (SO_TIMESTAMPNS) do not reach a
// program here, or empty: qemu's user-mode emulation drops them, so an
// emulated program takes its own clock's reading after the receive.
std::string receive_stamps_missing();

// A socket on loopback that holds the kernel's receive time stamps on for
// as long as it lives, once a datagram to itself has come back stamped
// before its receive (the kernel switches the stamps on in deferred work,
// which a loaded machine may run late): a test of what the program makes
// of the kernel's stamp then does not hang on that switch. An invalid Fd
// where no such datagram came within seconds.
Fd receive_stamps_held_on(double seconds);
// Why the kernel's transmit time stamps (SO_TIMESTAMPING, software, from
// the error queue) do not reach a program here, or empty.
std::string transmit_stamps_missing();
