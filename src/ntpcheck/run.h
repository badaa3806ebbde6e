// The run: parse the command line, query the host (and, in a chain walk,
// each server that the replies name), and print the chosen report.
//
// Exit status: 0 after a report, the timeout line or the help; 2 after a
// usage error; 1 after any other failure, which is reported as one line
// "PROGRAM: what failed" on err. What err is given quotes what the user
// typed as a terminal is shown a server's text (printable): no control
// character reaches it, and every message stays one line.
#pragma once

#include <cstdio>
#include <span>

#include "core/exchange.h"
#include "ntpcheck/cmdline.h"
#include "ntpcheck/reports.h"

// args is argv. out and err are standard output and standard error;
// exchange is check() on the system's machine in a run, a scripted one in
// a test.
int run(std::span<char* const> args, std::FILE* out, std::FILE* err, const Exchange& exchange);

// The walk (walk_from, core/walk.h) for options, its reports to out: the
// host alone, or in a chain walk each server that a reply names, until a
// report, the timeout line or a line that ends the walk (exit status 0).
// What each reply means and where the walk goes next is the core's; ntpcheck
// holds only what it prints at each step and the report's precedence (-v
// over -r over the summary). A failure that ends no walk is thrown on,
// after the lines printed before it: the options' own fault (options_fault)
// among them, after the chain's header.
int walk(const Options& options, Output& out, const Exchange& exchange);
