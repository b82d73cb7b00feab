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

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "fail.hpp"
#include "fd_passing.hpp"
#include "privileges.hpp"
#include "refused_calls.hpp"
#include "shell.hpp"

namespace kestralo {
namespace fs = std::filesystem;

std::optional<FuseDevices> open_fuse_devices() {
  const int proc = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  const int sys = proc >= 0 ? ::open("/dev/fuse", O_RDWR | O_CLOEXEC) : -1;
  if (sys >= 0) return FuseDevices{proc, sys};
  if (proc >= 0) ::close(proc);
  if (errno == ENOENT || errno == ENXIO || errno == ENODEV)
    say("there is no /dev/fuse, so the console has no /proc/brezlo or /sys/module; load the "
        "fuse module (sudo modprobe fuse), or give a container the device");
  else
    say("/dev/fuse is not open to you, so the console has no /proc/brezlo or /sys/module; "
        "open it: sudo chmod 0666 /dev/fuse");
  return std::nullopt;
}

Supervisor::Supervisor(const Options &options, const RootFiles &files, const FileCopy *script,
                       int memory_group, std::optional<FuseDevices> fuse, int control,
                       std::optional<int> terminal)
    : options_(options),
      files_(files),
      script_(script),
      memory_group_(memory_group),
      fuse_(fuse),
      control_(control),
      terminal_(terminal) {}

Supervisor::~Supervisor() {
  if (answering_.joinable()) {  // a run that failed before its power-off
    calls_->stop();
    answering_.join();
  }
  // The kernel's files go with the mount namespace, which the supervisor
  // can no longer unmount from: libfuse's attempt is not worth a line.
  const int saved = ::dup(STDERR_FILENO);
  const int sink = ::memfd_create("unmount", MFD_CLOEXEC);
  if (saved >= 0 && sink >= 0) ::dup2(sink, STDERR_FILENO);
  proc_.reset();
  sys_.reset();
  if (saved >= 0 && sink >= 0) ::dup2(saved, STDERR_FILENO);
}

int Supervisor::run() {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail("prctl");
  pollfd console{control_, POLLIN, 0};
  if (::poll(&console, 1, 0) != 0) return cannot_run;  // the console ended before us
  if (::setsid() < 0) fail("setsid");
  if (terminal_) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(*terminal_, fd);
    ::close(*terminal_);
  }
  kernel_.set_memory(options_.memory_mib);
  make_root();
  kernel_.fan().place_at(root_->fan_register());
  if (fuse_) mount_kernel_files();
  start_shell();
  drop_privileges();
  // Module code runs here, on the caller's terminal when scripted.
  refuse_calls(!terminal_);
  catch_faults();
  const int status = serve();
  power_off();
  return status;
}

void Supervisor::make_root() {
  // Made over this machine's /sys, in a mount namespace of its own: nothing
  // of the run is made on this machine's file systems, and what the board is
  // built of (busybox, the devices, the caller's checkout, wherever it is)
  // stays in sight until the pivot; no one keeps a file in /sys.
  const fs::path dir = "/sys";
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0 ||
      ::mkdir((dir / "proc").c_str(), 0555) != 0)
    fail("cannot make the supervisor's root");
  // The board's processes, and nothing of this machine's settings (sysctl)
  // or devices: a kernel before 5.8 has no subset, and the supervisor's
  // procfs then shows them as to any user of this machine.  The kernel lets
  // a user namespace mount a procfs only where this machine's /proc is
  // wholly visible (a container may mask parts of it).
  constexpr unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  const fs::path proc = dir / "proc";
  if (::mount("proc", proc.c_str(), "proc", flags, "subset=pid") != 0) {
    if (errno != EINVAL || ::mount("proc", proc.c_str(), "proc", flags, nullptr) != 0)
      fail("cannot mount a procfs of the board's processes (is part of /proc masked here?)");
    say("this kernel's procfs has no subset=pid (Linux 5.8), so module code sees this "
        "machine's /proc/sys, read-only to the board's users");
  }

  // As much as the board has free at rest: what a root in a board's memory
  // holds, and the board's programs (its memory group) have the rest.
  root_.emplace(dir / "board", files_, kernel_.memory().free_kb);
  ::close(files_.tree);  // the overlay holds it
  if (script_ != nullptr) root_->add_file(script_->path(), *options_.script);
  // An interactive board's terminal where its name says (tty).
  if (terminal_) {
    std::error_code error;
    const fs::path name = fs::read_symlink("/proc/self/fd/0", error);
    if (!error && name.string().starts_with("/dev/pts/")) root_->add_device(name);
  }

  const fs::path old_root = "/old-root";
  if (::mkdir((dir / old_root.relative_path()).c_str(), 0700) != 0 || ::chdir(dir.c_str()) != 0 ||
      ::syscall(SYS_pivot_root, ".", old_root.relative_path().c_str()) != 0 || ::chdir("/") != 0)
    fail("cannot enter the supervisor's root");
  if (::umount2(old_root.c_str(), MNT_DETACH) != 0 || ::rmdir(old_root.c_str()) != 0)
    fail("cannot leave this machine's root");
}

void Supervisor::mount_kernel_files() {
  try {
    proc_.emplace(tasks_, "/proc", fs::path(board_dir) / "proc", fuse_->proc);
    sys_.emplace(tasks_, "/sys", fs::path(board_dir) / "sys", fuse_->sys);
  } catch (const std::runtime_error &error) {
    say(std::string(error.what()) + ", so the console has no /proc/brezlo or /sys/module");
    proc_.reset();
    sys_.reset();
  }
}

void Supervisor::start_shell() {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) fail("socketpair");
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child_signal, nullptr);
  children_ = ::signalfd(-1, &child_signal, SFD_NONBLOCK | SFD_CLOEXEC);
  if (children_ < 0) fail("signalfd");
  std::fflush(stderr);
  shell_ = ::fork();
  if (shell_ < 0) fail("fork");
  if (shell_ == 0) {
    ::close(sockets[0]);
    try {
      become_shell(sockets[1], options_.shell_args, terminal_.has_value(), memory_group_);
    } catch (const std::exception &error) {
      ::_exit(report(error));
    }
  }
  ::close(sockets[1]);
  shell_socket_ = sockets[0];
  if (memory_group_ >= 0) ::close(memory_group_);
}

int Supervisor::serve() {
  const int listener = receive_fd(shell_socket_);
  ::close(shell_socket_);
  // The kernel's files as the board mounts them.
  std::vector<KernelFiles *> mounts;
  for (auto *files : {proc_ ? &*proc_ : nullptr, sys_ ? &*sys_ : nullptr}) {
    if (files == nullptr) continue;
    files->set_mount_id(mount_id_of(shell_, files->directory()));
    mounts.push_back(files);
  }
  if (listener >= 0) calls_.emplace(tasks_, listener, mounts);
  // Threads made now have the privileges that the supervisor kept, and its
  // filter of refused calls.
  const unsigned int threads = std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
  for (auto *files : mounts)
    files->serve(files == &*proc_ ? threads : 2, [this] {
      if (calls_) calls_->released();
    });
  if (calls_)
    answering_ = std::thread([this] {
      const FaultStack fault_stack;
      calls_->serve();
    });

  for (;;) {
    pollfd fds[] = {{children_, POLLIN, 0}, {control_, POLLIN, 0}};
    if (::poll(fds, std::size(fds), -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) {
      // Ctrl-C at the caller's terminal, for the shell's group.
      unsigned char signal = 0;
      if (::read(control_, &signal, 1) == 1) ::kill(-shell_, signal);
    } else if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
      return 128 + SIGKILL;  // the console is gone
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      while (::read(children_, &info, sizeof info) > 0) {
      }
      for (;;) {
        int status = 0;
        const pid_t child = ::waitpid(-1, &status, WNOHANG);
        if (child <= 0) break;
        if (child == shell_) return exit_status(status);
      }
    }
  }
}

void Supervisor::power_off() {
  ::kill(-1, SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  // Then the calls' thread, which no call of the board can hold any more.
  if (answering_.joinable()) {
    calls_->stop();
    answering_.join();
  }
}

}  // namespace kestralo
