// The board's shell: the console's third process, busybox sh in the board's
// root alone.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace kestralo {

// The signals that stop or end a program at a terminal: the console ignores
// them, the shell has them back.
constexpr int stopping_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};

// Where the supervisor, behind its pivot_root, has the board's root.
constexpr const char *board_dir = "/board";

// Takes `dir` as the root, in the mount namespace at hand: the old root is
// gone from it.
void pivot_into(const char *dir);

// In the board's shell: takes the board's root alone as its root, starts a
// session of its own (on the board's terminal, when interactive), installs
// the system call filter, hands its descriptor to the supervisor over
// `socket`, enters the board's memory group (`memory_group`, its
// cgroup.procs, or -1), and becomes busybox sh with descriptors 0, 1 and 2
// only.  Does not return, but throws where it cannot.
[[noreturn]] void become_shell(int socket, std::vector<std::string> args, bool interactive,
                               int memory_group);

}  // namespace kestralo
