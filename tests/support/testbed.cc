// Runs a command beside four chronyd servers on loopback: a chain of
// 127.0.0.3 (stratum 1, reference GPS), 127.0.0.4 (its client, stratum 2)
// and 127.0.0.5 (stratum 3), and 127.0.0.6, which has no source and has
// not synchronised (stratum 0), all on one port, which the command finds
// in NTP_PORT: PORT where it is free on every address, else a free one.
// The servers stop, and their files go, when the command ends, however it
// ends (Ctrl-C too).
//
//   ntpcheck_testbed [--port PORT] COMMAND [ARG...]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "chrony.h"
#include "fake_server.h"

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
        std::fprintf(stderr,
                     "starting chronyd on 127.0.0.3, 127.0.0.4, 127.0.0.5, 127.0.0.6 ...\n");
        ChronyChain chain(free_port(static_cast<std::uint16_t>(port)));
        ChronyServer lost("127.0.0.6", chain.port(), ChronyServer::Unsynchronised{});
        if (!chain.wait_until_in_step(90) || !lost.wait_for_stratum(0, 30)) {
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
