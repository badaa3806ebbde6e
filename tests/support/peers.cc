#include "peers.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace {

std::string unpacked(const std::string& path) {
    std::string full = std::string(NTPCHECK_PEERS_DIR) + "/" + path;
    return access(full.c_str(), X_OK) == 0 ? full : "";
}

}  // namespace

std::string ntpsec_binary() {
    return unpacked("ntpsec/usr/sbin/ntpd");
}

std::string openntpd_binary() {
    return unpacked("openntpd/usr/sbin/ntpd");
}

std::string noclock_library() {
    return NTPCHECK_NOCLOCK_LIB;
}

NtpsecServer::NtpsecServer(const Config& config) {
    const std::string& dir = dir_.path();
    {
        std::ofstream conf(dir + "/ntp.conf");
        // Only the address given: ntpsec otherwise listens everywhere.
        conf << "interface ignore wildcard\n"
             << "interface ignore 127.0.0.0/8\n"
             << "interface ignore ::1\n"
             << "interface listen " << config.address << "\n";
        if (config.kod_limited)
            conf << "restrict default kod limited\n"
                 << "restrict 127.0.0.0 mask 255.0.0.0 kod limited\n";
        if (config.upstream)
            conf << "server " << *config.upstream << " iburst minpoll 0 maxpoll 0\n";
        if (config.orphan)
            conf << "tos orphan 10 orphanwait 1\n";
        if (config.nts_key && config.nts_certificate)
            conf << "nts enable\nnts key " << *config.nts_key << "\nnts cert "
                 << *config.nts_certificate << "\n";
    }
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{
        ntpsec_binary(), "-n", "-c", dir + "/ntp.conf", "-l", dir + "/log", "-p", dir + "/pid"});
}

std::string NtpsecServer::missing() {
    if (ntpsec_binary().empty())
        return "ntpsec is not unpacked in " NTPCHECK_PEERS_DIR " (scripts/test does it)";
    return "";
}

std::string NtpsecServer::log() const {
    return tail_of(dir_.path() + "/log");
}

std::string OpenntpdServer::missing() {
    if (openntpd_binary().empty())
        return "openntpd is not unpacked in " NTPCHECK_PEERS_DIR " (scripts/test does it)";
    passwd* user = getpwnam("ntpd");
    if (user == nullptr)
        return "there is no user ntpd for openntpd (scripts/test makes one)";
    return "";
}

OpenntpdServer::OpenntpdServer(const std::string& address, const std::string& upstream) {
    const std::string& dir = dir_.path();
    {
        std::ofstream conf(dir + "/ntpd.conf");
        conf << "listen on " << address << "\n"
             << "query from " << address << "\n"
             << "server " << upstream << "\n";
    }
    passwd* user = getpwnam("ntpd");
    std::string chroot_dir = user != nullptr ? user->pw_dir : "/run/openntpd";
    // Its drift file and control socket on a file system of its own; the
    // chroot folder must exist and stay empty.
    const std::string setup =
        "mkdir -p /var/lib/openntpd \"$1\" && mount -t tmpfs tmpfs /var/lib/openntpd && "
        "mkdir /var/lib/openntpd/db /var/lib/openntpd/run && shift && exec \"$@\" > \"$0\" 2>&1";
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"unshare", "--mount", "sh", "-c", setup, dir + "/log", chroot_dir,
                                 openntpd_binary(), "-d", "-f", dir + "/ntpd.conf"},
        std::vector<std::string>{"LD_PRELOAD=" + noclock_library()});
}

std::string OpenntpdServer::log() const {
    return tail_of(dir_.path() + "/log");
}
