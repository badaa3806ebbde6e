// ntpd-rs, the NTP server in Rust that Debian 13 packages (ntpd-rs; Debian
// 12 has none), unpacked by scripts/test into NTPCHECK_PEERS_DIR beside
// ntpsec and openntpd, since it conflicts with chrony in apt. It serves on
// port 123 of the address given, which must be in a network namespace of
// the test's own, synchronised to one upstream polled every second. It runs
// as a Daemon, without the right to set the clock; since it ends at once
// when a clock call fails, its clock calls are made no-ops by the library
// that openntpd preloads too.
#pragma once

#include <memory>
#include <string>

#include "daemon.h"
#include "scratch.h"

class NtpdRsServer {
public:
    NtpdRsServer(const std::string& address, const std::string& upstream);
    const Daemon& daemon() const { return *daemon_; }
    // The last lines of its log, for a failure message.
    std::string log() const;
    // Its whole log.
    std::string whole_log() const;

    // Where its program is, or empty when it was not unpacked.
    static std::string binary();
    // Why ntpd-rs cannot run here, or empty.
    static std::string missing();

private:
    ScratchDir dir_;
    std::unique_ptr<Daemon> daemon_;
};
