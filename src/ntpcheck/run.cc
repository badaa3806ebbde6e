#include "ntpcheck/run.h"

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <variant>

#include "core/text.h"
#include "core/verdict.h"

int walk(const Options& options, Output& out, const Exchange& exchange) {
    if (options.recursive)
        print_chain_header(out);
    if (auto fault = options_fault(options))
        throw std::runtime_error(*fault);
    const auto port = static_cast<std::uint16_t>(options.port);
    const Wait wait{options.wait, std::nullopt};

    ChainWalk chain(options.host);
    for (;;) {
        const std::string server = chain.server();
        Reply reply;
        try {
            reply = exchange(server, port, wait);
        } catch (const TimeoutError&) {
            print_timeout(out, server);
            return 0;
        } catch (const RequestUnsent& unsent) {
            auto stop = chain.unsent(unsent.why);
            if (!stop)
                throw;
            print_chain_stop(out, *stop);
            return 0;
        }
        const NTPPacket& packet = reply.packet;
        if (options.verbose) {
            print_detailed(out, server, port, packet, reply.request_time, reply.arrive_time,
                           reply.verdict);
            return 0;
        }
        if (!options.recursive) {
            if (const auto* kiss = std::get_if<Kiss>(&reply.verdict))
                print_kiss(out, server, kiss->code);
            else
                print_summary(out, server, packet, reply.request_time, reply.verdict);
            return 0;
        }
        print_chain_row(out, server, packet, reply.verdict);
        Step step = chain.after_reply(reply.verdict, reply.server.address);
        if (std::holds_alternative<Follow>(step))
            continue;
        if (auto* source = std::get_if<Source>(&step))
            print_chain_source(out, *source);
        else
            print_chain_stop(out, std::get<Stop>(step));
        return 0;
    }
}

int run(std::span<char* const> args, std::FILE* out, std::FILE* err, const Exchange& exchange) {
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
        return walk(command_line.options, output, exchange);
    } catch (const std::exception& e) {
        std::fprintf(err, "%s: %s\n", printable(program).c_str(), printable(e.what()).c_str());
    } catch (...) {
        std::fprintf(err, "%s: unexpected failure\n", printable(program).c_str());
    }
    return 1;
}
