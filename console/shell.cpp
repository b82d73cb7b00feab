#include "shell.hpp"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fail.hpp"
#include "fd_passing.hpp"
#include "kernel_calls.hpp"
#include "refused_calls.hpp"

namespace kestralo {
namespace {

// A board's limits, on each of its users: processes (the board's root is
// no exception: it is not this machine's), the memory of a process, and
// its open files, as 2.6.18's defaults.
constexpr struct {
  int resource;
  rlim_t limit;
} board_limits[] = {
    {RLIMIT_NPROC, 1024},
    {RLIMIT_AS, rlim_t{128} << 20},
    {RLIMIT_NOFILE, 1024},
};

void unblock_all_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void pivot_into(const char *dir) {
  if (::chdir(dir) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
      ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0)
    fail("cannot enter the board's root file system");
}

[[noreturn]] void become_shell(int socket, std::vector<std::string> args, bool interactive,
                               int memory_group) {
  for (const int signal : stopping_signals) std::signal(signal, SIG_DFL);
  std::signal(SIGCHLD, SIG_DFL);
  unblock_all_signals();
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail("cannot have the board's mounts");
  pivot_into(board_dir);
  if (::setsid() < 0) fail("setsid");
  if (interactive && ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) fail("cannot take the terminal");
  refuse_calls(!interactive);
  const int listener = install_kernel_call_filter();
  if (listener < 0) {
    errno = -listener;
    fail("cannot filter system calls");
  }
  if (!send_fd(socket, listener)) fail("cannot hand the supervisor the call filter");
  // The board's programs, all of them, within the board's memory.
  if (memory_group >= 0 && ::write(memory_group, "0", 1) != 1)
    fail("cannot enter the board's memory group");
  ::close_range(3, ~0U, 0);

  std::vector<std::string> environment = {"PATH=/sbin:/usr/sbin:/bin:/usr/bin", "HOME=/root"};
  if (interactive) {
    const char *term = std::getenv("TERM");
    environment.push_back(std::string("TERM=") + (term != nullptr ? term : "vt100"));
    environment.emplace_back("PS1=\\h:\\w\\$ ");
  }
  args.insert(args.begin(), "sh");
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (auto &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  envp.reserve(environment.size() + 1);
  for (auto &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Last: a sanitizer's runtime in this process reserves more memory than a
  // board's process has.
  for (const auto &[resource, limit] : board_limits) {
    rlimit now{};
    if (::getrlimit(resource, &now) != 0) fail("getrlimit");
    const rlim_t kept = std::min(limit, now.rlim_max);
    now = {kept, kept};
    if (::setrlimit(resource, &now) != 0) fail("cannot set the board's limits");
  }
  ::execve("/bin/sh", argv.data(), envp.data());
  say(std::string("/bin/sh: ") + std::strerror(errno));
  ::_exit(127);
}

}  // namespace kestralo
