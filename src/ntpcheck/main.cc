/*
 * Connects run() to the real arguments, streams and machine; its result is the exit status.
 */
#include <cstdio>
#include <span>

#include "ntpcheck/run.h"

int main(int argc, char** argv) {
    return run(std::span<char* const>(argv, static_cast<std::size_t>(argc)), stdout, stderr,
               exchange_on(system_machine()));
}
