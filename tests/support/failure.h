// What a call fails with, for tables of outcomes.
#pragma once

#include <stdexcept>
#include <string>

// The text of the std::runtime_error that f throws, or "(none)".
template <typename F>
std::string failure_of(F f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(none)";
}
