// The board's processes in the console's /proc, as 2.6.18 shows them: a
// directory for each (the supervisor's procfs of the board's process
// namespace lists them), owned by the process's user, with its stat (the
// 42 fields of 2.6.18's, from the real one: pid, comm, state, ..., vsize,
// rss, ...) and an empty cmdline: reading a process's arguments would read
// its memory, which the file system's threads never touch
// (caller_memory.hpp), so busybox's ps and top show the name, in brackets.
// The board's first process is the console's supervisor: it is "init".
//
// /proc/self is the caller's (the thread that the FUSE request names):
// exe, busybox, which the board's busybox executes to run its applets (every
// program on the board is busybox), and fd/N, links to what its descriptors
// are (ttyname reads them), from the supervisor's procfs: a process's links,
// never its memory; a link to a file that is not in the board's root (a
// scripted run's output, this machine's) reads as none.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestralo {

// A path of the console's /proc that is a process's: its pid, and the file
// in its directory ("" for the directory).
struct ProcessPath {
  int pid;
  std::string file;
};
std::optional<ProcessPath> process_path(std::string_view path);

// The pids of the board's processes.
std::vector<int> board_pids();
// The files in a process's directory.
const std::vector<std::string> &process_file_names();
// A process's directory or file; -ENOENT when there is none.
int process_attributes(const ProcessPath &path, struct stat *st);
// A process file's contents; nullopt when there is none (the process has
// gone).
std::optional<std::string> process_file(const ProcessPath &path);

// Whether a path of the console's /proc is /self or under it.
bool is_self_path(std::string_view path);
// For the caller `caller`: a /self path's attributes, or -ENOENT; its link's
// target, or -EINVAL (no link) or -ENOENT; a directory's entries (names and
// modes), nullopt when it is none.
int self_attributes(pid_t caller, std::string_view path, struct stat *st);
int self_link(pid_t caller, std::string_view path, std::string *target);
std::optional<std::vector<std::pair<std::string, mode_t>>> self_listing(pid_t caller,
                                                                        std::string_view path);

}  // namespace kestralo
