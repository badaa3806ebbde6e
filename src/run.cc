#include "run.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "cmdline.h"
#include "query.h"
#include "reports.h"

namespace {

// The most servers that one chain walk queries. A synchronised chain has at
// most 15 hops (stratum 16 means unsynchronised), so 16 servers reach any
// stratum-1 source there is.
constexpr std::size_t MAX_CHAIN_SERVERS = 16;
static_assert(MAX_CHAIN_SERVERS == 16, "the chain's stop line names the bound");

// Only a reply of stratum 2 to 15 names its upstream by its IPv4 address.
// Stratum 0 carries a kiss code or nothing, 16 means unsynchronised, and
// 17 to 255 are reserved (RFC 5905, section 7.3).
bool names_upstream(const NTPPacket& reply) {
    return reply.stratum >= 2 && reply.stratum <= 15;
}

// A server of the walk, by address and port: the walk names them by their
// dotted text, the host of the command line may name one by a host name.
using Endpoint = std::pair<in_addr_t, long long>;

// The endpoint of a dotted IPv4 text, without any lookup; nullopt for
// anything else.
std::optional<Endpoint> numeric_endpoint(const std::string& server, long long port) {
    in_addr address{};
    if (inet_pton(AF_INET, server.c_str(), &address) != 1)
        return std::nullopt;
    return Endpoint{address.s_addr, port};
}

// The loop over servers; returns the exit status of a run that ends well.
int walk(const Options& options, Output& out) {
    if (options.recursive)
        print_chain_header(out);

    std::string server = options.host;
    std::set<Endpoint> queried;
    for (;;) {
        auto endpoint = numeric_endpoint(server, options.port);
        if (endpoint && queried.contains(*endpoint)) {
            out.write(out.shown(server) + " - Цикл в цепочке эталонов.");
            return 0;
        }
        if (queried.size() == MAX_CHAIN_SERVERS) {
            out.write(out.shown(server) + " - Цепочка эталонов длиннее 16 серверов.");
            return 0;
        }

        Reply reply;
        try {
            reply = check(server, options.port, options.wait);
        } catch (const TimeoutError&) {
            out.write(timeout_line(out.shown(server)));
            return 0;
        }
        queried.insert({reply.address.s_addr, options.port});
        const NTPPacket& packet = reply.packet;
        double offset = clock_offset(packet, reply.arrive_time);

        if (options.verbose) {
            print_detailed(out, server, options.port, packet, reply.arrive_time, offset);
            return 0;
        }
        if (!options.recursive) {
            print_summary(out, packet, offset);
            return 0;
        }
        print_chain_row(out, server, packet, offset);
        if (packet.stratum == 1) {
            print_chain_source(out, packet);
            return 0;
        }
        if (!names_upstream(packet)) {
            print_chain_stop(out, server, packet);
            return 0;
        }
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
