// The board's processes in the console's /proc, as 2.6.18 shows them: a
// directory for each (the supervisor's procfs of the board's process
// namespace lists them), owned by the process's user, with its stat (the
// 42 fields of 2.6.18's, from the real one: pid, comm, state, ..., vsize,
// rss, ...) and an empty cmdline: reading a process's arguments would read
// its memory, which the file system's threads never touch
// (caller_memory.hpp), so busybox's ps and top show the name, in brackets.
// The board's first process is the console's supervisor: it is "init".
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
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

}  // namespace kestralo
