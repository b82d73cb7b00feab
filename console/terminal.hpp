// The console's side of the board's terminal: a scripted run passes Ctrl-C
// and Ctrl-\ on; an interactive one relays the caller's terminal to the
// board's own.
#pragma once

#include <sys/types.h>

#include <initializer_list>

namespace kestralo {

// A signal descriptor for these signals, now blocked.
int signal_fd(std::initializer_list<int> signals);

// A scripted run: the board has the caller's descriptors; Ctrl-C reaches
// the shell's group (through the supervisor, over `control`), as when it
// ran in the caller's; Ctrl-\ (quit), the escape, ends the board.  Returns
// the supervisor's status, or 128 plus SIGQUIT for the escape.
int wait_for(pid_t supervisor, int control);

// An interactive run: the caller's terminal, in raw mode, relayed to the
// board's own (`master`), whose line discipline does the editing keys,
// Ctrl-C and job control for the board; a change of window size is passed
// on.  The escape key ends the board.  Returns the supervisor's status, or
// `escaped`.
int relay(pid_t supervisor, int master);

// Ctrl-], as telnet's and the emulated board's: a key that the board's
// programs never see; the status is the emulated board's for it too.
constexpr char escape_key = 0x1d;
constexpr int escaped = 130;

}  // namespace kestralo
