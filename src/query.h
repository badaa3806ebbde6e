// One NTP exchange with one server over IPv4 UDP.
//
// check() resolves the server, reads the wall clock and sends a client
// request stamped with it, then waits for the one datagram that comes back
// from the address and port the request went to. Datagrams from anywhere
// else are dropped; the wait has one deadline on the monotonic clock, so no
// number of them stretches it. The socket is left unconnected: Linux reports
// no ICMP errors to an unconnected UDP socket, so a port-unreachable from the
// server's host cannot end the wait early.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "ntppacket.h"

// No reply within the time limit. It carries no text: the run loop turns it
// into its own line.
class TimeoutError : public std::exception {
public:
    const char* what() const noexcept override { return "no reply in time"; }
};

// A file descriptor that closes when its owner goes away.
class Socket {
public:
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int get() const noexcept { return fd_; }

private:
    int fd_;
};

struct Reply {
    NTPPacket packet;    // time stamps as Unix time values
    double arrive_time;  // wall clock when the reply arrived
};

// The wall clock as a Unix time value.
double wall_clock();

// One exchange: a request to server:port, and the reply within waiting_time
// seconds. Throws TimeoutError when none comes; std::runtime_error (or
// ShortPacketError) for a name that does not resolve, a port outside 1 to
// 65535, a failed send, a negative or zero time limit, a short reply.
Reply check(const std::string& server, long long port, long long waiting_time);
