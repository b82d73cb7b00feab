#include "memory_group.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fail.hpp"

namespace kestralo {
namespace fs = std::filesystem;
namespace {

// This process's memory group: its folder, and whether it is cgroup v2's.
struct OwnGroup {
  fs::path dir;
  bool unified;
};

std::vector<std::string> split(const std::string &text, char at) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, at);) parts.push_back(part);
  return parts;
}

// `path` (of /proc/self/cgroup) under the mount of its hierarchy whose root
// is `root`, at `mount_point`.
fs::path in_mount(const fs::path &mount_point, const std::string &root, const std::string &path) {
  if (root == "/") return mount_point / fs::path(path).relative_path();
  if (!path.starts_with(root)) return {};
  return mount_point / fs::path(path.substr(root.size())).relative_path();
}

// The memory controller's hierarchy: cgroup v1's where it is mounted (its
// own, as here), else v2's.
std::optional<OwnGroup> own_memory_group() {
  struct Mount {
    fs::path point;
    std::string root;
  };
  std::optional<Mount> v1;
  std::optional<Mount> v2;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto fields = split(line.substr(0, dash), ' ');
    const auto type = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || type.size() < 3) continue;
    const Mount mount{fields[4], fields[3]};
    if (type[0] == "cgroup" && !v1) {
      for (const auto &option : split(type[2], ','))
        if (option == "memory") v1 = mount;
    } else if (type[0] == "cgroup2" && !v2) {
      v2 = mount;
    }
  }
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (v1) {
      for (const auto &controller : split(controllers, ','))
        if (controller == "memory") return OwnGroup{in_mount(v1->point, v1->root, path), false};
    } else if (v2 && controllers.empty()) {
      return OwnGroup{in_mount(v2->point, v2->root, path), true};
    }
  }
  return std::nullopt;
}

bool write_file(const fs::path &file, const std::string &text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// The remover: once the console is gone (end of file on `console_alive`),
// removes the group as soon as the board's last process has left it; its
// end closes `removed`.
[[noreturn]] void remove_when_done(const fs::path &dir, int console_alive, int removed) {
  for (const int signal : {SIGHUP, SIGTERM}) std::signal(signal, SIG_IGN);
  const int null = ::open("/dev/null", O_RDWR);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  ::dup2(console_alive, 3);
  ::dup2(removed, 4);
  ::close_range(5, ~0U, 0);
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(3, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  // The board ends with the console: a few milliseconds, ten seconds at most.
  const timespec pause{0, 5'000'000};
  for (int tries = 0; tries < 2000; ++tries) {
    if (::rmdir(dir.c_str()) == 0 || errno != EBUSY) ::_exit(0);
    ::nanosleep(&pause, nullptr);
  }
  ::_exit(1);
}

}  // namespace

MemoryGroup::MemoryGroup(unsigned int memory_mib) {
  const auto own = own_memory_group();
  if (!own || own->dir.empty()) return;
  const fs::path dir = own->dir / ("kestralo-" + std::to_string(::getpid()));
  // Not the caller's to make: per-process bounds alone.
  if (::mkdir(dir.c_str(), 0755) != 0) return;
  const std::string bytes = std::to_string(std::uint64_t{memory_mib} << 20);
  // No swap: a board has none.
  const fs::path swap = dir / (own->unified ? "memory.swap.max" : "memory.memsw.limit_in_bytes");
  const bool limited =
      write_file(dir / (own->unified ? "memory.max" : "memory.limit_in_bytes"), bytes) &&
      (!fs::exists(swap) || write_file(swap, own->unified ? "0" : bytes));
  procs_ = limited ? ::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC) : -1;
  int alive[2] = {-1, -1};
  int removed[2] = {-1, -1};
  pid_t middle = -1;
  if (procs_ >= 0 && ::pipe2(alive, O_CLOEXEC) == 0 && ::pipe2(removed, O_CLOEXEC) == 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Not the console's child, which has the supervisor alone (pgrep -P).
    middle = ::fork();
    if (middle == 0) {
      const pid_t remover = ::fork();
      if (remover == 0) remove_when_done(dir, alive[0], removed[1]);
      ::_exit(remover < 0 ? 1 : 0);
    }
  }
  for (const int fd : {alive[0], removed[1]})
    if (fd >= 0) ::close(fd);
  int status = 1;
  if (middle < 0 || ::waitpid(middle, &status, 0) != middle || status != 0) {
    for (const int fd : {alive[1], removed[0], procs_})
      if (fd >= 0) ::close(fd);
    procs_ = -1;
    ::rmdir(dir.c_str());
    return;
  }
  console_alive_ = alive[1];
  removed_ = removed[0];
}

MemoryGroup::~MemoryGroup() {
  close_procs();
  if (removed_ < 0) return;
  ::close(console_alive_);
  // At the board's end, a moment.  A console that failed while its board
  // runs does not wait: the board ends with the console, and the group
  // with the board.
  pollfd done{removed_, POLLIN, 0};
  while (::poll(&done, 1, 2000) < 0 && errno == EINTR) {
  }
  ::close(removed_);
}

void MemoryGroup::close_procs() {
  if (procs_ >= 0) ::close(procs_);
  procs_ = -1;
}

}  // namespace kestralo
