// What a call fails with, for tables of outcomes.
#pragma once

#include <stdexcept>
#include <string>

// The text of the failure, a std::runtime_error or the type given, that f
// throws, or "(none)".
template <typename Failure = std::runtime_error, typename F>
std::string failure_of(F f) {
    try {
        f();
    } catch (const Failure& e) {
        return e.what();
    }
    return "(none)";
}
