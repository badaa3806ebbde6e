// ntpcheck_spawn PROGRAM [ARG...]: runs PROGRAM and, once it has ended,
// writes "MICROSECONDS MAX_RSS_KIB STATUS" on standard error: the time from
// the spawn to the end, the child's peak resident memory, its exit status.
//
// On Linux a child started with posix_spawn carries its parent's peak
// resident memory into its own ru_maxrss across the exec, so a measuring
// parent must be small: this one uses libc alone, and the benchmark starts
// every measured process through it.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ntpcheck_spawn PROGRAM [ARG...]\n");
        return 2;
    }
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return 1;
    clock_gettime(CLOCK_MONOTONIC, &end);
    long long micro =
        (end.tv_sec - start.tv_sec) * 1000000LL + (end.tv_nsec - start.tv_nsec) / 1000;
    std::fprintf(stderr, "%lld %ld %d\n", micro, usage.ru_maxrss,
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
