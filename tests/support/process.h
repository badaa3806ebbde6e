// Runs a program as a child process with its output captured, as a user's
// shell would, with extra environment variables and a time limit. Every
// child the support starts, a Daemon's too, starts here and dies with the
// thread that started it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error
    double seconds = 0;
    // Of those seconds, the time that the machine kept the program, and
    // this thread while it ran it, waiting for a processor, as the kernel
    // accounts it (/proc/PID/schedstat): what load adds to a run. The rest,
    // seconds - kept_waiting, is the program's own doing, its running and
    // its sleeping (its time limit, a datagram, a resolver), however loaded
    // the machine. 0 where the kernel keeps no such account.
    double kept_waiting = 0;
    // When each piece of standard output arrived, in seconds from the
    // start: a write that is flushed at once arrives before the end.
    std::vector<std::pair<double, std::string>> out_pieces;
};

// What a run did, for a failure message: its status, its standard output
// and its standard error, with each control character but the line feed
// and the tab shown as \xNN. Every end-to-end test traces each run it
// makes with it (SCOPED_TRACE(result)), so that any assertion that fails
// shows all three.
std::ostream& operator<<(std::ostream& out, const ProcessResult& result);

// Starts argv (its first word looked up in PATH) as a child of this
// thread, with env's NAME=VALUE pairs before our own environment and its
// standard input, output and error on in, out and err (-1: ours). It is
// killed when the thread that started it ends, however that ends
// (PR_SET_PDEATHSIG), so that a test killed at its time limit leaves
// nothing running. With own_group, it leads a process group of its own,
// so that a stop of it is never the stop of an orphaned group, which the
// kernel hangs up (SIGHUP) when another member exits; it reads no terminal
// (a pseudo-terminal's runs give it the slave as its output, not as its
// controlling terminal), and every signal the tests send goes to its
// process id. A daemon stays in ours, so that a terminal's Ctrl-C, to the
// foreground group, reaches the demo's servers too. Its process id, or -1.
pid_t start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
                  int out, int err, bool own_group = true);

// started, when given, is told the child's process id as soon as it runs.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {"TZ=UTC"}, double time_limit = 60,
                          const std::function<void(pid_t)>& started = {});

// The built ntpcheck with these arguments, under TZ=UTC.
ProcessResult ntpcheck(const std::vector<std::string>& args);

// Runs body on a thread of its own inside a network namespace of its own,
// where only a loopback interface exists (brought up first, with the
// addresses given added to it: "192.0.2.10" alone, "10.0.0.1/24" with its
// network and the network's broadcast address, an IPv6 "fd00::1" alone;
// ::1 is there as a loopback's own): nothing sent there leaves
// the machine, and
// servers that body starts, and the processes it runs, are there too, on
// any port they like. Returns empty why_not and body's result, or why the
// namespace cannot be made here.
template <typename T>
struct Isolated {
    std::optional<T> result;
    std::string why_not;

    explicit operator bool() const { return result.has_value(); }
    T& operator*() { return *result; }
    T* operator->() { return &*result; }
};
// The namespace for body, on a thread of its own: empty, or why not.
std::string run_isolated(const std::function<void()>& body,
                         const std::vector<std::string>& addresses);
template <typename Body>
auto in_isolated_network(Body body, const std::vector<std::string>& addresses = {}) {
    Isolated<std::invoke_result_t<Body&>> isolated;
    isolated.why_not = run_isolated([&] { isolated.result.emplace(body()); }, addresses);
    return isolated;
}

// Gives the calling thread (one that in_isolated_network runs, whose
// namespaces are its own) a mount namespace of its own, in which file is
// bind-mounted over target: the processes it starts then read file there,
// with no process between them and the test, while the rest of the
// machine keeps its own. Empty, or why not.
std::string bind_in_own_mounts(const std::string& file, const std::string& target);

// ntpcheck(args) inside such a namespace.
Isolated<ProcessResult> ntpcheck_isolated(const std::vector<std::string>& args);

// The built ntpcheck with its standard output on a pseudo-terminal in raw
// mode (no line-feed translation), as when a user runs it at a terminal.
ProcessResult ntpcheck_on_terminal(const std::vector<std::string>& args, double time_limit = 60);
// Any program so, under TZ=UTC.
ProcessResult run_on_terminal(const std::vector<std::string>& argv, double time_limit = 60);

// The path of the built executable (in a cross build, the stand-in that
// runs it under the emulator).
const char* ntpcheck_path();

// The command that runs this test program again: its own path, behind the
// emulator's words in a cross build.
std::vector<std::string> this_test_program();
