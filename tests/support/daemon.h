// A server process of the tests (chronyd, ntpsec's ntpd, openntpd), started
// without the right to set this machine's clock: CAP_SYS_TIME is dropped
// from its bounding and inheritable sets (setpriv) before it runs, so that
// not even root can give it back. It is stopped with the object, and dies
// with the thread that started it (start_child in process.h), so that a
// test killed at its time limit leaves none behind: start it on the thread
// that keeps the object.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ntppacket.h"

class Daemon {
public:
    // argv[0] is the program; env holds NAME=VALUE pairs added to ours;
    // grace is how long it is given to end after SIGTERM.
    explicit Daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                    double grace = 5);
    ~Daemon();  // SIGTERM, then SIGKILL when the grace period is over
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it still runs (it may have ended at once: a port taken, say).
    // A daemon seen to have ended is reaped, and never signalled again.
    bool running() const;
    // Whether it could set the clock: CAP_SYS_TIME in its effective or
    // bounding set, as /proc shows them.
    bool may_set_clock() const;
    // Whether the shared library of this path is loaded into it.
    bool has_loaded(const std::string& library) const;

private:
    double grace_;
    pid_t pid_ = -1;
    mutable bool reaped_ = false;
};

// The last lines of a text file (a daemon's log), for a failure message.
std::string tail_of(const std::string& file, std::size_t count = 10);

// Queries address:port through the program's own check(), again and again,
// until a reply is wanted; false when seconds run out.
bool query_until(const std::string& address, std::uint16_t port,
                 const std::function<bool(const NTPPacket&)>& wanted, double seconds);
