// kestralo-console: the KESTRALO board's busybox sh on the host kernel.
//
// The console holds the host kernel, with brezlo installed but not loaded,
// and starts Debian's busybox in a root file system of the board's, in
// namespaces of its own (namespaces.hpp).  It serves what the board's kernel
// serves:
// /proc and /sys from the host kernel's files (kernel_files.hpp), and the
// kernel's system calls (kernel_calls.hpp).  Everything else is busybox on
// this machine's kernel.
//
// Three processes, outermost first:
//   the console     stays with the caller: relays its terminal to the
//                   board's (a pseudo-terminal, when interactive) or passes
//                   it Ctrl-C, and exits with the board's status;
//   the supervisor  the board's first process (1 in its process namespace),
//                   behind pivot_root, with nothing of this machine but the
//                   board's root and a procfs of the board's processes; it
//                   holds the host kernel and the modules it loads, and
//                   drops what it does not need before the board runs;
//   the shell       busybox sh in a session of its own, in the board's root
//                   and nothing else, with no descriptor but 0, 1 and 2.
// The supervisor dies with the console, and the board with the supervisor.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "hostkernel/kernel.hpp"
#include "hostkernel/modules.hpp"
#include "kernel_calls.hpp"
#include "kernel_files.hpp"
#include "namespaces.hpp"
#include "root_fs.hpp"
#include "tasks.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char *usage =
    "Usage: kestralo-console [--ko FILE] [-c 'COMMANDS' [NAME [ARGS...]] | SCRIPT [ARGS...]]\n"
    "The KESTRALO board's busybox sh on the host kernel, with brezlo installed, not\n"
    "loaded: interactive at a terminal; otherwise runs the commands of -c, of the\n"
    "script file or of standard input, as sh does.\n"
    "  --ko FILE   install this module file instead of the one built here\n";

constexpr const char *banner =
    "KESTRALO board console: Linux 2.6.18-host (the host kernel), brezlo installed, not loaded.\n"
    "Try:  modprobe brezlo; echo 1 > /proc/brezlo; cat /proc/brezlo; dmesg\n"
    "      echo 0 > /sys/module/brezlo/parameters/mask; devmem 0xFE8D0006 8\n"
    "      su nobody -c 'echo 1 > /proc/brezlo'; lsmod; rmmod brezlo; exit\n";

constexpr int stopping_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};

// Where the supervisor, behind its pivot_root, has the board's root and the
// procfs of the board's processes.
constexpr const char *board_dir = "/board";
constexpr const char *proc_dir = "/proc";

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "kestralo-console: %s: %s\n", what, std::strerror(errno));
  ::_exit(125);
}

// A message of one byte with room for one descriptor, as it passes over a
// socket.  It points into itself: not to be copied.
struct FdMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  FdMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage &) = delete;
  FdMessage &operator=(const FdMessage &) = delete;
};

// Sends a descriptor over a socket.
bool send_fd(int socket, int fd) {
  FdMessage m;
  cmsghdr *header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &m.message, 0) == 1;
}

int receive_fd(int socket) {
  FdMessage m;
  if (::recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr *header = CMSG_FIRSTHDR(&m.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

void unblock_all_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Takes `dir` as the root, in the mount namespace at hand: the old root is
// gone from it.
void pivot_into(const char *dir) {
  if (::chdir(dir) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
      ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0)
    die("cannot enter the board's root file system");
}

// In the board's shell: takes the board's root alone as its root, starts a
// session of its own (on the board's terminal, when interactive), installs
// the system call filter, hands its descriptor to the supervisor, and
// becomes busybox sh with descriptors 0, 1 and 2 only.  Does not return.
[[noreturn]] void become_shell(int socket, std::vector<std::string> args, bool interactive) {
  for (const int signal : stopping_signals) std::signal(signal, SIG_DFL);
  std::signal(SIGCHLD, SIG_DFL);
  unblock_all_signals();
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die("cannot have the board's mounts");
  pivot_into(board_dir);
  if (::setsid() < 0) die("setsid");
  if (interactive && ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) die("cannot take the terminal");
  const int listener = kestralo::install_kernel_call_filter();
  if (listener < 0) {
    std::fprintf(stderr, "kestralo-console: cannot filter system calls: %s\n",
                 std::strerror(-listener));
    ::_exit(125);
  }
  if (!send_fd(socket, listener)) ::_exit(125);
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
  ::execve("/bin/sh", argv.data(), envp.data());
  std::perror("kestralo-console: /bin/sh");
  ::_exit(127);
}

// What the supervisor keeps once the board runs: reaching into its callers'
// memory and /proc files (whatever their user), and signalling them.  It
// can gain nothing more, not even by executing a program, and it cannot be
// traced or read by the board's root.
void drop_privileges() {
  constexpr int kept[] = {CAP_SYS_PTRACE, CAP_KILL};
  const auto is_kept = [&](int cap) {
    return std::find(std::begin(kept), std::end(kept), cap) != std::end(kept);
  };
  for (int cap = 0; cap <= 63; ++cap)
    if (!is_kept(cap) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      die("cannot drop capabilities");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (const int cap : kept) {
    data[cap / 32].effective |= 1U << (cap % 32);
    data[cap / 32].permitted |= 1U << (cap % 32);
  }
  if (::syscall(SYS_capset, &header, data) != 0 ||
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    die("cannot drop capabilities");
}

// A fault in the supervisor is most likely a module's: the console ends
// with a line that names it, as the board's kernel would print an oops.
// Only what is safe in a signal handler: the line is put together by hand.
void report_fault(int signal, siginfo_t *info, void * /*context*/) {
  // Sent by a program, not raised by a fault: the board cannot end it so.
  if (info->si_code <= 0) return;
  const char *what = signal == SIGSEGV  ? "Segmentation fault"
                     : signal == SIGBUS ? "Bus error"
                     : signal == SIGILL ? "Illegal instruction"
                                        : "Floating point exception";
  // The board stops first, while its files are still served: once this
  // process is gone, a program waiting on one of them would see an error
  // and go on, until the namespace's end reached it.
  ::kill(-1, SIGKILL);
  const char *module = hostkernel::running_module_name();
  char line[256];
  std::size_t length = 0;
  const auto add = [&](const char *text) {
    for (; *text != '\0' && length < sizeof line; ++text) line[length++] = *text;
  };
  add("kestralo: ");
  if (module != nullptr) {
    add("the module ");
    add(module);
  } else {
    add("the host kernel");
  }
  add(" crashed (");
  add(what);
  add("): the board is down\n");
  (void)!::write(STDERR_FILENO, line, length);
  ::_exit(128 + signal);
}

void catch_faults() {
  static char stack[64 * 1024];
  const stack_t alternate{stack, 0, sizeof stack};
  if (::sigaltstack(&alternate, nullptr) != 0) die("sigaltstack");
  struct sigaction action {};
  action.sa_sigaction = report_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(signal, &action, nullptr);
}

struct Options {
  fs::path module = KESTRALO_MODULE_FILE;
  std::vector<std::string> shell_args;
  std::optional<std::string> script;
  bool commands = false;  // -c: the first operand is the commands
};

// sh's own options come first (-x, -eu, -o NAME); then -c's commands or the
// script, the first operand.
void find_operand(Options &options) {
  const auto &args = options.shell_args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--") {
      if (!options.commands && i + 1 < args.size()) options.script = args[i + 1];
      return;
    }
    if (arg == "-o" || arg == "+o") {
      ++i;
      continue;
    }
    if (arg.size() > 1 && (arg[0] == '-' || arg[0] == '+')) {
      if (arg[0] == '-' && arg.find('c') != std::string::npos) options.commands = true;
      continue;
    }
    if (!options.commands) options.script = arg;
    return;
  }
}

// The supervisor's loop: serves the kernel's files and calls until the
// shell exits, and reaps whatever else of the board ends meanwhile.
// Returns the shell's status.
int supervise(hostkernel::Kernel &kernel, kestralo::Tasks &tasks,
              std::optional<kestralo::KernelFiles> &proc, std::optional<kestralo::KernelFiles> &sys,
              std::optional<kestralo::KernelCalls> &calls, pid_t shell, int socket, int control,
              int children) {
  const int listener = receive_fd(socket);
  ::close(socket);
  // The kernel's files as the board mounts them.
  std::vector<kestralo::KernelFiles *> mounts;
  for (auto *files : {proc ? &*proc : nullptr, sys ? &*sys : nullptr}) {
    if (files == nullptr) continue;
    files->set_mount_id(kestralo::mount_id_of(shell, files->directory()));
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

// The supervisor, the first process of the board's process namespace.
// Builds the board in a mount namespace of its own, enters it, starts the
// shell and serves it.  Returns the shell's status, once everything of the
// board has ended.
int supervisor(const Options &options, const std::vector<std::string> &applets,
               const kestralo::Namespaces &namespaces, const fs::path &dir, int control,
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
  kestralo::RootFileSystem root(dir / "board", options.module, applets);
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
  std::optional<kestralo::KernelCalls> calls;
  hostkernel::Kernel kernel;
  kernel.fan().place_at(root.fan_register());
  kestralo::Tasks tasks(kernel);
  std::optional<kestralo::KernelFiles> proc;
  std::optional<kestralo::KernelFiles> sys;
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

// A signal descriptor for these signals, now blocked.
int signal_fd(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) {
    std::signal(signal, SIG_DFL);
    sigaddset(&set, signal);
  }
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) die("signalfd");
  return fd;
}

int status_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool write_all(int fd, const char *bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A scripted run: the board has the caller's descriptors; Ctrl-C and
// Ctrl-\ reach the shell's group, as when it ran in the caller's.
int wait_for(pid_t supervisor, int control) {
  const int signals = signal_fd({SIGINT, SIGQUIT, SIGCHLD});
  for (;;) {
    signalfd_siginfo info;
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGCHLD) {
      int status = 0;
      if (::waitpid(supervisor, &status, WNOHANG) == supervisor) return status_of(status);
      continue;
    }
    const auto signal = static_cast<unsigned char>(info.ssi_signo);
    (void)!::write(control, &signal, 1);
  }
}

// An interactive run: the caller's terminal, in raw mode, relayed to the
// board's own, whose line discipline does the editing keys, Ctrl-C and job
// control for the board; a change of window size is passed on.
int relay(pid_t supervisor, int master) {
  const int signals = signal_fd({SIGCHLD, SIGWINCH, SIGTERM, SIGHUP});
  termios saved{};
  const bool raw = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (raw) {
    termios attributes = saved;
    ::cfmakeraw(&attributes);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &attributes);
  }
  bool input = true;
  bool output = true;
  int status = -1;
  char buf[4096];
  while (status < 0) {
    pollfd fds[] = {{input ? STDIN_FILENO : -1, POLLIN, 0},
                    {output ? master : -1, POLLIN, 0},
                    {signals, POLLIN, 0}};
    if (::poll(fds, std::size(fds), -1) < 0) continue;
    // The signals first: a new window size before the keys typed after it.
    signalfd_siginfo info;
    if ((fds[2].revents & POLLIN) != 0 && ::read(signals, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGWINCH) {
        winsize size{};
        if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0) ::ioctl(master, TIOCSWINSZ, &size);
      } else if (info.ssi_signo == SIGCHLD) {
        int child = 0;
        if (::waitpid(supervisor, &child, WNOHANG) == supervisor) status = status_of(child);
      } else {
        ::kill(supervisor, SIGKILL);
        ::waitpid(supervisor, nullptr, 0);
        status = 128 + static_cast<int>(info.ssi_signo);
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0 || !write_all(master, buf, static_cast<std::size_t>(n))) input = false;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(n));
      if (n <= 0) output = false;
    } else if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
      output = false;
    }
  }

  // What the board printed last.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n = 0; (n = ::read(master, buf, sizeof buf)) > 0;)
    write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(n));
  if (raw) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return status;
}

// A run's directory goes as soon as its supervisor has entered its own
// root, a few milliseconds after the start; one that a run killed sooner
// left behind goes at the next run.  Only an empty one of this user's, a
// minute old: a younger one may be another run's, starting.
void remove_left_behind(const fs::path &temporary) {
  std::error_code error;
  const auto now = std::chrono::system_clock::now();
  for (const auto &entry : fs::directory_iterator(temporary, error)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (!name.starts_with("kestralo-") || name.size() != std::strlen("kestralo-XXXXXX") ||
        ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - modified > std::chrono::minutes(1)) ::rmdir(entry.path().c_str());
  }
}

int run(const Options &options) {
  const bool interactive = !options.script && !options.commands && ::isatty(STDIN_FILENO) == 1;
  // Before the namespaces: the machine's busybox.
  const std::vector<std::string> applets = kestralo::busybox_applets();
  const char *tmp = std::getenv("TMPDIR");
  const fs::path temporary = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  remove_left_behind(temporary);
  const kestralo::Namespaces namespaces = kestralo::enter_namespaces();

  std::string dir = temporary / "kestralo-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) die("cannot make a directory for the board");
  dir = fs::canonical(dir);

  std::optional<int> master;
  std::optional<int> terminal;
  if (interactive) {
    termios attributes{};
    winsize size{};
    const bool has_attributes = ::tcgetattr(STDIN_FILENO, &attributes) == 0;
    const bool has_size = ::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0;
    int pty[2];
    if (::openpty(&pty[0], &pty[1], nullptr, has_attributes ? &attributes : nullptr,
                  has_size ? &size : nullptr) != 0)
      die("openpty");
    ::fcntl(pty[0], F_SETFD, FD_CLOEXEC);
    master = pty[0];
    terminal = pty[1];
  }
  int control[2];
  if (::pipe2(control, O_CLOEXEC) != 0) die("pipe");
  if (interactive) {
    std::fputs(banner, stdout);
    std::fflush(stdout);
  }
  std::fflush(stderr);
  // A fork into a new process namespace, with this process left in its own:
  // once the supervisor is gone, that namespace can have no process again,
  // while this one may still start some (a sanitizer's helper at exit).
  const auto supervisor_pid = static_cast<pid_t>(
      ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, 0));
  if (supervisor_pid < 0) die("cannot have a process namespace");
  if (supervisor_pid == 0) {
    ::close(control[1]);
    if (master) ::close(*master);
    int status = 125;
    try {
      status = supervisor(options, applets, namespaces, dir, control[0], terminal);
    } catch (const std::exception &error) {
      std::fprintf(stderr, "kestralo-console: %s\n", error.what());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  ::close(control[0]);
  if (terminal) ::close(*terminal);
  const int status = master ? relay(supervisor_pid, *master) : wait_for(supervisor_pid, control[1]);
  ::rmdir(dir.c_str());  // where the supervisor ended before it could
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  for (const int signal : stopping_signals) std::signal(signal, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (args[i] == "--ko") {
      if (i + 1 == args.size()) {
        std::fputs("kestralo-console: --ko needs a module file\n", stderr);
        return 2;
      }
      options.module = fs::absolute(args[++i]);
      if (!fs::is_regular_file(options.module)) {
        std::fprintf(stderr, "kestralo-console: %s: no such module file\n", options.module.c_str());
        return 2;
      }
      continue;
    }
    if (args[i] == "--") ++i;
    break;
  }
  options.shell_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  find_operand(options);
  try {
    return run(options);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "kestralo-console: %s\n", error.what());
    return 125;
  }
}
