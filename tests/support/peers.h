// Real NTP servers of the implementations that administrators run beside
// chronyd: ntpsec's ntpd and openntpd, unpacked from Debian's packages by
// scripts/test into the folder NTPCHECK_PEERS_DIR (they conflict with
// chrony in apt, so they are not installed). Each serves on port 123 of
// the address given, which must be in a network namespace of the test's
// own, and runs as a Daemon, without the right to set the clock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon.h"
#include "scratch.h"

// Where each program is, or empty when it was not unpacked.
std::string ntpsec_binary();
std::string openntpd_binary();
// The library that turns openntpd's clock adjustments into no-ops.
std::string noclock_library();

class NtpsecServer {
public:
    struct Config {
        std::string address;
        std::optional<std::string> upstream = std::nullopt;  // polled every second
        bool kod_limited = false;                            // rate-limits clients with a RATE kiss
        bool orphan = false;  // orphan mode at stratum 10, no upstream
        // NTS (its key exchange on TCP port 4460) with this PEM key and
        // certificate, where given.
        std::optional<std::string> nts_key = std::nullopt, nts_certificate = std::nullopt;
    };
    explicit NtpsecServer(const Config& config);
    // Why ntpsec cannot run here, or empty.
    static std::string missing();
    const Daemon& daemon() const { return *daemon_; }
    // The last lines of its log, for a failure message.
    std::string log() const;

private:
    ScratchDir dir_;
    std::unique_ptr<Daemon> daemon_;
};

// openntpd with its state in a mount namespace of its own (so that
// several can run and none writes this machine's /var/lib/openntpd), its
// clock calls made no-ops by the preloaded library. It needs the system
// user "ntpd", whose home is its empty chroot folder; scripts/test makes
// one.
class OpenntpdServer {
public:
    OpenntpdServer(const std::string& address, const std::string& upstream);
    const Daemon& daemon() const { return *daemon_; }
    std::string log() const;

    // Why openntpd cannot run here, or empty.
    static std::string missing();

private:
    ScratchDir dir_;
    std::unique_ptr<Daemon> daemon_;
};
