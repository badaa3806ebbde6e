#include "core/options.h"

OptionReader::OptionReader(std::span<char* const> args, const char* program,
                           const char* short_options, const option* long_options)
    : argv_(args.begin(), args.end()), short_options_(short_options), long_options_(long_options) {
    if (argv_.empty())
        argv_.push_back(const_cast<char*>(program));
    argv_.push_back(nullptr);
    argc_ = static_cast<int>(argv_.size() - 1);
    optind = 0;
    opterr = 0;
}

std::optional<OptionReader::Option> OptionReader::next() {
    // The element that this call takes apart: inside a group of short
    // options optind stays on the group until its last letter (0 means
    // "start at 1").
    int at = optind > 0 ? optind : 1;
    Option read;
    read.element = at < argc_ ? argv_[static_cast<std::size_t>(at)] : "";
    read.c = getopt_long(argc_, argv_.data(), short_options_, long_options_, &read.long_index);
    if (read.c == -1)
        return std::nullopt;
    read.value = optarg;
    read.unknown = optopt;
    // A value taken from the next element is that element itself.
    read.value_joined = at + 1 >= argc_ || optarg != argv_[static_cast<std::size_t>(at) + 1];
    return read;
}

std::span<char* const> OptionReader::rest() const {
    int from = optind > 0 ? optind : 1;
    return std::span<char* const>(argv_).subspan(
        static_cast<std::size_t>(std::min(from, argc_)),
        static_cast<std::size_t>(argc_ - std::min(from, argc_)));
}
