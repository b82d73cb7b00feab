// kestralo-console: the KESTRALO board's busybox sh on the host kernel.
//
// The console holds the host kernel, with brezlo installed but not loaded,
// and starts Debian's busybox in a root file system of the board's, in
// namespaces of its own (namespaces.hpp).  It serves what the board's kernel
// serves:
// /proc and /sys from the host kernel's files (kernel_files.hpp), and the
// kernel's system calls (kernel_calls.hpp).  Everything else is busybox on
// this machine's kernel.
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostkernel/kernel.hpp"
#include "kernel_calls.hpp"
#include "kernel_files.hpp"
#include "namespaces.hpp"
#include "root_fs.hpp"
#include "tasks.hpp"

namespace {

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

// In the board's shell: installs the system call filter, hands its
// descriptor to the console, and becomes busybox sh.  Does not return.
[[noreturn]] void become_shell(int socket, std::vector<std::string> args, bool interactive) {
  for (const int signal : stopping_signals) std::signal(signal, SIG_DFL);
  const int listener = kestralo::install_kernel_call_filter();
  if (listener < 0) {
    std::fprintf(stderr, "kestralo-console: cannot filter system calls: %s\n",
                 std::strerror(-listener));
    ::_exit(125);
  }
  if (!send_fd(socket, listener)) ::_exit(125);
  ::close(listener);
  ::close(socket);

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

// Waits for a child, reaping the others meanwhile, and exits with its
// status.
[[noreturn]] void exit_with(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t child = ::waitpid(-1, &status, 0);
    if (child < 0 && errno != EINTR) ::_exit(125);
    if (child == pid) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
}

// The board: takes the board's root file system as the root, in a mount
// namespace of its own from which this machine's is gone, and starts the
// board's first process in a process namespace of its own, where nothing
// outside the board can be signalled.  That process starts the shell and
// waits for it; when the shell ends, the board goes down with everything
// still running on it, as the emulated board powers off.  Does not return:
// exits with the shell's status.
[[noreturn]] void boot_board(const std::filesystem::path &root, int socket,
                             std::vector<std::string> args, bool interactive) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::chdir(root.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
      ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) {
    std::perror("kestralo-console: cannot enter the board's root file system");
    ::_exit(125);
  }
  const pid_t first = ::fork();
  if (first < 0) ::_exit(125);
  if (first == 0) {
    const pid_t shell = ::fork();
    if (shell < 0) ::_exit(125);
    if (shell == 0) become_shell(socket, std::move(args), interactive);
    ::close(socket);
    exit_with(shell);
  }
  ::close(socket);
  exit_with(first);
}

struct Options {
  std::filesystem::path module = KESTRALO_MODULE_FILE;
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

// Serves the kernel's files and calls until the shell exits: its status.
int supervise(hostkernel::Kernel &kernel, kestralo::Tasks &tasks,
              std::optional<kestralo::KernelFiles> &proc, std::optional<kestralo::KernelFiles> &sys,
              std::optional<kestralo::KernelCalls> &calls, pid_t board, int socket) {
  const int listener = receive_fd(socket);
  ::close(socket);
  // The kernel's files as the board mounts them.
  std::vector<kestralo::KernelFiles *> mounts;
  for (auto *files : {proc ? &*proc : nullptr, sys ? &*sys : nullptr}) {
    if (files == nullptr) continue;
    files->set_mount_id(kestralo::mount_id_of(board, files->directory()));
    mounts.push_back(files);
  }
  if (listener >= 0) calls.emplace(kernel, tasks, listener, mounts);
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, board, 0));

  for (;;) {
    pollfd fds[] = {{proc ? proc->fd() : -1, POLLIN, 0},
                    {sys ? sys->fd() : -1, POLLIN, 0},
                    {calls ? calls->fd() : -1, POLLIN, 0},
                    {exited, POLLIN, 0}};
    if (::poll(fds, std::size(fds), -1) < 0) continue;
    // The files first: a close that a program made before its call must
    // have reached the module before the call is answered (rmmod).
    if (proc) proc->serve_pending();
    if (sys) sys->serve_pending();
    if ((fds[2].revents & POLLIN) != 0) {
      if (!calls->answer()) calls.reset();
    } else if ((fds[2].revents & (POLLHUP | POLLERR)) != 0) {
      calls.reset();
    }
    if ((fds[3].revents & POLLIN) != 0) break;
  }
  int status = 0;
  ::waitpid(board, &status, 0);
  ::close(exited);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

int run(const Options &options) {
  const bool interactive = !options.script && !options.commands && ::isatty(STDIN_FILENO) == 1;
  // Before the namespaces: the next process started after them is the
  // board's first.
  const std::vector<std::string> applets = kestralo::busybox_applets();
  const kestralo::Namespaces namespaces = kestralo::enter_namespaces();
  kestralo::RootFileSystem root(options.module, applets);
  if (options.script && std::filesystem::is_regular_file(*options.script))
    root.add_file(*options.script, *options.script);

  std::optional<kestralo::KernelCalls> calls;
  hostkernel::Kernel kernel;
  kernel.fan().place_at(root.fan_register());
  kestralo::Tasks tasks(kernel);
  std::optional<kestralo::KernelFiles> proc;
  std::optional<kestralo::KernelFiles> sys;
  if (namespaces.kernel_files) {
    try {
      proc.emplace(kernel, tasks, "/proc", root.host("/proc"));
      sys.emplace(kernel, tasks, "/sys", root.host("/sys"));
    } catch (const std::runtime_error &error) {
      std::fprintf(stderr, "kestralo: %s, so the console has no /proc/brezlo or /sys/module\n",
                   error.what());
      proc.reset();
      sys.reset();
    }
  }

  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    std::perror("kestralo-console: socketpair");
    return 125;
  }
  if (interactive) {
    std::fputs(banner, stdout);
    std::fflush(stdout);
  }
  std::fflush(stderr);
  const pid_t board = ::fork();
  if (board < 0) {
    std::perror("kestralo-console: fork");
    return 125;
  }
  if (board == 0) {
    ::close(sockets[0]);
    boot_board(root.path(), sockets[1], options.shell_args, interactive);
  }
  ::close(sockets[1]);
  return supervise(kernel, tasks, proc, sys, calls, board, sockets[0]);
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
      options.module = std::filesystem::absolute(args[++i]);
      if (!std::filesystem::is_regular_file(options.module)) {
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
