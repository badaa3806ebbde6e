/*
 * Draws fresh random values, seals a request under c2s and sends it between two readings of the
 * clocks, then hands each datagram that arrives to a lambda until one settles the outcome or the
 * deadline passes. The lambda drops what is plainly not an answer, then authenticates under s2c,
 * and only afterwards lets the content decide. A datagram that settles nothing leaves at most its
 * fault in the NtsNoReply returned at the deadline.
 */
#include "plugin/nts/exchange.h"

#include <array>
#include <cstring>

#include "core/bytes.h"
#include "core/text.h"
#include "plugin/nts/siv.h"

NtsOutcome nts_exchange(const std::string& server, Endpoint peer,
                        std::span<const std::uint8_t> cookie, Aead& c2s, Aead& s2c,
                        SteadyClock::time_point until, Network& network, Clocks& clocks) {
    std::unique_ptr<Link> link = network.open_link(clocks, LinkKind{});
    link->warm_up(peer);

    std::array<std::uint8_t, UNIQUE_IDENTIFIER_SIZE> identifier{};
    std::array<std::uint8_t, NTS_NONCE_SIZE> nonce{};
    std::array<std::uint8_t, 8> stamp{};
    random_fill(identifier);
    random_fill(nonce);
    random_fill(stamp);
    // The transmit time stamp on the wire is random bits, not the time of day; the true send time
    // stays here, in sent_at.
    const WireTimestamp transmit{get_be32(stamp, 0), get_be32(stamp, 4)};
    auto header = NTPPacket(NTS_REQUEST_VERSION, CLIENT_MODE).pack();
    put_wire_timestamp(header, TRANSMIT_AT, transmit);
    const std::vector<std::uint8_t> request = nts_request(header, identifier, cookie, nonce, c2s);
    (void)read_clock_pair(clocks);

    ClockPair sent = read_clock_pair(clocks);
    if (int error = link->send(request, peer); error != 0)
        throw MachineFailure("cannot send to " + server + ":" + std::to_string(peer.port) + ": " +
                             std::strerror(error));
    ClockPair after_send = read_clock_pair(clocks);
    const double sent_at = send_time(sent, link->sent_stamp(), after_send);
    const std::int64_t near = sent.wall.tv_sec + NTP_DELTA;

    std::array<std::uint8_t, MAX_NTS_DATAGRAM_SIZE> buffer{};
    NtsNoReply none;
    auto judged = [&](const Received& datagram) -> std::optional<NtsOutcome> {
        const auto bytes = std::span<const std::uint8_t>(buffer).first(datagram.size);
        // These tests come before any cryptography and record no fault, so a stray datagram leaves
        // no trace in the final outcome.
        if (!from_server(datagram.source, peer) || !full_header(bytes.size()) ||
            !echoes_request(bytes, transmit))
            return std::nullopt;
        const double arrived = arrival_time(datagram.kernel_stamp, sent_at, datagram.before_receive,
                                            datagram.clocks.wall_time());
        const bool stepped = clock_stepped(sent, datagram.clocks);
        // After a step, sent_at and arrived lie on different time scales, so judge gets no times.
        // The step itself is thrown only once a reply has been authenticated.
        std::optional<LocalTimes> ours;
        if (!stepped)
            ours = LocalTimes{sent_at, arrived};
        NtsReplyFields fields = read_nts_reply(bytes, identifier, s2c);
        Judgement judgement =
            judge(bytes.first(NTP_PACKET_SIZE), datagram.source, peer, transmit, near, ours);
        if (!fields.authenticated) {
            // RFC 8915, section 5.7: a NAK carries the identifier and no
            // authenticator.
            if (fields.echoes_identifier && judgement.kind == Judgement::Kind::reply &&
                judgement.kiss == NTS_NAK_KISS)
                return NtsNak{};
            // A later datagram overwrites this text, so the deadline reports the last fault
            // recorded.
            none.unauthenticated = fields.fault;
            return std::nullopt;
        }
        if (judgement.kind != Judgement::Kind::reply) {
            none.unauthenticated = "an authenticated reply that is none: " + judgement.fault;
            return std::nullopt;
        }
        if (stepped)
            throw MachineFailure(
                "the local clock was stepped by " + real_text(clock_step(sent, datagram.clocks)) +
                " s during the exchange with " + server + ": no offset can be measured");
        return NtsReply{
            Reply{std::move(judgement.packet), std::move(judgement.kiss), sent_at, arrived, peer},
            std::move(fields.cookies)};
    };
    while (link->now() < until) {
        link->wait_until(until);
        while (auto datagram = link->receive(buffer)) {
            if (auto outcome = judged(*datagram))
                return std::move(*outcome);
            // Without this test a steady stream of datagrams that settle nothing would hold the
            // inner loop past the deadline.
            if (link->now() >= until)
                break;
        }
    }
    return none;
}
