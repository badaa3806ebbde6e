// Runs a command beside a chain of three chronyd servers on loopback:
// 127.0.0.3 (stratum 1, reference GPS), 127.0.0.4 (its client, stratum 2)
// and 127.0.0.5 (stratum 3), all on one port, free unless given, which the
// command finds in NTP_PORT. The servers stop when the command ends,
// however it ends.
//
//   ntpcheck_testbed [--port PORT] COMMAND [ARG...]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "chrony.h"

int main(int argc, char** argv) {
    int command = 1;
    long port = 0;
    if (argc > 2 && std::string(argv[1]) == "--port") {
        port = std::strtol(argv[2], nullptr, 10);
        command = 3;
    }
    if (argc <= command || port < 0 || port > 65535) {
        std::fprintf(stderr, "usage: ntpcheck_testbed [--port PORT] COMMAND [ARG...]\n");
        return 2;
    }
    // Ctrl-C reaches the whole process group: the command ends, chronyd
    // may too, and this process goes on to clean up.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    try {
        std::fprintf(stderr, "starting chronyd on 127.0.0.3, 127.0.0.4, 127.0.0.5 ...\n");
        ChronyChain chain =
            port > 0 ? ChronyChain(static_cast<std::uint16_t>(port)) : ChronyChain();
        if (!chain.wait_until_in_step(30)) {
            std::fprintf(stderr, "the servers did not come into step\n");
            return 1;
        }
        std::string chain_port = std::to_string(chain.port());
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            setenv("NTP_PORT", chain_port.c_str(), 1);
            execvp(argv[command], argv + command);
            std::perror(argv[command]);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ntpcheck_testbed: %s\n", e.what());
        return 1;
    }
}
