// The plugin over arbitrary input: the input split at zero bytes is an
// argument vector for its command line, each piece a range, a host, and
// the whole an ini file that --extra-opts reads, and the first 48 bytes a
// reply. Whatever the bytes, a range that parses has its start no greater
// than its end and a text in the guidelines' grammar that reads back as
// the same range, a host is taken without brackets or refused with one
// line, and the plugin's line for the reply is one line of printable UTF-8
// with one '|' at most, before the performance data, and no ';' in its
// text. The whole run too (-4, -6, --every-address among its options),
// every server answering with that reply and a name resolving to an IPv4
// and an IPv6 address: each line so, '|' in the first alone, its status
// one of the four.
#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "arguments.h"
#include "core/text.h"
#include "plugin/plugin.h"
#include "plugin/ranges.h"

namespace {

bool one_printable_line(const std::string& text) {
    if (printable(text) != text)
        return false;
    std::size_t bar = text.find('|');
    if (bar != std::string::npos && text.find('|', bar + 1) != std::string::npos)
        return false;
    return text.substr(0, bar).find(';') == std::string::npos;
}

// The guidelines' grammar of a range: [@][~|N:][N], N plain decimal.
bool in_the_grammar(const std::string& text) {
    return text.find_first_not_of("@~:-.0123456789") == std::string::npos &&
           text.find('+') == std::string::npos && text.find('e') == std::string::npos;
}

PluginCommandLine parsed(std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (auto& a : args)
        argv.push_back(a.data());
    PluginCommandLine command_line = parse_plugin_command_line(argv);
    if (command_line.outcome == PluginCommandLine::Outcome::usage_error &&
        command_line.message.empty())
        std::abort();
    return command_line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = arguments_of("check_ntp_server", data, size);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (auto range = parse_range(args[i])) {
            if (!(range->start <= range->end) || !in_the_grammar(range->text))
                std::abort();
            auto again = parse_range(range->text);
            if (!again || again->start != range->start || again->end != range->end ||
                again->inside != range->inside || again->text != range->text)
                std::abort();
            (void)alerts(*range, 0);
        }
        std::string refused;
        std::optional<std::string> host = host_to_resolve(args[i], refused);
        if (host ? (!refused.empty() ||
                    (host->size() > 1 && host->front() == '[' && host->back() == ']'))
                 : refused.empty())
            std::abort();
    }
    PluginCommandLine command_line = parsed(args);

    // The whole input as the ini file of --extra-opts, its default section.
    static const int ini = memfd_create("plugins.ini", 0);
    if (ini >= 0 && ftruncate(ini, 0) == 0 && pwrite(ini, data, size, 0) >= 0)
        (void)parsed({"check_ntp_server", "--extra-opts=@/proc/self/fd/" + std::to_string(ini)});

    if (size < NTP_PACKET_SIZE)
        return 0;
    NTPPacket packet;
    packet.unpack(std::span(data, size));
    double request_time = packet.originate;
    double arrive_time = packet.transmit + data[1] / 7.0;
    const Reply reply(packet, request_time, arrive_time, {0x7F000001, 123});
    PluginOptions options = command_line.outcome == PluginCommandLine::Outcome::run
                                ? command_line.options
                                : PluginOptions{};
    Judged judged = judge_reply(reply, options);
    std::string line = status_line(judged.finding, judged.performance);
    // The one '|' is the one before the performance data, if any.
    if (!one_printable_line(line) ||
        (line.find('|') != std::string::npos) != !judged.performance.empty())
        std::abort();
    if (!one_printable_line(verbose_line(args.back(), reply)))
        std::abort();

    // Each server's reply comes from its own address, so that a walk ends
    // at a loop or the bound of its servers.
    Exchange exchange = [&](const std::string& server, std::uint16_t, const Wait&) {
        in_addr address{};
        std::uint32_t from =
            inet_pton(AF_INET, server.c_str(), &address) == 1 ? ntohl(address.s_addr) : 0x7F000001;
        return Reply(packet, request_time, arrive_time, {from, 123});
    };
    Resolver resolve = [](const std::string& name, Families families,
                          SteadyClock::time_point) -> std::vector<std::string> {
        if (name.find(':') != std::string::npos || families == Families::either)
            return {"192.0.2.1", "fd00::1"};
        return {families == Families::ipv4 ? "192.0.2.1" : "fd00::1"};
    };
    // The NTS check speaks to the network itself: never from here.
    if (command_line.outcome == PluginCommandLine::Outcome::run && command_line.options.nts)
        return 0;
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    std::FILE* err = std::fopen("/dev/null", "w");
    int status = plugin_run(argv, out, err, exchange, resolve, system_clocks());
    std::fclose(out);
    std::fclose(err);
    std::string text(buffer, length);
    std::free(buffer);
    if (status < 0 || status > 3 || text.empty() || text.back() != '\n')
        std::abort();
    bool first = true;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        std::string one = text.substr(at, end - at);
        // The help is no status line: printable, its usage's '|' its own.
        bool help = text.starts_with("Usage: ");
        bool printable_one = printable(one) == one;
        if (!(help    ? printable_one
              : first ? one_printable_line(one)
                      : printable_one && one.find('|') == std::string::npos))
            std::abort();
        first = false;
        at = end + 1;
    }
    return 0;
}
