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

}  // namespace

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
