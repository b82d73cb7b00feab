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
#include "memory_group.hpp"
#include "namespaces.hpp"
#include "options.hpp"
#include "root_fs.hpp"
#include "shell.hpp"
#include "supervisor.hpp"
#include "terminal.hpp"

namespace {

using namespace kestralo;
namespace fs = std::filesystem;

std::string usage() {
  return "Usage: kestralo-console [--ko FILE] [--memory MIB] [--interactive | --script FILE]\n"
         "                        [--] [SH-ARGUMENTS...]\n"
         "The KESTRALO board's busybox sh on the host kernel, with brezlo installed, not\n"
         "loaded, run as `sh SH-ARGUMENTS...`: ./kestralo's console, which passes sh's\n"
         "options and operands here as it has checked them; this program reads none.\n"
         "  --ko FILE       install this module file instead of the one built here\n"
         "  --memory MIB    the board's memory (default " +
         std::to_string(Options().memory_mib) +
         "): what free shows; its root\n"
         "                  file system holds what of it is free\n"
         "  --interactive   the board has a terminal of its own, relayed to standard\n"
         "                  input's, which is a terminal; Ctrl-] ends the board\n"
         "  --script FILE   copies FILE into the board at the path FILE, which\n"
         "                  SH-ARGUMENTS name\n";
}

constexpr const char *banner =
    "KESTRALO board console: Linux 2.6.18-host (the host kernel), brezlo installed, not loaded.\n"
    "Try:  modprobe brezlo; echo 1 > /proc/brezlo; cat /proc/brezlo; dmesg\n"
    "      echo 0 > /sys/module/brezlo/parameters/mask; devmem 0xFE8D0006 8\n"
    "      su nobody -c 'echo 1 > /proc/brezlo'; lsmod; rmmod brezlo; exit\n"
    "Ctrl-] ends the board, whatever runs on it.\n";

int run(const Options &options) {
  const bool interactive = options.interactive;
  // Before the namespaces, with the caller's rights: the module and the
  // script, which the board's root may not read where they are (root's
  // board, root's checkout in root's home).
  const FileCopy module(options.module);
  std::optional<FileCopy> script;
  if (options.script) script.emplace(*options.script);
  MemoryGroup memory_group(options.memory_mib);
  enter_namespaces();
  // In them, still with the caller's rights: the board's root in the cache,
  // as a mount of the console's mount namespace.
  const RootFiles files{open_board_tree(), module.path()};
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
      status = Supervisor(options, files, script ? &*script : nullptr, memory_group.procs(), fuse,
                          control[0], terminal)
                   .run();
    } catch (const std::exception &error) {
      status = report(error);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  ::close(control[0]);
  ::close(files.tree);
  memory_group.close_procs();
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
  const std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::size_t i = 0;
  // The value of the option at i, or a line and status 2.
  const auto value = [&](const char *what) -> std::optional<std::string> {
    if (i + 1 < args.size()) return args[++i];
    say(args[i] + " needs " + what + " (kestralo-console --help)");
    return std::nullopt;
  };
  for (; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
    if (arg == "--interactive") {
      options.interactive = true;
    } else if (arg == "--ko" || arg == "--script") {
      const auto file = value("a file");
      if (!file) return 2;
      if (!fs::is_regular_file(*file)) {
        say(*file + ": no such file");
        return 2;
      }
      if (arg == "--ko")
        options.module = fs::absolute(*file);
      else
        options.script = *file;
    } else if (arg == "--memory") {
      const auto mib = value("a size in MiB");
      if (!mib) return 2;
      const unsigned long size = std::strtoul(mib->c_str(), nullptr, 10);
      if (mib->find_first_not_of("0123456789") != std::string::npos || size == 0 ||
          size > 1U << 20) {
        say("--memory " + *mib + ": not a size in MiB");
        return 2;
      }
      options.memory_mib = static_cast<unsigned int>(size);
    } else {
      if (arg == "--") ++i;
      break;
    }
  }
  if (options.interactive && options.script) {
    say("--interactive and --script: a board either reads its terminal or runs a script");
    return 2;
  }
  if (options.interactive && ::isatty(STDIN_FILENO) != 1) {
    say("--interactive: standard input is no terminal");
    return 2;
  }
  options.shell_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  try {
    return run(options);
  } catch (const std::exception &error) {
    return report(error);
  }
}
