#include "engine.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace {

namespace fs = std::filesystem;

// The user the engines run as: nagios refuses root, and icinga2 run as
// root changes to its own user, whose folders are the machine's.
const char* const ENGINE_USER = "nobody";

struct Account {
    uid_t uid;
    gid_t gid;
    std::string group;
};

std::optional<Account> engine_account() {
    const passwd* user = getpwnam(ENGINE_USER);
    if (user == nullptr)
        return std::nullopt;
    const group* primary = getgrgid(user->pw_gid);
    return Account{user->pw_uid, user->pw_gid,
                   primary != nullptr ? primary->gr_name : std::to_string(user->pw_gid)};
}

// The words that run a command as the engine's user, with no groups of
// ours. A change of credentials clears the parent-death signal that the
// Daemon set; setpriv sets it again after the change, so that the engine
// still dies with the thread that started it.
std::vector<std::string> as_engine_user(const Account& account, std::vector<std::string> command) {
    std::vector<std::string> argv{"setpriv",
                                  "--reuid=" + std::to_string(account.uid),
                                  "--regid=" + std::to_string(account.gid),
                                  "--clear-groups",
                                  "--pdeathsig=KILL",
                                  "--"};
    argv.insert(argv.end(), std::make_move_iterator(command.begin()),
                std::make_move_iterator(command.end()));
    return argv;
}

// Hands the folder and everything in it to the engine's user.
void give_to(const Account& account, const std::string& folder) {
    std::error_code ignored;
    if (chown(folder.c_str(), account.uid, account.gid) != 0)
        throw std::runtime_error("cannot hand " + folder + " to the user " + ENGINE_USER);
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
        if (lchown(entry.path().c_str(), account.uid, account.gid) != 0)
            throw std::runtime_error("cannot hand " + entry.path().string() + " to the user " +
                                     ENGINE_USER);
}

// The engine's folder, which the test hands to the engine's user: open to
// it whatever the place of the build tree (a clone in /root, mode 700,
// say), since it holds a copy of each program the engine runs. The
// scratch root above it is searchable by others.
void open_to_others(const std::string& folder) {
    fs::permissions(fs::path(folder).parent_path(), fs::perms::others_exec, fs::perm_options::add);
}

// A copy of program in folder, by name, executable by all: what the
// engine's user runs, never the build tree's file.
std::string staged(const std::string& program, const std::string& folder, const std::string& name) {
    std::string copy = folder + "/" + name;
    fs::copy_file(program, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy;
}

// Why the engine's user cannot read and search folder and run each of
// programs (a folder above them closed to others, say), or empty.
std::string unreachable(const Account& account, const std::string& folder,
                        const std::vector<std::string>& programs) {
    std::vector<std::string> test{"test", "-r", folder, "-a", "-x", folder};
    for (const std::string& program : programs)
        test.insert(test.end(), {"-a", "-x", program});
    ProcessResult r = run_process(as_engine_user(account, test));
    if (r.status == 0)
        return "";
    std::ostringstream why;
    why << "the user " << ENGINE_USER << " cannot reach " << folder;
    for (const std::string& program : programs)
        why << " or run " << program;
    why << " (a folder above them is closed to others?) " << r;
    return why.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A Nagios object definition of these "directive value" lines.
std::string definition(const std::string& type, const std::vector<std::string>& lines) {
    std::string text = "define " + type + " {\n";
    for (const std::string& line : lines)
        text += "    " + line + "\n";
    return text + "}\n";
}

// Every servicestatus block of a Nagios status file.
std::vector<ServiceStatus> service_blocks(const std::string& status_file) {
    std::vector<ServiceStatus> blocks;
    std::ifstream in(status_file);
    std::optional<ServiceStatus> block;
    for (std::string line; std::getline(in, line);) {
        std::size_t start = line.find_first_not_of(" \t");
        std::string content = start == std::string::npos ? "" : line.substr(start);
        if (content == "servicestatus {") {
            block.emplace();
        } else if (block && content == "}") {
            blocks.push_back(std::move(*block));
            block.reset();
        } else if (std::size_t equals = content.find('='); block && equals != std::string::npos) {
            block->fields[content.substr(0, equals)] = content.substr(equals + 1);
        }
    }
    return blocks;
}

// The shipped example definitions, by the engine's folder in doc/examples.
std::string example(const std::string& name) {
    std::string path = std::string(NTPCHECK_EXAMPLES_DIR) + "/" + name;
    std::string text = read_file(path);
    if (text.empty())
        throw std::runtime_error("no example definitions at " + path);
    return text;
}

}  // namespace

std::string shipped_example(const std::string& name) {
    return example(name);
}

std::string ServiceStatus::operator[](const std::string& key) const {
    auto found = fields.find(key);
    return found == fields.end() ? "(none)" : found->second;
}

std::string ServiceStatus::text() const {
    std::string all;
    for (const char* key :
         {"host_name", "service_description", "check_command", "has_been_checked", "current_state",
          "plugin_output", "long_plugin_output", "performance_data"})
        all += std::string("\t") + key + "=" + (*this)[key] + "\n";
    return all;
}

std::string NagiosEngine::binary() {
    std::string path = std::string(NTPCHECK_PEERS_DIR) + "/nagios4-core/usr/sbin/nagios4";
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

std::string NagiosEngine::missing() {
    if (binary().empty())
        return "nagios4 is not unpacked in " NTPCHECK_PEERS_DIR " (scripts/test does it)";
    if (!engine_account())
        return std::string("there is no user ") + ENGINE_USER + " to run nagios as";
    return "";
}

NagiosEngine::NagiosEngine(const std::string& nagios, const std::string& plugin,
                           const std::vector<EngineHost>& hosts, const std::string& services) {
    // Said, never thrown: the engine runs on a namespace's thread, where
    // an exception would end the whole test program.
    try {
        failure_ = start(nagios, plugin, hosts, services);
    } catch (const std::exception& e) {
        failure_ = std::string("cannot start nagios: ") + e.what();
    }
}

std::string NagiosEngine::start(const std::string& nagios, const std::string& plugin,
                                const std::vector<EngineHost>& hosts, const std::string& services) {
    std::optional<Account> account = engine_account();
    if (!account)
        return missing();
    const std::string& dir = dir_.path();
    open_to_others(dir);
    // $USER1$, the plugin folder, holds the plugin by the name that the
    // example calls.
    fs::create_directory(dir + "/plugins");
    const std::string engine = staged(nagios, dir, "nagios4");
    const std::string staged_plugin = staged(plugin, dir + "/plugins", "check_ntp_server");
    fs::create_directory(dir + "/checkresults");
    write_file(dir + "/check_ntp_server.cfg", example("nagios/check_ntp_server.cfg"));
    write_file(dir + "/resource.cfg", "$USER1$=" + dir + "/plugins\n");
    // What Debian's configuration has and the example uses, generic-service,
    // and what the engine needs besides: a time period and a contact. The
    // interval unit is a second, and no check is spread out: every
    // service is checked as soon as the engine runs, once.
    std::vector<std::string> always{"timeperiod_name 24x7", "alias 24 hours a day, 7 days a week"};
    for (const char* day :
         {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"})
        always.push_back(std::string(day) + " 00:00-24:00");
    std::string objects =
        definition("timeperiod", always) +
        definition("command", {"command_name notify-nobody", "command_line /bin/true"}) +
        definition("contact",
                   {"contact_name nobody", "host_notifications_enabled 0",
                    "service_notifications_enabled 0", "host_notification_period 24x7",
                    "service_notification_period 24x7", "host_notification_options n",
                    "service_notification_options n", "host_notification_commands notify-nobody",
                    "service_notification_commands notify-nobody"}) +
        definition("service",
                   {"name generic-service", "register 0", "check_period 24x7",
                    "max_check_attempts 1", "check_interval 86400", "retry_interval 86400",
                    "notification_period 24x7", "notification_interval 0", "contacts nobody"});
    for (const EngineHost& host : hosts)
        objects += definition(
            "host", {"host_name " + host.name, "address " + host.address, "hostgroups ntp-servers",
                     "max_check_attempts 1", "check_period 24x7", "notification_period 24x7",
                     "contacts nobody"});
    write_file(dir + "/objects.cfg", objects + services);
    // Every file of its own in the folder; the status file every second;
    // no host checks, notifications or retained state.
    std::string settings;
    for (const std::string& setting : std::vector<std::string>{
             "log_file=" + dir + "/nagios.log",
             "cfg_file=" + dir + "/objects.cfg",
             "cfg_file=" + dir + "/check_ntp_server.cfg",
             "resource_file=" + dir + "/resource.cfg",
             "status_file=" + dir + "/status.dat",
             "status_update_interval=1",
             "object_cache_file=" + dir + "/objects.cache",
             "precached_object_file=" + dir + "/objects.precache",
             "temp_file=" + dir + "/nagios.tmp",
             "temp_path=" + dir,
             "lock_file=" + dir + "/nagios.lock",
             "state_retention_file=" + dir + "/retention.dat",
             "retain_state_information=0",
             "check_result_path=" + dir + "/checkresults",
             "check_external_commands=0",
             "query_socket=" + dir + "/nagios.qh",
             std::string("nagios_user=") + ENGINE_USER,
             "nagios_group=" + account->group,
             "use_syslog=0",
             "log_rotation_method=n",
             "enable_notifications=0",
             "execute_host_checks=0",
             "enable_flap_detection=0",
             "process_performance_data=0",
             "interval_length=1",
             "service_inter_check_delay_method=n",
             "host_inter_check_delay_method=n",
             "check_result_reaper_frequency=1",
             "check_workers=1",
             "illegal_macro_output_chars=`~$&|'\"<>",
         })
        settings += setting + "\n";
    write_file(dir + "/nagios.cfg", settings);
    give_to(*account, dir);
    if (std::string why = unreachable(*account, dir, {engine, staged_plugin}); !why.empty())
        return why;
    ProcessResult check =
        run_process(as_engine_user(*account, {engine, "-v", dir + "/nagios.cfg"}));
    if (check.status != 0) {
        std::ostringstream why;
        why << "nagios4 -v found the configuration wrong: " << check;
        return why.str();
    }
    daemon_ = std::make_unique<Daemon>(as_engine_user(*account, {engine, dir + "/nagios.cfg"}));
    return "";
}

std::optional<ServiceStatus> NagiosEngine::wait_for_check(const std::string& host,
                                                          const std::string& service,
                                                          double seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        for (ServiceStatus& block : service_blocks(dir_.path() + "/status.dat"))
            if (block["host_name"] == host && block["service_description"] == service &&
                block["has_been_checked"] == "1")
                return std::move(block);
        if (daemon_ == nullptr || !daemon_->running())
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::string NagiosEngine::services() const {
    std::string all;
    for (const ServiceStatus& block : service_blocks(dir_.path() + "/status.dat"))
        all += "servicestatus {\n" + block.text() + "}\n";
    if (all.empty())
        all = "(no servicestatus in " + dir_.path() + "/status.dat)\n";
    if (daemon_ != nullptr && !daemon_->running())
        all += "(nagios has ended)\n";
    return all;
}

std::string NagiosEngine::log() const {
    return tail_of(dir_.path() + "/nagios.log", 20);
}

bool engine_user_runs(const std::string& program) {
    std::optional<Account> account = engine_account();
    return account && run_process(as_engine_user(*account, {"test", "-x", program})).status == 0;
}

std::string icinga2_missing() {
    if (access("/usr/sbin/icinga2", X_OK) != 0)
        return "icinga2 is not installed (scripts/test installs icinga2-bin)";
    if (!engine_account())
        return std::string("there is no user ") + ENGINE_USER + " to run icinga2 as";
    return "";
}

namespace {

// Every path of icinga2's own in the folder dir, and the user it runs as.
std::vector<std::string> icinga2_paths(const std::string& dir, const Account& account) {
    return {"-DConfigDir=" + dir + "/etc",  "-DZonesDir=" + dir + "/etc/zones.d",
            "-DDataDir=" + dir + "/lib",    "-DLogDir=" + dir + "/log",
            "-DCacheDir=" + dir + "/cache", "-DSpoolDir=" + dir + "/spool",
            "-DInitRunDir=" + dir + "/run", std::string("-DRunAsUser=") + ENGINE_USER,
            "-DRunAsGroup=" + account.group};
}

void make_icinga2_folders(const std::string& dir) {
    for (const char* folder : {"/etc", "/etc/zones.d", "/lib", "/log", "/cache", "/spool", "/run"})
        fs::create_directory(dir + folder);
}

}  // namespace

Icinga2Validation validate_icinga2_example(const std::vector<EngineHost>& hosts) {
    std::optional<Account> account = engine_account();
    if (!account)
        throw std::runtime_error(icinga2_missing());
    ScratchDir scratch;
    const std::string& dir = scratch.path();
    open_to_others(dir);
    make_icinga2_folders(dir);
    write_file(dir + "/etc/check_ntp_server.conf", example("icinga2/check_ntp_server.conf"));
    // What Debian's icinga2.conf, constants.conf and conf.d hold that the
    // example meets: the plugin folders, every part of the template
    // library that they include (where a command of the same name would
    // clash), generic-service; and the hosts to watch.
    std::string conf;
    for (const char* folder : {"PluginDir", "ManubulonPluginDir", "PluginContribDir"})
        conf += std::string("const ") + folder + " = \"/usr/lib/nagios/plugins\"\n";
    for (const char* part :
         {"itl", "plugins", "plugins-contrib", "manubulon", "windows-plugins", "nscp"})
        conf += std::string("include <") + part + ">\n";
    conf +=
        "template Service \"generic-service\" {\n"
        "  max_check_attempts = 5\n"
        "  check_interval = 1m\n"
        "  retry_interval = 30s\n"
        "}\n";
    for (const EngineHost& host : hosts)
        conf += "object Host \"" + host.name + "\" {\n  address = \"" + host.address +
                "\"\n  check_command = \"dummy\"\n  vars.ntp_server = true\n}\n";
    conf += "include \"check_ntp_server.conf\"\n";
    write_file(dir + "/etc/icinga2.conf", conf);
    give_to(*account, dir);
    if (std::string why = unreachable(*account, dir, {}); !why.empty())
        throw std::runtime_error(why);
    // Every path of its own is the folder's; and it runs as the user it
    // is, with no change of user.
    std::vector<std::string> defines = icinga2_paths(dir, *account);
    auto icinga2 = [&](const std::vector<std::string>& words) {
        std::vector<std::string> command{"/usr/sbin/icinga2"};
        command.insert(command.end(), words.begin(), words.end());
        command.insert(command.end(), defines.begin(), defines.end());
        return run_process(as_engine_user(*account, command));
    };
    // Icinga 2.14 (Debian 13) writes the objects that object list reads
    // only when asked to; 2.13 (Debian 12) always, and knows no such
    // option.
    std::vector<std::string> validate{"daemon", "-C", "-c", dir + "/etc/icinga2.conf"};
    if (icinga2({"daemon", "--help"}).out.find("--dump-objects") != std::string::npos)
        validate.emplace_back("--dump-objects");
    Icinga2Validation result;
    result.validate = icinga2(validate);
    result.services = icinga2({"object", "list", "--type", "Service"});
    return result;
}

Icinga2Engine::Icinga2Engine(const std::string& plugin, const std::string& objects) {
    // Said, never thrown: the engine runs on a namespace's thread.
    try {
        failure_ = start(plugin, objects);
    } catch (const std::exception& e) {
        failure_ = std::string("cannot start icinga2: ") + e.what();
    }
}

std::string Icinga2Engine::start(const std::string& plugin, const std::string& objects) {
    if (std::string why = icinga2_missing(); !why.empty())
        return why;
    Account account = *engine_account();
    const std::string& dir = dir_.path();
    open_to_others(dir);
    make_icinga2_folders(dir);
    for (const char* folder : {"/plugins", "/perfdata", "/tmp"})
        fs::create_directory(dir + folder);
    const std::string staged_plugin = staged(plugin, dir + "/plugins", "check_ntp_time");
    const std::string staged_as_itself = staged(plugin, dir + "/plugins", "check_ntp_server");
    // The template library as Debian's icinga2.conf includes it, the
    // checker, every check's state, text and performance data in the
    // PerfdataWriter's files, and the test's objects.
    std::string conf = "const PluginDir = \"" + dir +
                       "/plugins\"\n"
                       "include <itl>\n"
                       "include <plugins>\n"
                       "object CheckerComponent \"checker\" { }\n"
                       "object FileLogger \"log\" {\n"
                       "  severity = \"notice\"\n"
                       "  path = \"" +
                       dir +
                       "/log/icinga2.log\"\n"
                       "}\n"
                       "object PerfdataWriter \"perfdata\" {\n"
                       "  host_perfdata_path = \"" +
                       dir +
                       "/perfdata/host\"\n"
                       "  service_perfdata_path = \"" +
                       dir +
                       "/perfdata/service\"\n"
                       "  host_temp_path = \"" +
                       dir +
                       "/tmp/host\"\n"
                       "  service_temp_path = \"" +
                       dir +
                       "/tmp/service\"\n"
                       "  service_format_template = "
                       "\"$host.name$\\t$service.name$\\t$service.state_id$\\t$service.output$\\t$"
                       "service.perfdata$\"\n"
                       "  rotation_interval = 1s\n"
                       "}\n" +
                       objects;
    write_file(dir + "/etc/icinga2.conf", conf);
    give_to(account, dir);
    if (std::string why = unreachable(account, dir, {staged_plugin, staged_as_itself});
        !why.empty())
        return why;
    std::vector<std::string> command{"/usr/sbin/icinga2", "daemon", "-c",
                                     dir + "/etc/icinga2.conf"};
    for (const std::string& define : icinga2_paths(dir, account))
        command.push_back(define);
    std::vector<std::string> check = command;
    check.emplace_back("-C");
    ProcessResult checked = run_process(as_engine_user(account, check));
    if (checked.status != 0) {
        std::ostringstream why;
        why << "icinga2 daemon -C found the configuration wrong: " << checked;
        return why.str();
    }
    daemon_ = std::make_unique<Daemon>(as_engine_user(account, command));
    return "";
}

std::vector<Icinga2Check> Icinga2Engine::recorded() const {
    std::vector<std::string> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir_.path() + "/perfdata", ignored))
        if (entry.path().filename().string().starts_with("service."))
            files.push_back(entry.path().string());
    // Rotated files are named by the time of their rotation.
    std::sort(files.begin(), files.end());
    std::vector<Icinga2Check> checks;
    for (const std::string& file : files) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::size_t from = 0;
            for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos;
                 from = tab + 1)
                fields.push_back(line.substr(from, tab - from));
            fields.push_back(line.substr(from));
            if (fields.size() == 5)
                checks.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
        }
    }
    return checks;
}

std::optional<Icinga2Check> Icinga2Engine::wait_for_check(const std::string& host,
                                                          const std::string& service,
                                                          double seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        for (Icinga2Check& check : recorded())
            if (check.host == host && check.service == service)
                return std::move(check);
        if (daemon_ == nullptr || !daemon_->running())
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

std::string Icinga2Engine::checks() const {
    std::string all;
    for (const Icinga2Check& check : recorded())
        all += check.host + "!" + check.service + " state " + check.state + ": " + check.output +
               "|" + check.performance_data + "\n";
    if (all.empty())
        all = "(no check recorded in " + dir_.path() + "/perfdata)\n";
    if (daemon_ != nullptr && !daemon_->running())
        all += "(icinga2 has ended)\n";
    return all;
}

std::string Icinga2Engine::log() const {
    return tail_of(dir_.path() + "/log/icinga2.log", 20);
}
