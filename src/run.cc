#include "run.h"

#include <unistd.h>

#include <set>
#include <string>

#include "cmdline.h"
#include "query.h"
#include "reports.h"

namespace {

static_assert(MAX_CHAIN_SERVERS == 16, "the chain's stop line names the bound");

// The loop over servers; returns the exit status of a run that ends well.
int walk(const Options& options, Output& out) {
    if (options.recursive)
        print_chain_header(out);

    std::string server = options.host;
    std::set<std::string> queried;
    for (;;) {
        if (queried.contains(server)) {
            out.write(out.shown(server) + " - Цикл в цепочке эталонов.");
            return 0;
        }
        if (queried.size() == MAX_CHAIN_SERVERS) {
            out.write(out.shown(server) + " - Цепочка эталонов длиннее 16 серверов.");
            return 0;
        }
        queried.insert(server);

        Reply reply;
        try {
            reply = check(server, options.port, options.wait);
        } catch (const TimeoutError&) {
            out.write(timeout_line(out.shown(server)));
            return 0;
        }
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
