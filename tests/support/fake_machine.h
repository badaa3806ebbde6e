// A machine of the test's own for check() in-process: one time line that
// every clock reading moves on by a tick, on which a test schedules a stop
// of the process (both clocks jump) or a step of the wall clock (the wall
// clock alone jumps) at any reading; a network with one server, on the
// true time line, that answers each request as a stratum-1 server, over a
// link whose send can hold the process before the datagram leaves and is
// stamped by the kernel or not, and whose receive stamps are the arrival,
// the receive's own or none; and a random source whose getrandom() can
// wait or fail. No sockets, no threads, no system clock.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/exchange.h"
#include "wire.h"

class FakeClocks final : public Clocks {
public:
    // 2024-01-01 00:00:00.25 UTC on the wall clock.
    static constexpr std::int64_t START_NS = 1704067200250000000;
    static constexpr std::int64_t TICK_NS = 1000;  // what one reading takes

    timespec wall() override {
        std::int64_t at = read();
        return to_timespec(at + wall_offset_ns_);
    }
    SteadyClock::time_point steady() override {
        std::int64_t at = read();
        return SteadyClock::time_point(std::chrono::nanoseconds(at - START_NS + STEADY_START_NS));
    }

    // At reading number n (counted from 0), before it is taken: the process
    // stops for ns (both clocks move on), or the wall clock steps by ns.
    void stop_at(int n, std::int64_t ns) { stops_[n] += ns; }
    void step_at(int n, std::int64_t ns) { steps_[n] += ns; }
    // Every reading from now on is taken after a stop of ns.
    void stop_before_every_reading(std::int64_t ns) { every_ns_ = ns; }
    // Time passes without a reading: a wait, a system call that blocks.
    void pass(std::int64_t ns) { now_ns_ += ns; }

    int readings() const { return readings_; }
    // The wall clock as the kernel reads it for a time stamp, without a
    // reading of the process's.
    double kernel_time() const { return static_cast<double>(now_ns_ + wall_offset_ns_) / 1e9; }
    // The true time, which the server's clock keeps, as a Unix time value.
    double true_time() const { return static_cast<double>(now_ns_) / 1e9; }
    std::int64_t true_ns() const { return now_ns_; }
    SteadyClock::time_point steady_of(std::int64_t ns) const {
        return SteadyClock::time_point(std::chrono::nanoseconds(ns - START_NS + STEADY_START_NS));
    }

private:
    static constexpr std::int64_t STEADY_START_NS = 1000000000000;

    std::int64_t read() {
        int n = readings_++;
        now_ns_ += every_ns_;
        if (auto stop = stops_.find(n); stop != stops_.end())
            now_ns_ += stop->second;
        if (auto step = steps_.find(n); step != steps_.end())
            wall_offset_ns_ += step->second;
        now_ns_ += TICK_NS;
        return now_ns_;
    }
    static timespec to_timespec(std::int64_t ns) {
        return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }

    std::int64_t now_ns_ = START_NS;
    std::int64_t wall_offset_ns_ = 0;
    std::int64_t every_ns_ = 0;
    int readings_ = 0;
    std::map<int, std::int64_t> stops_, steps_;
};

// What the fake network saw of one exchange.
struct FakeExchange {
    std::vector<Bytes> sent;              // each datagram sent
    double sent_at = 0;                   // the true time of the last send
    std::optional<double> receive_stamp;  // the kernel's stamp of the last datagram received
    std::optional<SteadyClock::time_point> resolve_until;
    int links = 0;  // sockets opened
};

class FakeNetwork final : public Network {
public:
    FakeNetwork(FakeClocks& clocks, FakeExchange& seen) : clocks_(clocks), seen_(seen) {}

    // The server 127.0.0.2 answers each request at once with reply, its
    // origin the request's transmit time stamp and its receive and transmit
    // time stamps the true time of the send (the transmit hold_ns later);
    // silent, it answers nothing.
    NtpReply reply;
    // The server's transmit time stamp this long after its receive time
    // stamp (negative: before it), as a server whose stamps contradict
    // each other says.
    std::int64_t hold_ns = 0;
    bool silent = false;
    int send_error = 0;  // the errno every send fails with, or 0
    // How long a send holds the process before the datagram leaves (a
    // preemption, a stop), and whether the kernel stamps its leaving.
    std::int64_t send_hold_ns = 0;
    bool transmit_stamps = true;
    // The kernel's receive time stamp: none, the datagram's arrival, or
    // made by the receive that reads it, after the process's reading just
    // before (as for a datagram that came in before the kernel's stamps
    // were on).
    enum class ReceiveStamps { none, at_arrival, at_receive };
    ReceiveStamps receive_stamps = ReceiveStamps::none;

    std::uint32_t resolve(const std::string&,
                          std::optional<SteadyClock::time_point> until) override {
        seen_.resolve_until = until;
        return SERVER;
    }
    std::vector<Endpoint> addresses(const std::string&,
                                    std::optional<SteadyClock::time_point> until,
                                    Families) override {
        seen_.resolve_until = until;
        return {Endpoint{SERVER, 0}};
    }
    std::unique_ptr<Link> open_link(Clocks&, LinkKind) override {
        ++seen_.links;
        return std::make_unique<FakeLink>(*this);
    }
    bool is_interface_broadcast(std::uint32_t) override { return false; }

    static constexpr std::uint32_t SERVER = 0x7F000002;

private:
    class FakeLink final : public Link {
    public:
        explicit FakeLink(FakeNetwork& network) : network_(network) {}
        SteadyClock::time_point now() override { return network_.clocks_.steady(); }
        void wait_until(SteadyClock::time_point until) override {
            if (waiting_.empty()) {
                auto left = until - network_.clocks_.steady();
                if (left > SteadyClock::duration::zero())
                    network_.clocks_.pass(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
            }
        }
        std::optional<Received> receive(std::span<std::uint8_t> buffer) override {
            if (waiting_.empty())
                return std::nullopt;
            Received received;
            received.before_receive = unix_time(network_.clocks_.wall());
            auto [datagram, arrived] = waiting_.front();
            waiting_.pop_front();
            std::size_t size = std::min(datagram.size(), buffer.size());
            std::memcpy(buffer.data(), datagram.data(), size);
            received.size = size;
            received.source = peer_;
            if (network_.receive_stamps == ReceiveStamps::at_arrival)
                received.kernel_stamp = arrived;
            if (network_.receive_stamps == ReceiveStamps::at_receive) {
                network_.clocks_.pass(FakeClocks::TICK_NS);
                received.kernel_stamp = network_.clocks_.kernel_time();
            }
            network_.seen_.receive_stamp = received.kernel_stamp;
            received.clocks = read_clock_pair(network_.clocks_);
            return received;
        }
        void warm_up(Endpoint) override {}
        std::optional<double> sent_stamp() override { return sent_stamp_; }
        int send(std::span<const std::uint8_t> datagram, Endpoint peer) override {
            if (network_.send_error != 0)
                return network_.send_error;
            network_.clocks_.pass(network_.send_hold_ns);
            if (network_.transmit_stamps)
                sent_stamp_ = network_.clocks_.kernel_time();
            peer_ = peer;
            Bytes request(datagram.begin(), datagram.end());
            network_.seen_.sent.push_back(request);
            network_.seen_.sent_at = network_.clocks_.true_time();
            if (network_.silent || peer.address != SERVER)
                return 0;
            NtpReply answer = network_.reply;
            answer.originate = request_transmit(request);
            answer.receive = ntp_stamp(network_.clocks_.true_ns());
            answer.transmit = ntp_stamp(network_.clocks_.true_ns() + network_.hold_ns);
            waiting_.push_back({answer.bytes(), network_.clocks_.kernel_time()});
            return 0;
        }

    private:
        static Timestamp ntp_stamp(std::int64_t ns) {
            return {static_cast<std::uint32_t>(ns / 1000000000 + 2208988800LL),
                    static_cast<std::uint32_t>((static_cast<std::uint64_t>(ns % 1000000000) << 32) /
                                               1000000000)};
        }

        FakeNetwork& network_;
        // Each datagram waiting, with the kernel's time of its arrival.
        std::deque<std::pair<Bytes, double>> waiting_;
        std::optional<double> sent_stamp_;
        Endpoint peer_;
    };

    FakeClocks& clocks_;
    FakeExchange& seen_;
};

// getrandom() as a test wants it: it waits (ns of the clocks' time line)
// before it answers, or fails with failure for the first failures calls.
struct FakeRandom {
    FakeClocks* clocks = nullptr;
    std::int64_t wait_ns = 0;
    int failure = 0;
    int failures = 0;
    int calls = 0;

    RandomSource source(const std::string& device = "/nonexistent/urandom") {
        return {[this](void* buffer, std::size_t length, unsigned int) -> ssize_t {
                    ++calls;
                    if (clocks != nullptr)
                        clocks->pass(wait_ns);
                    if (calls <= failures) {
                        errno = failure;
                        return -1;
                    }
                    std::memset(buffer, 0xA5, length);
                    return static_cast<ssize_t>(length);
                },
                device};
    }
};

// A machine of the test's own, put together: its clocks, what its network
// saw, the network, the random source over the same clocks and the Machine
// of them, for check(). A test sets its parts (a stop of the process, a
// silent server, a getrandom that waits) before the exchange. It stays
// where it was made: the Machine holds its parts by reference.
struct FakeMachine {
    FakeClocks clocks;
    FakeExchange seen;
    FakeNetwork network{clocks, seen};
    FakeRandom random{&clocks};
    Machine machine{network, clocks, random.source()};

    FakeMachine() = default;
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;

    // check() of server on this machine.
    Reply check(const std::string& server, std::uint16_t port, const Wait& wait) {
        return ::check(server, port, wait, machine);
    }
};

// check() of server on a machine of the test's own, whose server answers at
// once with its transmit time stamp hold_ns after its receive time stamp:
// the wait and the rules of the reply as a run meets them.
inline Reply exchange_held(const std::string& server, std::uint16_t port, const Wait& wait,
                           std::int64_t hold_ns) {
    FakeMachine fake;
    fake.network.hold_ns = hold_ns;
    return fake.check(server, port, wait);
}
// check() of server on a machine of the test's own whose send holds the
// process send_hold_ns, stamped by the kernel or not, and whose kernel
// stamps the reply as receive_stamps says: what the kernel's stamps timed
// of an exchange as a run meets it.
inline Reply exchange_timed(const std::string& server, std::uint16_t port, const Wait& wait,
                            std::int64_t send_hold_ns, bool transmit_stamps,
                            FakeNetwork::ReceiveStamps receive_stamps) {
    FakeClocks clocks;
    FakeExchange seen;
    FakeNetwork network(clocks, seen);
    network.send_hold_ns = send_hold_ns;
    network.transmit_stamps = transmit_stamps;
    network.receive_stamps = receive_stamps;
    FakeRandom random;
    Machine machine{network, clocks, random.source()};
    return check(server, port, wait, machine);
}
// The server says it held the request a second, in an exchange of
// microseconds; or that it sent its reply a second before it received.
inline constexpr std::int64_t HELD_LONGER = 1000000000;
inline constexpr std::int64_t SENT_BEFORE = -1000000000;
