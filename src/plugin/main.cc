#include <cstdio>
#include <span>

#include "plugin/plugin.h"

int main(int argc, char** argv) {
    return plugin_run(std::span<char* const>(argv, static_cast<std::size_t>(argc)), stdout, stderr,
                      exchange_on(system_machine(), Reach{Families::either, true}),
                      resolver_on(system_network()), system_clocks());
}
