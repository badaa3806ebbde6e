// A server process of the tests (chronyd, ntpsec's ntpd, openntpd), started
// without the right to set this machine's clock: CAP_SYS_TIME is dropped
// from its bounding and inheritable sets (setpriv) before it runs, so that
// not even root can give it back. It is stopped with the object.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ntppacket.h"

class Daemon {
public:
    // argv[0] is the program; env holds NAME=VALUE pairs added to ours.
    explicit Daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~Daemon();  // SIGTERM, then SIGKILL after a few seconds
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it still runs (it may have ended at once: a port taken, say).
    bool running() const;
    // Whether it could set the clock: CAP_SYS_TIME in its effective or
    // bounding set, as /proc shows them.
    bool may_set_clock() const;
    // Whether the shared library of this path is loaded into it.
    bool has_loaded(const std::string& library) const;

private:
    pid_t pid_ = -1;
};

// Polls server:port through the program's own check() until a reply is
// wanted; false when seconds run out.
bool wait_for_reply(const std::string& address, std::uint16_t port,
                    const std::function<bool(const NTPPacket&)>& wanted, double seconds);

// A fresh folder for a daemon's files, removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
