#include "namespaces.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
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

extern char **environ;

namespace kestralo {
namespace {

// The board's unprivileged user, and the board's name.
constexpr unsigned int nobody = 65534;
constexpr const char *board_name = "kestralo";

// Everything of the console's own: its users, its mounts, its name, its
// network (an empty one: nothing brings its loopback up) and its IPC
// objects; the board makes its processes' namespace itself.  Whatever the
// board's root does stays in them, even when the console runs as root.
constexpr int namespace_flags =
    CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWIPC;

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

[[noreturn]] void fail_without_namespaces() {
  fail(
      "user namespaces are off, and the console needs one (turn them on: sudo sysctl "
      "kernel.unprivileged_userns_clone=1 user.max_user_namespaces=15000)");
}

void say(const std::string &line) { std::fprintf(stderr, "kestralo: %s\n", line.c_str()); }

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

// The maps of the ids in the namespace: the board's root is the user, and
// its nobody the machine's nobody (for root) or the first id of the user's
// subordinate range.
struct IdMaps {
  std::string uid;
  std::string gid;
};

// A helper, forked before the namespace is made, maps the ids from outside
// it: root writes the maps itself, a user has newuidmap and newgidmap write
// them.  Returns whether they are mapped.  Not having the namespace is
// fail_without_namespaces, unless `made` is given (root can do without): it
// is then set to whether the namespace was made.
bool map_from_outside(const std::function<bool(pid_t)> &map, bool *made_it = nullptr) {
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
  if (made_it != nullptr)
    *made_it = made == 0;
  else if (made != 0)
    fail_without_namespaces();
  return mapped;
}

}  // namespace

Namespaces enter_namespaces() {
  Namespaces namespaces;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    namespaces.kernel_files = false;
    if (::access("/dev/fuse", F_OK) != 0)
      say("there is no /dev/fuse, so the console has no /proc/brezlo or /sys/module; load the "
          "fuse module (sudo modprobe fuse), or give a container the device");
    else
      say("/dev/fuse is not open to you, so the console has no /proc/brezlo or /sys/module; "
          "open it: sudo chmod 0666 /dev/fuse");
  }
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (uid == 0) {
    bool made = false;
    const bool mapped = map_from_outside(
        [](pid_t pid) {
          const std::string dir = "/proc/" + std::to_string(pid);
          const std::string ids =
              "0 0 1\n" + std::to_string(nobody) + " " + std::to_string(nobody) + " 1\n";
          return write_file(dir + "/uid_map", ids) && write_file(dir + "/gid_map", ids);
        },
        &made);
    if (made && !mapped) fail("cannot map root and nobody in the console's user namespace");
    // Root can do without a user namespace, but then the board's root is
    // this machine's.
    if (!made) {
      say("user namespaces are not to be had here, so the board's root is this machine's root "
          "(turn them on: sudo sysctl user.max_user_namespaces=15000)");
      if (::unshare(namespace_flags & ~CLONE_NEWUSER) != 0) fail("cannot have namespaces");
    }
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
  return namespaces;
}

}  // namespace kestralo
