#include "ntpd_rs.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "peers.h"

std::string NtpdRsServer::binary() {
    std::string path = NTPCHECK_PEERS_DIR "/ntpd-rs/usr/bin/ntp-daemon";
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

std::string NtpdRsServer::missing() {
    if (binary().empty())
        return "ntpd-rs is not unpacked in " NTPCHECK_PEERS_DIR
               " (scripts/test does it where Debian has it, from Debian 13 on)";
    return "";
}

NtpdRsServer::NtpdRsServer(const std::string& address, const std::string& upstream) {
    const std::string& dir = dir_.path();
    {
        // One source is enough to synchronise to (the default asks for
        // three that agree), polled every second from the start.
        std::ofstream conf(dir + "/ntp.toml");
        conf << "[observability]\nlog-level = \"info\"\n\n"
             << "[[source]]\nmode = \"server\"\naddress = \"" << upstream << ":123\"\n\n"
             << "[[server]]\nlisten = \"" << address << ":123\"\n\n"
             << "[source-defaults]\npoll-interval-limits = { min = 0, max = 0 }\n"
             << "initial-poll-interval = 0\n\n"
             << "[synchronization]\nminimum-agreeing-sources = 1\n";
    }
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"sh", "-c", "exec \"$@\" > \"$0\" 2>&1", dir + "/log", binary(),
                                 "-c", dir + "/ntp.toml"},
        std::vector<std::string>{"LD_PRELOAD=" + noclock_library(), "NO_COLOR=1"});
}

std::string NtpdRsServer::log() const {
    return tail_of(dir_.path() + "/log");
}

std::string NtpdRsServer::whole_log() const {
    std::ifstream in(dir_.path() + "/log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
