#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <span>

#include "plugin/plugin.h"

namespace {

// GnuTLS initialises itself as it is loaded, before main, and where it
// cannot (no random numbers, say) writes a line of its own to standard
// error, which a plain check, needing none of it, must not print; the NTS
// check meets the same failure itself, as its UNKNOWN line
// (initialise_gnutls() in nts/siv.h). The executable's .preinit_array
// runs before any shared library's initialiser: standard error goes to a
// pipe of its own until main, which puts it back and drops what came. The
// two descriptors stay taken (close-on-exec), so that the check has the
// descriptors it would have had without them.
int saved_stderr = -1;
int swallowed = -1;

void hold_stderr(int, char**, char**) {
    int pipe_ends[2];
    saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_stderr < 0 || pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    dup2(pipe_ends[1], STDERR_FILENO);
    close(pipe_ends[1]);
    swallowed = pipe_ends[0];
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const HOLD_STDERR)(int, char**,
                                                                        char**) = &hold_stderr;

void restore_stderr() {
    if (swallowed >= 0)
        dup2(saved_stderr, STDERR_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
    restore_stderr();
    return plugin_run(std::span<char* const>(argv, static_cast<std::size_t>(argc)), stdout, stderr,
                      exchange_on(system_machine(), Reach{Families::either, true}),
                      resolver_on(system_network()), system_clocks());
}
