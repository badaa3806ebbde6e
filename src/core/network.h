// The network as one exchange meets it, behind a seam: the lookup of the
// server's name, a UDP socket for the request and the datagrams that come
// back, and what this machine's interfaces say of an address. The system's
// network in a run; a test's own in a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/clocks.h"
#include "core/endpoint.h"

// One datagram as the wait receives it.
struct Received {
    std::size_t size = 0;  // the bytes read into the buffer, at most its size
    Endpoint source;
    // The kernel's receive time stamp (SO_TIMESTAMPNS), as a Unix time
    // value, where the kernel gave one.
    std::optional<double> kernel_stamp;
    // The clocks read just after the receive.
    ClockPair clocks;
    // The wall clock read after the wait, just before the receive, as a
    // Unix time value. A datagram that came in before the kernel had
    // switched its receive time stamps on (it does so in deferred work
    // when the first socket asks) is stamped by the receive that reads
    // it, later than this reading: that stamp is no arrival.
    double before_receive = 0;
};

// Where the wait gets its datagrams and its time.
class DatagramSource {
public:
    virtual ~DatagramSource() = default;
    // The monotonic clock.
    virtual SteadyClock::time_point now() = 0;
    // Returns once a datagram may be waiting, or at until at the latest.
    virtual void wait_until(SteadyClock::time_point until) = 0;
    // The next datagram waiting, at most buffer.size() bytes of it;
    // nullopt when none waits.
    virtual std::optional<Received> receive(std::span<std::uint8_t> buffer) = 0;
};

// The socket of one exchange, closed with it.
class Link : public DatagramSource {
public:
    // Meets, before the clock is read for the request, what would cost
    // time on its first use between that reading and the send: the route
    // lookup to peer and the receive path. Sends nothing.
    virtual void warm_up(Endpoint peer) = 0;
    // Sends datagram to peer: 0, or the errno of the send that failed.
    virtual int send(std::span<const std::uint8_t> datagram, Endpoint peer) = 0;
    // The kernel's transmit time stamp of the datagram last sent, as a
    // Unix time value: when it left for the device (SO_TIMESTAMPING, the
    // software stamp, from the socket's error queue), where the kernel
    // gave one by now.
    virtual std::optional<double> sent_stamp() = 0;
};

class Network {
public:
    virtual ~Network() = default;
    // The first IPv4 address of server, a host name or a dotted address;
    // until, when given, bounds the lookup on the monotonic clock. Throws
    // ServerFailure ("cannot resolve 'SERVER': ...") when it has none, and
    // MachineFailure when the lookup could not be made for want of
    // descriptors.
    virtual std::uint32_t resolve(const std::string& server,
                                  std::optional<SteadyClock::time_point> until) = 0;
    // A UDP socket whose datagrams come with the readings of clocks.
    // Throws MachineFailure ("cannot open a UDP socket: ...").
    virtual std::unique_ptr<Link> open_link(Clocks& clocks) = 0;
    // Whether address is the broadcast address of one of this machine's
    // interfaces, as the kernel refuses to send to it.
    virtual bool is_interface_broadcast(std::uint32_t address) = 0;
};

// IPv4 over the system's sockets and resolver.
Network& system_network();
