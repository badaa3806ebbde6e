// A real chronyd on a loopback address, for end-to-end runs and the
// benchmark. It never touches the system clock (-x), and could not: it
// runs as a Daemon, without CAP_SYS_TIME.
//
// Without an upstream it is a stratum-1 server whose reference clock "GPS"
// is fed through a Unix socket with samples of this machine's own clock, so
// its time is ours. With an upstream it is a client of that server (polled
// every 0.25 s) and serves one stratum below it. Made with Unsynchronised,
// it has no source at all and answers as a server that has not synchronised
// (stratum 0, reference identifier 0.0.0.0). Made with LocalClock, it has no
// source but serves its own clock at that stratum ("local stratum N"),
// naming its local clock 127.127.1.1 as reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "daemon.h"
#include "scratch.h"

class ChronyServer {
public:
    struct Unsynchronised {};
    struct LocalClock {
        int stratum;
    };

    ChronyServer(std::string address, std::uint16_t port,
                 const std::optional<std::string>& upstream = std::nullopt);
    ChronyServer(std::string address, std::uint16_t port, Unsynchronised);
    ChronyServer(std::string address, std::uint16_t port, LocalClock local);
    ~ChronyServer();  // stops the server
    ChronyServer(const ChronyServer&) = delete;
    ChronyServer& operator=(const ChronyServer&) = delete;

    // Waits until the server answers with this stratum, querying it
    // through the program's own check(). False when time runs out.
    bool wait_for_stratum(int stratum, double seconds);

    const std::string& address() const { return address_; }
    const Daemon& daemon() const { return *daemon_; }
    std::uint16_t port() const { return port_; }
    // The last lines of its log, for a failure message.
    std::string log() const;
    // The folder of its files.
    const std::string& folder() const { return dir_.path(); }

    // Where chronyd is, or empty when it is not installed.
    static std::string binary();

private:
    enum class Source { gps, upstream, none, local };
    ChronyServer(std::string address, std::uint16_t port, Source source,
                 const std::string& upstream, int local_stratum = 0);
    void feed_gps();

    std::string address_;
    std::uint16_t port_;
    ScratchDir dir_;
    std::unique_ptr<Daemon> daemon_;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

// The chain of the chain-walk tests and the demo: 127.0.0.3 (stratum 1,
// reference GPS), 127.0.0.4 (its client, stratum 2) and 127.0.0.5
// (stratum 3), all on one port: a free one unless given.
class ChronyChain {
public:
    ChronyChain();
    explicit ChronyChain(std::uint16_t port);

    // Waits until each server answers with its stratum, for at most
    // seconds in all.
    bool wait_until_in_step(double seconds);

    std::uint16_t port() const { return port_; }
    // The last lines of each server's log.
    std::string log() const;

private:
    std::uint16_t port_;
    ChronyServer top_;
    ChronyServer middle_;
    ChronyServer bottom_;
};
