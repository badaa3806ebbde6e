// The walk over servers that both programs run: the host, then in a chain
// walk each server that a reply names, until a reply says where the chain
// ends or an exchange fails. Where it goes is the verdict's (next_step);
// what each program prints or judges at each step is the program's own,
// handed to the walk as its Walker.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/exchange.h"
#include "core/verdict.h"

// A chain walk's own state, from the host on: the server to query now, the
// one whose reply named it, and the addresses queried so far.
class ChainWalk {
public:
    explicit ChainWalk(std::string host) : server_(std::move(host)) {}

    // The server to query now: the host, then each that a reply named.
    const std::string& server() const { return server_; }
    // The server whose reply named server(); empty for the host.
    const std::string& named_by() const { return named_by_; }
    // The servers that have answered so far.
    std::size_t answered() const { return queried_.size(); }

    // What follows the reply of server(), whose request went to address,
    // with its verdict: a Follow moves the walk on to the server it names.
    Step after_reply(const Verdict& verdict, std::uint32_t address);
    // The stop when the request to server() could not be sent: for an
    // upstream; nullopt for the host.
    std::optional<Stop> unsent(Unsent why) const;

private:
    std::string server_;
    std::string named_by_;  // empty for the host
    std::set<std::uint32_t> queried_;
};

// What a program does at each step of the walk; each is given the walk's
// state, whose server() is the server just asked.
class Walker {
public:
    virtual ~Walker() = default;
    // Before the request to chain.server(); throwing here is a failure of
    // that exchange.
    virtual void before_query(const ChainWalk& chain);
    // The reply of chain.server(): true to go on where it leads, false to
    // end the walk with it.
    virtual bool reply(const ChainWalk& chain, const Reply& reply) = 0;
    // The walk's end after a reply, a Source or a Stop; a Stop too where
    // the request to an upstream could not be sent.
    virtual void end(const ChainWalk& chain, const Step& step) = 0;
    // The exchange with chain.server() failed otherwise. Called in the
    // handler: `throw;` rethrows the failure, which then ends the walk.
    virtual void failed(const ChainWalk& chain) = 0;
};

// Walks from host, each exchange to port within wait, telling walker of
// each step.
void walk_from(const std::string& host, std::uint16_t port, const Wait& wait,
               const Exchange& exchange, Walker& walker);
