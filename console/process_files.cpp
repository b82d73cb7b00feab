#include "process_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "shell.hpp"

namespace kestralo {
namespace {

// Where the supervisor has the procfs of the board's processes.
const std::string procfs = "/proc/";

// The fields of 2.6.18's /proc/PID/stat, the first of today's.
constexpr int stat_fields = 42;
// The size of the emulated board's init, in bytes and pages.
constexpr int vsize_field = 23;
constexpr int rss_field = 24;
constexpr const char *init_vsize = "1179648";
constexpr const char *init_rss = "76";

const std::vector<std::string> names = {"cmdline", "stat"};

std::optional<int> pid_of(std::string_view name) {
  int pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// "PID (COMM) STATE ..." with 2.6.18's fields only, the first process's
// name "init".
std::optional<std::string> stat_of(int pid) {
  std::ifstream in(procfs + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name is in parentheses and may hold anything, parentheses too.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const std::string name = pid == 1 ? "init" : line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string out = std::to_string(pid) + " (" + name + ")";
  std::string field;
  for (int i = 3; i <= stat_fields && rest >> field; ++i) {
    // The supervisor's size is none of the board's: its init's.
    if (pid == 1 && i == vsize_field) field = init_vsize;
    if (pid == 1 && i == rss_field) field = init_rss;
    out += " " + field;
  }
  return out + "\n";
}

constexpr std::string_view self_directory = "/self";
constexpr std::string_view self_exe = "/self/exe";
constexpr std::string_view self_fds = "/self/fd";
constexpr std::string_view busybox = "/bin/busybox";

std::string fds_of(pid_t caller) { return procfs + std::to_string(caller) + "/fd"; }

// The descriptor that a path under /self/fd/ names, or nullopt.
std::optional<std::string> self_fd(std::string_view path) {
  if (!path.starts_with(self_fds) || path.size() <= self_fds.size() + 1 ||
      path[self_fds.size()] != '/')
    return std::nullopt;
  const std::string_view name = path.substr(self_fds.size() + 1);
  if (!pid_of(name) && name != "0") return std::nullopt;
  return std::string(name);
}

}  // namespace

bool is_self_path(std::string_view path) {
  return path == self_directory || path.starts_with(std::string(self_directory) + "/");
}

int self_attributes(pid_t caller, std::string_view path, struct stat *st) {
  std::memset(st, 0, sizeof *st);
  st->st_nlink = 1;
  if (path == self_directory || path == self_fds) {
    st->st_mode = S_IFDIR | (path == self_fds ? 0500 : 0555);
    st->st_nlink = 2;
    return 0;
  }
  if (path == self_exe) {
    st->st_mode = S_IFLNK | 0777;
    st->st_size = static_cast<off_t>(busybox.size());
    return 0;
  }
  const auto fd = self_fd(path);
  struct stat link {};
  if (!fd || ::lstat((fds_of(caller) + "/" + *fd).c_str(), &link) != 0) return -ENOENT;
  st->st_mode = S_IFLNK | 0700;
  st->st_size = 64;
  return 0;
}

int self_link(pid_t caller, std::string_view path, std::string *target) {
  if (path == self_exe) {
    *target = busybox;
    return 0;
  }
  const auto fd = self_fd(path);
  if (!fd) return -EINVAL;
  char name[4096];
  const ssize_t n = ::readlink((fds_of(caller) + "/" + *fd).c_str(), name, sizeof name);
  if (n < 0) return -ENOENT;
  target->assign(name, static_cast<std::size_t>(n));
  // A file of this machine's that the caller handed the board (a scripted
  // run's output) is no name of the board's: it has none there.
  struct stat there {};
  if (target->starts_with('/') && ::lstat((std::string(board_dir) + *target).c_str(), &there) != 0)
    return -ENOENT;
  return 0;
}

std::optional<std::vector<std::pair<std::string, mode_t>>> self_listing(pid_t caller,
                                                                        std::string_view path) {
  std::vector<std::pair<std::string, mode_t>> entries;
  if (path == self_directory) {
    entries.emplace_back("exe", S_IFLNK | 0777);
    entries.emplace_back("fd", S_IFDIR | 0500);
    return entries;
  }
  if (path != self_fds) return std::nullopt;
  DIR *dir = ::opendir(fds_of(caller).c_str());
  if (dir == nullptr) return std::nullopt;
  while (const dirent *entry = ::readdir(dir))
    if (entry->d_name[0] != '.') entries.emplace_back(entry->d_name, S_IFLNK | 0700);
  ::closedir(dir);
  return entries;
}

std::optional<ProcessPath> process_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  const auto slash = path.find('/');
  const auto pid = pid_of(path.substr(0, slash));
  if (!pid) return std::nullopt;
  if (slash == std::string_view::npos) return ProcessPath{*pid, ""};
  return ProcessPath{*pid, std::string(path.substr(slash + 1))};
}

std::vector<int> board_pids() {
  std::vector<int> pids;
  DIR *dir = ::opendir(procfs.c_str());
  if (dir == nullptr) return pids;
  while (const dirent *entry = ::readdir(dir))
    if (const auto pid = pid_of(entry->d_name)) pids.push_back(*pid);
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

const std::vector<std::string> &process_file_names() { return names; }

int process_attributes(const ProcessPath &path, struct stat *st) {
  struct stat real {};
  if (::stat((procfs + std::to_string(path.pid)).c_str(), &real) != 0) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  st->st_uid = real.st_uid;
  st->st_gid = real.st_gid;
  st->st_atim = st->st_mtim = st->st_ctim = real.st_mtim;
  if (path.file.empty()) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (std::find(names.begin(), names.end(), path.file) == names.end()) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  return 0;
}

std::optional<std::string> process_file(const ProcessPath &path) {
  if (path.file == "stat") return stat_of(path.pid);
  if (path.file == "cmdline") {
    struct stat st {};
    if (process_attributes(path, &st) != 0) return std::nullopt;
    return std::string();
  }
  return std::nullopt;
}

}  // namespace kestralo
