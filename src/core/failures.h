// How an exchange fails, by whose the failure is: the server did not
// answer in time, the server (or the way to it) failed, or this machine
// could not make the check at all; what the caller asked wrongly (a time
// limit of 0) is std::invalid_argument. ntpcheck prints each the same way;
// the monitoring plugin tells them apart by status.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

// No reply within the time limit. It carries no text: the run loop turns it
// into its own line.
class TimeoutError : public std::exception {
public:
    const char* what() const noexcept override { return "no reply in time"; }
};

// The server's side: a name that does not resolve, a reply that is none (no
// time stamps, stamps that contradict each other, another mode, too short).
class ServerFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server's side too: an ICMP error said that the request did not reach
// it (a closed port, no way to its host), heard where the exchange asked
// for them (Reach in exchange.h).
class Undelivered : public ServerFailure {
public:
    using ServerFailure::ServerFailure;
};

// This machine's side: no random numbers for the request, a step of the
// local clock, no socket, a receive that failed.
class MachineFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why the kernel would not send a request at all.
enum class Unsent {
    // It refused (EACCES, EPERM) to send to a broadcast address of one of
    // this machine's interfaces, which no socket may send to without
    // asking for broadcast, and which no address rule can tell: read as
    // the reserved and group addresses are.
    broadcast,
    // It refused otherwise (EACCES, EPERM): a prohibit route, a firewall's
    // reject or drop.
    prohibited,
    // It has no route (ENETUNREACH, EHOSTUNREACH, and EINVAL from a
    // blackhole route): on a machine without a default route, an upstream
    // off its networks, as an IPv6 upstream's hash often is.
    no_route,
};

// The request could not be sent, for the reason why says.
class RequestUnsent : public std::runtime_error {
public:
    RequestUnsent(Unsent why_unsent, const std::string& what)
        : std::runtime_error(what), why(why_unsent) {}
    Unsent why;
};
