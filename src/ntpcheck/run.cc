#include "ntpcheck/run.h"

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <variant>

#include "core/text.h"
#include "core/verdict.h"
#include "core/walk.h"

namespace {

// ntpcheck's steps of the walk: the one report that the mode asks for of
// the host's reply (-v over -r over the summary), or with -r a row for each
// server and the line that ends the chain; the timeout line for a server
// that did not answer. Every other failure ends the run.
class PrintedWalk final : public Walker {
public:
    PrintedWalk(const Options& options, Output& out) : options_(options), out_(out) {}

    bool reply(const ChainWalk& chain, const Reply& reply) override {
        const std::string& server = chain.server();
        const NTPPacket& packet = reply.packet;
        if (options_.verbose) {
            print_detailed(out_, server, options_.port, packet, reply.request_time,
                           reply.arrive_time, reply.verdict);
            return false;
        }
        if (!options_.recursive) {
            if (const auto* kiss = std::get_if<Kiss>(&reply.verdict))
                print_kiss(out_, server, kiss->code);
            else
                print_summary(out_, server, packet, reply.request_time, reply.verdict);
            return false;
        }
        print_chain_row(out_, server, packet, reply.verdict);
        return true;
    }
    void end(const ChainWalk&, const Step& step) override {
        if (const auto* source = std::get_if<Source>(&step))
            print_chain_source(out_, *source);
        else
            print_chain_stop(out_, std::get<Stop>(step));
    }
    void failed(const ChainWalk& chain) override {
        try {
            throw;
        } catch (const TimeoutError&) {
            print_timeout(out_, chain.server());
        }
    }

private:
    const Options& options_;
    Output& out_;
};

}  // namespace

int walk(const Options& options, Output& out, const Exchange& exchange) {
    if (options.recursive)
        print_chain_header(out);
    if (auto fault = options_fault(options))
        throw std::runtime_error(*fault);
    PrintedWalk printed(options, out);
    walk_from(options.host, static_cast<std::uint16_t>(options.port),
              Wait{options.wait, std::nullopt}, exchange, printed);
    return 0;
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
