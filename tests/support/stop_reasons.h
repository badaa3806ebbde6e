// Every kind of ending of a chain walk, from one switch that the compiler
// checks (-Wswitch, an error in CI): a kind added to Stop::Why and not
// named here fails the build of the tests and the fuzz targets that use it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/verdict.h"

// The kind's name in test messages; nullptr for a value that is no kind.
constexpr const char* stop_reason_name(Stop::Why why) {
    switch (why) {
    case Stop::Why::kiss: return "kiss";
    case Stop::Why::no_reference: return "no reference";
    case Stop::Why::unsynchronised: return "unsynchronised";
    case Stop::Why::reserved_or_group: return "reserved or group";
    case Stop::Why::server_loopback: return "server loopback";
    case Stop::Why::loop: return "loop";
    case Stop::Why::too_long: return "too long";
    case Stop::Why::no_route: return "no route";
    case Stop::Why::prohibited: return "prohibited";
    }
    return nullptr;
}

// Every kind, in the order of the enum, whose values run from 0 without a
// gap.
inline std::vector<Stop::Why> all_stop_reasons() {
    std::vector<Stop::Why> all;
    for (int i = 0; stop_reason_name(static_cast<Stop::Why>(i)) != nullptr; ++i)
        all.push_back(static_cast<Stop::Why>(i));
    return all;
}

// The name of a walk's ending in test messages: its kind's, or "no stop"
// for a walk that reached a source or whose exchange failed.
inline std::string ending_name(std::optional<Stop::Why> why) {
    return why ? stop_reason_name(*why) : "no stop";
}

// The names of the kinds that covered lacks, each followed by a blank;
// empty when it has every one.
inline std::string stop_reasons_left_out(const std::set<Stop::Why>& covered) {
    std::string left_out;
    for (Stop::Why why : all_stop_reasons())
        if (!covered.contains(why))
            left_out += std::string(stop_reason_name(why)) + " ";
    return left_out;
}
