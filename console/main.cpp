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
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fail.hpp"
#include "file_copy.hpp"
#include "namespaces.hpp"
#include "options.hpp"
#include "root_fs.hpp"
#include "shell.hpp"
#include "supervisor.hpp"
#include "terminal.hpp"

namespace {

using namespace kestralo;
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
    "      su nobody -c 'echo 1 > /proc/brezlo'; lsmod; rmmod brezlo; exit\n"
    "Ctrl-] ends the board, whatever runs on it.\n";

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

int run(const Options &options) {
  const bool interactive = !options.script && !options.commands && ::isatty(STDIN_FILENO) == 1;
  // Before the namespaces: the machine's busybox.
  const std::vector<std::string> applets = busybox_applets();
  // Before the namespaces, with the caller's rights: what the board is
  // made of, which the board's root may not read where it is (root's
  // board, root's checkout in root's home).
  const FileCopy busybox(KESTRALO_BUSYBOX);
  const FileCopy passwd(KESTRALO_PASSWD);
  const FileCopy group(KESTRALO_GROUP);
  const FileCopy module(options.module);
  const RootFiles files{busybox.path(), passwd.path(), group.path(), module.path()};
  std::optional<FileCopy> script;
  if (options.script && fs::is_regular_file(*options.script)) script.emplace(*options.script);
  enter_namespaces();
  // A FUSE device serves only a mount of the user namespace it was opened
  // in, and the board's root may not open it: in the namespace, with the
  // caller's ids.
  const std::optional<FuseDevices> fuse = open_fuse_devices();
  become_board_root();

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
      fail("cannot open a terminal for the board");
    ::fcntl(pty[0], F_SETFD, FD_CLOEXEC);
    master = pty[0];
    terminal = pty[1];
  }
  int control[2];
  if (::pipe2(control, O_CLOEXEC) != 0) fail("pipe");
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
  if (supervisor_pid < 0) fail("cannot have a process namespace");
  if (supervisor_pid == 0) {
    ::close(control[1]);
    if (master) ::close(*master);
    int status = cannot_run;
    try {
      status = Supervisor(options, files, script ? &*script : nullptr, applets, fuse, control[0],
                          terminal)
                   .run();
    } catch (const std::exception &error) {
      status = report(error);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  ::close(control[0]);
  if (terminal) ::close(*terminal);
  // The board's FUSE connections are the supervisor's alone: they end with it.
  if (fuse) {
    ::close(fuse->proc);
    ::close(fuse->sys);
  }
  return master ? relay(supervisor_pid, *master) : wait_for(supervisor_pid, control[1]);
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
        say("--ko needs a module file");
        return 2;
      }
      options.module = fs::absolute(args[++i]);
      if (!fs::is_regular_file(options.module)) {
        say(options.module.string() + ": no such module file");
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
    return report(error);
  }
}
