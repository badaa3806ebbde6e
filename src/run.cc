#include "run.h"

#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "text.h"
#include "verdict.h"

int walk(const Options& options, Output& out, const Exchange& exchange) {
    if (options.recursive)
        print_chain_header(out);

    std::string server = options.host;
    // The server whose reply named this one; empty for the host.
    std::string named_by;
    // The servers queried so far, by address: the walk names them by their
    // dotted text, the host of the command line may name one by a host
    // name. The port is the same for all.
    std::set<std::uint32_t> queried;
    for (;;) {
        Reply reply;
        try {
            reply = exchange(server, options.port, options.wait);
        } catch (const TimeoutError&) {
            print_timeout(out, server);
            return 0;
        } catch (const RequestUnsent& unsent) {
            auto stop = unsent_upstream(named_by, server, unsent.why);
            if (!stop)
                throw;
            print_chain_stop(out, *stop);
            return 0;
        }
        std::uint32_t address = reply.server.address;
        queried.insert(address);
        const NTPPacket& packet = reply.packet;
        Reading reading = read_reply(packet, reply.request_time, reply.arrive_time);

        if (options.verbose) {
            print_detailed(out, server, options.port, packet, reply.request_time, reply.arrive_time,
                           reading);
            return 0;
        }
        if (!options.recursive) {
            if (reading.kiss)
                print_kiss(out, server, *reading.kiss);
            else
                print_summary(out, server, packet, reply.request_time, reading);
            return 0;
        }
        print_chain_row(out, server, packet, reading);
        Step step = next_step(server, packet, address, queried);
        if (auto* follow = std::get_if<Follow>(&step)) {
            named_by = std::exchange(server, follow->server);
            continue;
        }
        if (auto* source = std::get_if<Source>(&step))
            print_chain_source(out, *source);
        else
            print_chain_stop(out, std::get<Stop>(step));
        return 0;
    }
}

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
            std::fprintf(err, "%s\n%s: error: %s\n", printable(usage_text(program)).c_str(),
                         printable(program).c_str(), printable(command_line.message).c_str());
            return 2;
        case CommandLine::Outcome::run: break;
        }
        Output output(out, isatty(fileno(out)) == 1);
        return walk(command_line.options, output, check);
    } catch (const std::exception& e) {
        std::fprintf(err, "%s: %s\n", printable(program).c_str(), printable(e.what()).c_str());
    } catch (...) {
        std::fprintf(err, "%s: unexpected failure\n", printable(program).c_str());
    }
    return 1;
}
