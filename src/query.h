// One NTP exchange with one server over IPv4 UDP.
//
// check() resolves the server, reads the wall clock and sends a client
// request stamped with it, then waits for the one datagram that answers it:
// one that comes from the address and port the request went to and whose
// origin time stamp is, bit for bit, the transmit time stamp the request
// carried (RFC 5905, section 8), and which carries time (missing_time() in
// verdict.h). Every other datagram is dropped, one from the server that is
// too short to be matched as well; the wait has one deadline on the
// monotonic clock, so no number of them stretches it. The socket is left
// unconnected: Linux reports no ICMP errors to an unconnected UDP socket,
// so a port-unreachable from the server's host cannot end the wait early.
#pragma once

#include <netinet/in.h>

#include <exception>
#include <string>

#include "ntppacket.h"

// No reply within the time limit. It carries no text: the run loop turns it
// into its own line.
class TimeoutError : public std::exception {
public:
    const char* what() const noexcept override { return "no reply in time"; }
};

struct Reply {
    NTPPacket packet;    // time stamps as Unix time values
    double arrive_time;  // when the reply arrived, on the request's clock
    in_addr address;     // the server's address that the request went to
};

// The wall clock as a Unix time value.
double wall_clock();

// One exchange: a request to server:port, and the reply within waiting_time
// seconds. Throws TimeoutError when none comes; when none comes but the
// server answered without time stamps, std::runtime_error ("the reply of
// SERVER has no transmit time stamp"), or else ShortPacketError when it
// sent a datagram shorter than the header; std::runtime_error for a name that does not resolve (or
// has no IPv4 address), a port outside 1 to 65535, a failed send, a negative or zero time limit.
Reply check(const std::string& server, long long port, long long waiting_time);
