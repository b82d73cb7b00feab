#include "supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "fail.hpp"
#include "fd_passing.hpp"
#include "hostkernel/kernel.hpp"
#include "kernel_calls.hpp"
#include "kernel_files.hpp"
#include "privileges.hpp"
#include "root_fs.hpp"
#include "shell.hpp"
#include "tasks.hpp"

namespace kestralo {
namespace fs = std::filesystem;
namespace {

// The supervisor's loop: serves the kernel's files and calls until the
// shell exits, and reaps whatever else of the board ends meanwhile.
// Returns the shell's status.
int supervise(hostkernel::Kernel &kernel, Tasks &tasks, std::optional<KernelFiles> &proc,
              std::optional<KernelFiles> &sys, std::optional<KernelCalls> &calls, pid_t shell,
              int socket, int control, int children) {
  const int listener = receive_fd(socket);
  ::close(socket);
  // The kernel's files as the board mounts them.
  std::vector<KernelFiles *> mounts;
  for (auto *files : {proc ? &*proc : nullptr, sys ? &*sys : nullptr}) {
    if (files == nullptr) continue;
    files->set_mount_id(mount_id_of(shell, files->directory()));
    mounts.push_back(files);
  }
  if (listener >= 0) calls.emplace(kernel, tasks, listener, mounts);
  // The calls stay (they hold the images of the loaded modules) when no
  // program is left to make one.
  bool calling = calls.has_value();

  for (;;) {
    pollfd fds[] = {{proc ? proc->fd() : -1, POLLIN, 0},
                    {sys ? sys->fd() : -1, POLLIN, 0},
                    {calling ? calls->fd() : -1, POLLIN, 0},
                    {children, POLLIN, 0},
                    {control, POLLIN, 0}};
    if (::poll(fds, std::size(fds), -1) < 0) continue;
    // The files first: a close that a program made before its call must
    // have reached the module before the call is answered (rmmod), and a
    // last close ends the wait of an unload.
    if (proc) proc->serve_pending();
    if (sys) sys->serve_pending();
    if (calls) calls->finish_unloads();
    if ((fds[2].revents & POLLIN) != 0) {
      if (!calls->answer()) calling = false;
    } else if ((fds[2].revents & (POLLHUP | POLLERR)) != 0) {
      calling = false;
    }
    if ((fds[4].revents & POLLIN) != 0) {
      // Ctrl-C or Ctrl-\ at the caller's terminal, for the shell's group.
      unsigned char signal = 0;
      if (::read(control, &signal, 1) == 1) ::kill(-shell, signal);
    } else if ((fds[4].revents & (POLLHUP | POLLERR)) != 0) {
      return 128 + SIGKILL;  // the console is gone
    }
    if ((fds[3].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      while (::read(children, &info, sizeof info) > 0) {
      }
      for (;;) {
        int status = 0;
        const pid_t child = ::waitpid(-1, &status, WNOHANG);
        if (child <= 0) break;
        if (child == shell) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
  }
}

}  // namespace

int supervisor(const Options &options, const std::vector<std::string> &applets,
               const Namespaces &namespaces, const fs::path &dir, int control,
               std::optional<int> terminal) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) die("prctl");
  pollfd console{control, POLLIN, 0};
  if (::poll(&console, 1, 0) != 0) return 125;  // the console ended before us
  if (::setsid() < 0) die("setsid");
  if (terminal) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(*terminal, fd);
    ::close(*terminal);
  }
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0 ||
      ::mkdir((dir / "proc").c_str(), 0555) != 0)
    die("cannot make the supervisor's root");
  // The kernel lets a user namespace mount a procfs only where this
  // machine's /proc is wholly visible (a container may mask parts of it).
  if (::mount("proc", (dir / "proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0)
    die("cannot mount a procfs of the board's processes (is part of /proc masked here?)");

  // The supervisor's own /dev: the FUSE device that serves the kernel's files.
  if (namespaces.kernel_files &&
      (::mkdir((dir / "dev").c_str(), 0755) != 0 ||
       ::close(::open((dir / "dev/fuse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) != 0 ||
       ::mount("/dev/fuse", (dir / "dev/fuse").c_str(), nullptr, MS_BIND, nullptr) != 0))
    die("cannot have /dev/fuse");
  RootFileSystem root(dir / "board", options.module, applets);
  if (options.script && fs::is_regular_file(*options.script))
    root.add_file(*options.script, *options.script);

  // Behind the pivot, the directory is no mount point any more, and the old
  // root still shows it: it goes now, so that nothing of the run stays in
  // the temporary directory whatever ends the run.
  const fs::path old_root = "/old-root";
  if (::mkdir((dir / old_root.relative_path()).c_str(), 0700) != 0 || ::chdir(dir.c_str()) != 0 ||
      ::syscall(SYS_pivot_root, ".", old_root.relative_path().c_str()) != 0 || ::chdir("/") != 0)
    die("cannot enter the supervisor's root");
  ::rmdir((old_root / dir.relative_path()).c_str());
  if (::umount2(old_root.c_str(), MNT_DETACH) != 0 || ::rmdir(old_root.c_str()) != 0)
    die("cannot leave this machine's root");

  // The images of loaded modules must outlive the kernel that maps them.
  std::optional<KernelCalls> calls;
  hostkernel::Kernel kernel;
  kernel.fan().place_at(root.fan_register());
  Tasks tasks(kernel);
  std::optional<KernelFiles> proc;
  std::optional<KernelFiles> sys;
  if (namespaces.kernel_files) {
    try {
      proc.emplace(kernel, tasks, "/proc", fs::path(board_dir) / "proc");
      sys.emplace(kernel, tasks, "/sys", fs::path(board_dir) / "sys");
    } catch (const std::runtime_error &error) {
      std::fprintf(stderr, "kestralo: %s, so the console has no /proc/brezlo or /sys/module\n",
                   error.what());
      proc.reset();
      sys.reset();
    }
  }

  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) die("socketpair");
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
  const int children = ::signalfd(-1, &child_signal, SFD_NONBLOCK | SFD_CLOEXEC);
  if (children < 0) die("signalfd");
  std::fflush(stderr);
  const pid_t shell = ::fork();
  if (shell < 0) die("fork");
  if (shell == 0) {
    ::close(sockets[0]);
    become_shell(sockets[1], options.shell_args, terminal.has_value());
  }
  ::close(sockets[1]);
  drop_privileges();
  catch_faults();
  const int status =
      supervise(kernel, tasks, proc, sys, calls, shell, sockets[0], control, children);
  // The board powers off: whatever still runs on it ends before the kernel
  // goes down.
  ::kill(-1, SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  // The kernel's files go with the mount namespace, which the supervisor
  // can no longer unmount from: libfuse's attempt is not worth a line.
  const int saved = ::dup(STDERR_FILENO);
  const int sink = ::memfd_create("unmount", MFD_CLOEXEC);
  if (saved >= 0 && sink >= 0) ::dup2(sink, STDERR_FILENO);
  proc.reset();
  sys.reset();
  if (saved >= 0 && sink >= 0) ::dup2(saved, STDERR_FILENO);
  return status;
}

}  // namespace kestralo
