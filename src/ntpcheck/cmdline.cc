#include "ntpcheck/cmdline.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "core/options.h"

namespace {

// clang-format off
constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"port", required_argument, nullptr, 'p'},
    {"wait", required_argument, nullptr, 'w'},
    {"verbose", no_argument, nullptr, 'v'},
    {"recursive", no_argument, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};
// clang-format on

// '-': non-options come back in order as option 1 (and the environment's
// POSIXLY_CORRECT cannot change that); ':': report a missing value as ':'
// and print nothing ourselves.
constexpr const char* SHORT_OPTIONS = "-:hp:w:vr";

// "-p/--port", as the messages name an option.
std::string option_name(int short_name) {
    std::string name = std::string("-") + static_cast<char>(short_name);
    for (const option& long_option : LONG_OPTIONS)
        if (long_option.name != nullptr && long_option.val == short_name)
            return name + "/--" + long_option.name;
    return name;
}

// The blanks that argparse's int() strips from around a number (Python's
// whitespace): ASCII's six, and in UTF-8 NEL, no-break space, the ogham
// mark, the spaces U+2000 to U+200A, the line and paragraph separators,
// the narrow no-break, medium mathematical and ideographic spaces. Not the
// information separators 0x1C to 0x1F, which int() refuses.
constexpr std::string_view BLANKS[] = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

// The length of the blank that text starts with (or ends with, at_end), or 0.
std::size_t blank_at(std::string_view text, bool at_end) {
    for (std::string_view blank : BLANKS)
        if (at_end ? text.ends_with(blank) : text.starts_with(blank))
            return blank.size();
    return 0;
}

std::string program_name(std::span<char* const> args) {
    if (args.empty() || args[0] == nullptr || *args[0] == '\0')
        return "ntpcheck";
    std::string_view path(args[0]);
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An integer as the command line takes it: blanks around an optional sign
// and ASCII decimal digits; nullopt for anything else or beyond a long
// long.
std::optional<long long> parse_integer(std::string_view text) {
    while (std::size_t blank = blank_at(text, false))
        text.remove_prefix(blank);
    while (std::size_t blank = blank_at(text, true))
        text.remove_suffix(blank);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    // Read the magnitude as unsigned so that -9223372036854775808 fits.
    unsigned long long magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (magnitude > max + (negative ? 1 : 0))
        return std::nullopt;
    return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

}  // namespace

std::string usage_text(const std::string& program) {
    return "usage: " + program + " [-h] [-p PORT] [-w WAIT] [-v] [-r] host";
}

std::string help_text(const std::string& program) {
    return usage_text(program) +
           "\n"
           "\n"
           "NTP check\n"
           "\n"
           "positional arguments:\n"
           "  host                  IP адрес NTP сервера\n"
           "\n"
           "options:\n"
           "  -h, --help            показать эту справку и выйти\n"
           "  -p PORT, --port PORT  Номер порта\n"
           "  -w WAIT, --wait WAIT  Время ожидания ответа в секундах\n"
           "  -v, --verbose         Вывести подробную информацию\n"
           "  -r, --recursive       Проверка по цепочке всех эталонных серверов, вплоть до "
           "Stratum 1";
}

CommandLine parse_command_line(std::span<char* const> args) {
    CommandLine result;
    result.program = program_name(args);
    auto fail = [&](std::string message) {
        result.outcome = CommandLine::Outcome::usage_error;
        result.message = std::move(message);
        return result;
    };

    OptionReader reader(args, "ntpcheck", SHORT_OPTIONS, LONG_OPTIONS);
    std::vector<std::string> positionals;
    // In the in-order mode nothing is permuted.
    while (auto read = reader.next()) {
        const std::string_view element = read->element;
        switch (read->c) {
        case 1: positionals.emplace_back(read->value); break;
        case 'h': result.outcome = CommandLine::Outcome::help; return result;
        case 'v': result.options.verbose = true; break;
        case 'r': result.options.recursive = true; break;
        case 'p':
        case 'w': {
            std::string_view value(read->value);
            // "-p=1123": a value joined to its short option may start with
            // '='; one given as the next argument ("-p =5") may not.
            if (read->long_index < 0 && read->value_joined && value.starts_with('='))
                value.remove_prefix(1);
            auto number = parse_integer(value);
            if (!number)
                return fail("argument " + option_name(read->c) + ": invalid int value: '" +
                            std::string(value) + "'");
            (read->c == 'p' ? result.options.port : result.options.wait) = *number;
            break;
        }
        case ':': return fail("argument " + option_name(read->unknown) + ": expected one argument");
        default:  // '?'
            if (read->unknown != 0 && element.starts_with("--"))
                return fail("argument " + option_name(read->unknown) +
                            ": ignored explicit argument '" +
                            std::string(element.substr(element.find('=') + 1)) + "'");
            if (read->unknown != 0)
                return fail(std::string("unrecognized arguments: -") +
                            static_cast<char>(read->unknown));
            return fail("unrecognized arguments: " + std::string(element));
        }
    }
    for (char* rest : reader.rest())
        positionals.emplace_back(rest);

    if (positionals.empty())
        return fail("the following arguments are required: host");
    if (positionals.size() > 1) {
        std::string extra;
        for (std::size_t i = 1; i < positionals.size(); ++i)
            extra += (i > 1 ? " " : "") + positionals[i];
        return fail("unrecognized arguments: " + extra);
    }
    result.options.host = positionals.front();
    return result;
}

std::optional<std::string> options_fault(const Options& options) {
    if (options.wait < 0)
        return "the time limit must not be negative: " + std::to_string(options.wait) + " s";
    if (options.port < FIRST_PORT || options.port > LAST_PORT)
        return "port out of range " + std::to_string(FIRST_PORT) + " to " +
               std::to_string(LAST_PORT) + ": " + std::to_string(options.port);
    return std::nullopt;
}
