#include "run.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "cmdline.h"
#include "query.h"
#include "reports.h"

namespace {

// The most servers that one chain walk queries. A synchronised chain has at
// most 15 hops (stratum 16 means unsynchronised), so 16 servers reach any
// stratum-1 source there is.
constexpr std::size_t MAX_CHAIN_SERVERS = 16;

// Only a reply of stratum 2 to 15 names its upstream by its IPv4 address.
// Stratum 0 carries a kiss code or nothing, 16 means unsynchronised, and
// 17 to 255 are reserved (RFC 5905, section 7.3).
bool names_upstream(const NTPPacket& reply) {
    return reply.stratum >= 2 && reply.stratum <= 15;
}

// Whether an IPv4 address (a number, first byte most significant) lies in
// the block of this prefix length.
bool in_block(std::uint32_t address, std::uint32_t block, int prefix) {
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == block;
}

bool is_loopback(std::uint32_t address) {
    return in_block(address, 0x7F000000, 8);
}

// No unicast host: "this network" 0.0.0.0/8 (RFC 1122, section 3.2.1.3),
// multicast 224.0.0.0/4 (RFC 5771) and the reserved 240.0.0.0/4, with the
// limited broadcast 255.255.255.255 (RFC 6890).
bool is_reserved_or_group(std::uint32_t address) {
    return in_block(address, 0x00000000, 8) || in_block(address, 0xE0000000, 4) ||
           in_block(address, 0xF0000000, 4);
}

// The numeric address of a dotted IPv4 text, without any lookup; nullopt
// for anything else.
std::optional<in_addr_t> numeric_address(const std::string& server) {
    in_addr address{};
    if (inet_pton(AF_INET, server.c_str(), &address) != 1)
        return std::nullopt;
    return address.s_addr;
}

// After the row of a reply of stratum 2 to 15: whether its identifier names
// a server to query next. If not, prints the line that ends the walk: a
// reference source named in place of a server, no reference (0.0.0.0), an
// address that names no unicast host, or a loopback address named by a
// server that is not on loopback itself, which can only be that server's
// own host (as in orphan mode). Private addresses stay followed: a server
// may name an internal upstream that the user can reach.
bool names_server_to_query(Output& out, const std::string& server, const Reply& reply) {
    const NTPPacket& packet = reply.packet;
    std::uint32_t reference = packet.ref_id_word;
    if (auto source = reference_source(packet)) {
        print_chain_source(out, source->name, source->description);
        return false;
    }
    if (reference == 0) {
        print_no_reference(out, server, packet.stratum);
        return false;
    }
    if (is_reserved_or_group(reference)) {
        print_not_queried(out, server, packet.ref_id, NotQueried::reserved_or_group);
        return false;
    }
    if (is_loopback(reference) && !is_loopback(ntohl(reply.address.s_addr))) {
        print_not_queried(out, server, packet.ref_id, NotQueried::server_loopback);
        return false;
    }
    return true;
}

// The loop over servers; returns the exit status of a run that ends well.
int walk(const Options& options, Output& out) {
    if (options.recursive)
        print_chain_header(out);

    std::string server = options.host;
    // The servers queried so far, by address: the walk names them by their
    // dotted text, the host of the command line may name one by a host
    // name. The port is the same for all.
    std::set<in_addr_t> queried;
    for (;;) {
        auto address = numeric_address(server);
        if (address && queried.contains(*address)) {
            print_chain_loop(out, server);
            return 0;
        }
        if (queried.size() == MAX_CHAIN_SERVERS) {
            print_chain_too_long(out, server, MAX_CHAIN_SERVERS);
            return 0;
        }

        Reply reply;
        try {
            reply = check(server, options.port, options.wait);
        } catch (const TimeoutError&) {
            print_timeout(out, server);
            return 0;
        }
        queried.insert(reply.address.s_addr);
        const NTPPacket& packet = reply.packet;
        double offset = clock_offset(packet, reply.arrive_time);

        if (options.verbose) {
            print_detailed(out, server, options.port, packet, reply.arrive_time, offset);
            return 0;
        }
        if (!options.recursive) {
            // The time stamps of a kiss are not the server's clock (RFC
            // 5905, section 7.4; RFC 4330, section 5).
            if (auto code = kiss_code(packet))
                print_kiss(out, server, *code);
            else
                print_summary(out, packet, offset);
            return 0;
        }
        print_chain_row(out, server, packet, offset);
        if (packet.stratum == 1) {
            print_chain_source(out, packet.ref_id, packet.ref_description);
            return 0;
        }
        if (!names_upstream(packet)) {
            print_chain_stop(out, server, packet);
            return 0;
        }
        if (!names_server_to_query(out, server, reply))
            return 0;
        server = packet.ref_id;
    }
}

}  // namespace

int run(std::span<char* const> args, std::FILE* out, std::FILE* err) {
    CommandLine command_line = parse_command_line(args);
    const std::string& program = command_line.program;
    try {
        switch (command_line.outcome) {
        case CommandLine::Outcome::help: {
            Output help(out, false);
            help.write(help_text(program));
            return 0;
        }
        case CommandLine::Outcome::usage_error:
            std::fprintf(err, "%s\n%s: error: %s\n", usage_text(program).c_str(), program.c_str(),
                         command_line.message.c_str());
            return 2;
        case CommandLine::Outcome::run: break;
        }
        Output output(out, isatty(fileno(out)) == 1);
        return walk(command_line.options, output);
    } catch (const std::exception& e) {
        std::fprintf(err, "%s: %s\n", program.c_str(), e.what());
    } catch (...) {
        std::fprintf(err, "%s: unexpected failure\n", program.c_str());
    }
    return 1;
}
