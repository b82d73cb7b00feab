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
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace kestralo {
namespace {

// The board's unprivileged user.
constexpr unsigned int nobody = 65534;

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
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

// As a user who is not root: a user namespace in which the user is root, and
// a subordinate id is nobody when there is one.
void enter_user_namespace() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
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
  const bool with_nobody = sub_uid && sub_gid && tools;

  // newuidmap maps the ids from outside the namespace: a helper, forked
  // before it is made, waits for it.
  int ready[2] = {-1, -1};
  pid_t helper = -1;
  const pid_t self = ::getpid();
  if (with_nobody) {
    if (::pipe2(ready, O_CLOEXEC) != 0) fail("pipe");
    helper = ::fork();
    if (helper < 0) fail("fork");
    if (helper == 0) {
      ::close(ready[1]);
      char byte = 0;
      if (::read(ready[0], &byte, 1) != 1) ::_exit(1);
      const std::string pid = std::to_string(self);
      const bool mapped = run({"newuidmap", pid, "0", std::to_string(uid), "1",
                               std::to_string(nobody), std::to_string(*sub_uid), "1"}) &&
                          run({"newgidmap", pid, "0", std::to_string(gid), "1",
                               std::to_string(nobody), std::to_string(*sub_gid), "1"});
      ::_exit(mapped ? 0 : 1);
    }
    ::close(ready[0]);
  }
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    const int error = errno;
    if (helper > 0) {
      ::close(ready[1]);
      ::waitpid(helper, nullptr, 0);
    }
    errno = error;
    fail(
        "user namespaces are off, and the console needs one when not run as root (turn them "
        "on: sudo sysctl kernel.unprivileged_userns_clone=1 user.max_user_namespaces=15000)");
  }
  bool mapped = false;
  if (helper > 0) {
    const char byte = 1;
    const bool told = ::write(ready[1], &byte, 1) == 1;
    ::close(ready[1]);
    int status = 0;
    mapped = ::waitpid(helper, &status, 0) == helper && told && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
    if (!mapped) say("newuidmap or newgidmap failed, so su nobody cannot work");
  }
  // Without a range, the user alone is mapped, as root.
  if (!mapped && (!write_file("/proc/self/setgroups", "deny") ||
                  !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                  !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")))
    fail("cannot map the user in its namespace");
}

}  // namespace

Namespaces enter_namespaces() {
  Namespaces namespaces;
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) fail("cannot have a mount namespace");
  } else {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      namespaces.kernel_files = false;
      say("/dev/fuse is not open to you, so the console has no /proc/brezlo or /sys/module; "
          "open it: sudo chmod 0666 /dev/fuse");
    }
    enter_user_namespace();
  }
  // Nothing mounted here reaches the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("cannot make the mounts private");
  return namespaces;
}

}  // namespace kestralo
