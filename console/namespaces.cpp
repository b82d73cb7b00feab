#include "namespaces.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fail.hpp"

extern char **environ;

namespace kestralo {
namespace {

// The board's unprivileged user, and the board's name.
constexpr unsigned int nobody = 65534;
constexpr const char *board_name = "kestralo";

// Where root's board has its ids on this machine: each board id plus this
// base, a block that nothing else takes (console/board-root says why that
// one, and owns root's board roots with it).  Root's boards share it: each
// is in namespaces of its own, with limits of its own, and owns nothing
// outside them.
constexpr unsigned long root_board_base = KESTRALO_ROOT_BOARD_IDS;

// Whether the console's caller is this machine's root: its ids are then
// mapped to nothing in the namespace until become_board_root().
bool caller_is_root = false;

// Everything of the console's own: its users, its mounts, its name, its
// network (an empty one: nothing brings its loopback up) and its IPC
// objects; the board makes its processes' namespace itself.  Whatever the
// board's root does stays in them, even when the console runs as root.
constexpr int namespace_flags =
    CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWIPC;

[[noreturn]] void fail_without_namespaces() {
  fail(
      "user namespaces are off, and the console needs one (turn them on: sudo sysctl "
      "kernel.unprivileged_userns_clone=1 user.max_user_namespaces=15000)");
}

// The first id of the user's subordinate range in /etc/subuid or
// /etc/subgid ("NAME:START:COUNT" or "ID:START:COUNT").
std::optional<unsigned long> subordinate_start(const char *file, const std::string &name,
                                               unsigned int id) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string owner = line.substr(0, first);
    if (owner != name && owner != std::to_string(id)) continue;
    try {
      const unsigned long start = std::stoul(line.substr(first + 1, second - first - 1));
      if (std::stoul(line.substr(second + 1)) >= 1) return start;
    } catch (const std::exception &) {
      continue;
    }
  }
  return std::nullopt;
}

bool run(std::vector<std::string> args) {
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (auto &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_file(const std::string &path, const std::string &text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool have(const char *program) {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const std::string file = dirs.substr(start, end - start) + "/" + program;
    if (::access(file.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A helper, forked before the namespace is made, maps the ids from outside
// it: root writes the maps itself, a user has newuidmap and newgidmap write
// them.  Returns whether they are mapped; not having the namespace is
// fail_without_namespaces.
bool map_from_outside(const std::function<bool(pid_t)> &map) {
  int ready[2] = {-1, -1};
  if (::pipe2(ready, O_CLOEXEC) != 0) fail("pipe");
  const pid_t self = ::getpid();
  const pid_t helper = ::fork();
  if (helper < 0) fail("fork");
  if (helper == 0) {
    ::close(ready[1]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) ::_exit(1);
    ::_exit(map(self) ? 0 : 1);
  }
  ::close(ready[0]);
  const int made = ::unshare(namespace_flags);
  const int error = errno;
  const char byte = 1;
  const bool told = made == 0 && ::write(ready[1], &byte, 1) == 1;
  ::close(ready[1]);
  int status = 0;
  const bool mapped = ::waitpid(helper, &status, 0) == helper && told && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0;
  errno = error;
  if (made != 0) fail_without_namespaces();
  return mapped;
}

}  // namespace

void enter_namespaces() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  caller_is_root = uid == 0;
  if (uid == 0) {
    // Never this machine's root: the kernel checks many of its settings
    // (/proc/sys) and exemptions (the process limit) against uid 0, not a
    // capability of a namespace.
    const bool mapped = map_from_outside([](pid_t pid) {
      const std::string dir = "/proc/" + std::to_string(pid);
      const std::string ids = "0 " + std::to_string(root_board_base) + " 1\n" +
                              std::to_string(nobody) + " " +
                              std::to_string(root_board_base + nobody) + " 1\n";
      return write_file(dir + "/uid_map", ids) && write_file(dir + "/gid_map", ids);
    });
    if (!mapped) fail("cannot map root and nobody in the console's user namespace");
  } else {
    const struct passwd *entry = ::getpwuid(uid);
    const std::string name = entry != nullptr ? entry->pw_name : std::to_string(uid);
    const auto sub_uid = subordinate_start("/etc/subuid", name, uid);
    const auto sub_gid = subordinate_start("/etc/subgid", name, uid);
    const bool tools = have("newuidmap") && have("newgidmap");
    if (!sub_uid || !sub_gid) {
      say("no subordinate user and group ids for " + name +
          " (/etc/subuid, /etc/subgid), so su nobody cannot work; grant a range: sudo usermod "
          "--add-subuids 100000-165535 --add-subgids 100000-165535 " +
          name);
    } else if (!tools) {
      say("newuidmap and newgidmap are missing, so su nobody cannot work; install them: sudo "
          "apt-get install uidmap");
    }
    bool mapped = false;
    if (sub_uid && sub_gid && tools) {
      mapped = map_from_outside([&](pid_t pid) {
        const std::string target = std::to_string(pid);
        return run({"newuidmap", target, "0", std::to_string(uid), "1", std::to_string(nobody),
                    std::to_string(*sub_uid), "1"}) &&
               run({"newgidmap", target, "0", std::to_string(gid), "1", std::to_string(nobody),
                    std::to_string(*sub_gid), "1"});
      });
      if (!mapped) say("newuidmap or newgidmap failed, so su nobody cannot work");
    } else if (::unshare(namespace_flags) != 0) {
      fail_without_namespaces();
    }
    // Without a range, the user alone is mapped, as root.
    if (!mapped && (!write_file("/proc/self/setgroups", "deny") ||
                    !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                    !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
      fail("cannot map the user in its namespace");
  }
  // Nothing mounted here reaches the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("cannot make the mounts private");
  if (::sethostname(board_name, std::strlen(board_name)) != 0) fail("cannot name the board");
}

void become_board_root() {
  // Root's ids are mapped to nothing in the namespace: this process takes
  // the board's root's, and drops root's groups.
  if (caller_is_root &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0))
    fail("cannot take the board's root's ids");
  // A session keyring of the board's, in place of the caller's, owned by
  // the board's root: the board reads none of the caller's keys, and its
  // own go with the board's last process.
  // A kernel without keys (ENOSYS) has none of the caller's either.
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS)
    fail("cannot have a session keyring");
}

}  // namespace kestralo
