// The plugin over arbitrary input: the input split at zero bytes is an
// argument vector for its command line, each piece a range, and the first
// 48 bytes a reply. Whatever the bytes, a range that parses has its start
// no greater than its end, and the plugin's line for the reply is one line
// of printable ASCII with one '|' at most, before the performance data.
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "arguments.h"
#include "plugin/plugin.h"
#include "plugin/ranges.h"

namespace {

bool one_ascii_line(const std::string& text) {
    int bars = 0;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E)
            return false;
        bars += c == '|';
    }
    return bars <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = arguments_of("check_ntp_server", data, size);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (auto range = parse_range(args[i])) {
            if (!(range->start <= range->end))
                std::abort();
            (void)alerts(*range, 0);
        }
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    PluginCommandLine command_line = parse_plugin_command_line(argv);
    if (command_line.outcome == PluginCommandLine::Outcome::usage_error &&
        command_line.message.empty())
        std::abort();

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
    if (!one_ascii_line(line) ||
        (line.find('|') != std::string::npos) != !judged.performance.empty())
        std::abort();
    if (!one_ascii_line(verbose_line(args.back(), reply)))
        std::abort();
    return 0;
}
