// Real monitoring engines from Debian's packages running the plugin from
// the definitions that the package ships as examples (doc/examples/).
//
// Nagios 4: Debian's nagios4-core, unpacked by scripts/test into
// NTPCHECK_PEERS_DIR (the package nagios4 depends on monitoring-plugins,
// which no test may have). It runs as a Daemon in the caller's network
// namespace (so the plugins it starts query the servers there), as the
// user nobody, from a folder of its own that holds its whole configuration
// and state, and a copy of nagios4 and of the plugin: never /etc/nagios4
// or /var/lib/nagios4, and never a file of the build tree or the peers,
// which a clone in a folder closed to others (/root) keeps from nobody. Its objects are the
// shipped example's command, host group and service, a generic-service
// template of the test's own that checks each service as soon as the
// engine starts, and the hosts given, in the example's host group
// ntp-servers. Its status file is written every second, and read back.
//
// Icinga 2: Debian's icinga2-bin, which validates the shipped CheckCommand
// and Service apply rule in a configuration of the test's own, its paths
// pointed at a folder of its own: never /etc/icinga2, /var/lib/icinga2 or
// /var/cache/icinga2. As a daemon it runs the template library's own
// ntp_time CheckCommand (Debian's icinga2-common) as it stands, its
// PluginDir a folder of its own that holds a copy of the plugin by the
// name that command calls, check_ntp_time; what each check gave is read
// back from the files of a PerfdataWriter, rotated every second.
//
// Each engine's folder is a ScratchDir, handed to nobody, in a scratch root
// that others may search (the suite's, under /tmp): what a test checks
// first, naming what the user cannot reach.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon.h"
#include "process.h"
#include "scratch.h"

// A monitored host: its name in the engine and the address it checks.
struct EngineHost {
    std::string name;
    std::string address;
};

// One block of a Nagios status file (servicestatus { ... }), by its keys.
struct ServiceStatus {
    std::map<std::string, std::string> fields;
    // A field's value, or "(none)" when the block has no such field.
    std::string operator[](const std::string& key) const;
    // What it records of the check, as key=value lines, for a failure
    // message.
    std::string text() const;
};

class NagiosEngine {
public:
    // The services of hosts, checked by plugin (its path, whatever its
    // name: the example calls $USER1$/check_ntp_server), run by nagios
    // (binary(), or a copy of it): both copied into the engine's folder.
    // services are definitions of more services beside the example's,
    // each "define service { ... }" with use generic-service.
    NagiosEngine(const std::string& nagios, const std::string& plugin,
                 const std::vector<EngineHost>& hosts, const std::string& services = "");
    NagiosEngine(const NagiosEngine&) = delete;
    NagiosEngine& operator=(const NagiosEngine&) = delete;

    // Why nagios cannot run here (not unpacked, no user nobody), or empty.
    static std::string missing();

    // Empty once the engine runs; else what went wrong: what nagios's own
    // check of the configuration (nagios4 -v) said, or why the user cannot
    // read its folder.
    const std::string& failure() const { return failure_; }

    // The status file's record of the service, as soon as it shows a
    // check made (has_been_checked=1); nothing when seconds run out.
    std::optional<ServiceStatus> wait_for_check(const std::string& host, const std::string& service,
                                                double seconds) const;
    // Every service's record in the status file as it stands, for a
    // failure message.
    std::string services() const;
    // The last lines of nagios's log.
    std::string log() const;

    // Where nagios4 is, or empty when it was not unpacked.
    static std::string binary();

private:
    // Writes the configuration, has nagios check it and starts it; what
    // went wrong, or empty.
    std::string start(const std::string& nagios, const std::string& plugin,
                      const std::vector<EngineHost>& hosts, const std::string& services);

    ScratchDir dir_;
    std::string failure_;
    std::unique_ptr<Daemon> daemon_;
};

// Whether the engines' user (nobody) may run program where it is.
bool engine_user_runs(const std::string& program);

// icinga2 daemon -C over the shipped example and hosts (each with
// vars.ntp_server = true, as the example's apply rule asks), then
// icinga2 object list of the Services that it made.
struct Icinga2Validation {
    ProcessResult validate;
    ProcessResult services;
};
// Why icinga2 cannot run here, or empty.
std::string icinga2_missing();

// What Icinga 2 recorded of one check of a service.
struct Icinga2Check {
    std::string host, service;
    std::string state;  // its state's number: "0" for OK ... "3" for UNKNOWN
    std::string output, performance_data;
};

// The shipped example definitions of an engine: name is the file's path
// under doc/examples ("icinga2/check_ntp_server.conf").
std::string shipped_example(const std::string& name);

class Icinga2Engine {
public:
    // The daemon over the template library and objects (Host and Service
    // objects in its language), with the plugin as PluginDir's
    // check_ntp_time and check_ntp_server, in the caller's network
    // namespace, as the user nobody.
    Icinga2Engine(const std::string& plugin, const std::string& objects);
    Icinga2Engine(const Icinga2Engine&) = delete;
    Icinga2Engine& operator=(const Icinga2Engine&) = delete;

    // Empty once the daemon runs; else what went wrong (its own check of
    // the configuration, say).
    const std::string& failure() const { return failure_; }
    // The first check of host's service that it recorded; nothing when
    // seconds run out.
    std::optional<Icinga2Check> wait_for_check(const std::string& host, const std::string& service,
                                               double seconds) const;
    // Every check recorded so far, a line each, for a failure message.
    std::string checks() const;
    // The last lines of its log.
    std::string log() const;

private:
    std::string start(const std::string& plugin, const std::string& objects);
    std::vector<Icinga2Check> recorded() const;

    ScratchDir dir_;
    std::string failure_;
    std::unique_ptr<Daemon> daemon_;
};
Icinga2Validation validate_icinga2_example(const std::vector<EngineHost>& hosts);
