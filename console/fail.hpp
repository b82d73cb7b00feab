// The console's one way to fail and to speak: every line it prints starts
// with "kestralo: "; what cannot go on throws, and the process that it
// happens in (the console, the supervisor or the shell before its exec)
// prints the line and exits with 125, as sh does when it cannot run a
// command.
#pragma once

#include <exception>
#include <string>

namespace kestralo {

// The status of a console that could not run the board.
constexpr int cannot_run = 125;

// The status that sh exits with for a child's wait status: its exit
// status, or 128 plus the signal that ended it.
int exit_status(int wait_status);

// Prints "kestralo: LINE" on standard error.
void say(const std::string &line);

// Throws a std::system_error: `what`, and errno's message.
[[noreturn]] void fail(const std::string &what);

// Says what `error` says; returns cannot_run.
int report(const std::exception &error);

}  // namespace kestralo
