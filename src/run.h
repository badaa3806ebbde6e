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

// args is argv. out and err are standard output and standard error.
int run(std::span<char* const> args, std::FILE* out, std::FILE* err);
