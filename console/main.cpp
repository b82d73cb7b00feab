// kestralo-console: a console to the emulated KESTRALO, with the board's
// shell and its administrator's commands.
//
//   kestralo-console                 at a terminal: interactive
//   kestralo-console -c 'COMMANDS'   runs the commands, as sh -c
//   kestralo-console SCRIPT          runs a script file, as sh SCRIPT
//   ... < SCRIPT                     runs standard input, as sh
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board.hpp"
#include "hostkernel/process.hpp"
#include "shell.hpp"
#include "terminal.hpp"

namespace {

constexpr const char *banner =
    "KESTRALO board console: Linux 2.6.18-host (the host kernel), brezlo installed, not loaded.\n"
    "Try:  modprobe brezlo; echo 1 > /proc/brezlo; cat /proc/brezlo; dmesg\n"
    "      echo 0 > /sys/module/brezlo/parameters/mask; devmem 0xFE8D0006 8\n"
    "      su nobody -c 'echo 1 > /proc/brezlo'; lsmod; rmmod brezlo; help; exit\n";

constexpr const char *usage =
    "Usage: kestralo-console [-c 'COMMANDS' | SCRIPT]\n"
    "A console to the emulated KESTRALO board: interactive at a terminal; otherwise\n"
    "runs the commands of -c, of the script file or of standard input, as sh does.\n";

}  // namespace

int main(int argc, char **argv) {
  using kestralo::Shell;
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);

  Shell::Mode mode = Shell::Mode::standard_input;
  std::string name = "sh";
  std::unique_ptr<kestralo::LineSource> source;
  std::vector<std::string> arguments;
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> script(nullptr, std::fclose);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (!args.empty() && args[0] == "-c") {
    if (args.size() < 2) {
      std::fputs("sh: -c requires an argument\n", stderr);
      return 2;
    }
    mode = Shell::Mode::command_string;
    source = std::make_unique<kestralo::StringSource>(args[1]);
    // sh -c COMMANDS [NAME [ARGS...]]: NAME is $0, ARGS are $1...
    if (args.size() > 2) name = args[2];
    if (args.size() > 3) arguments.assign(args.begin() + 3, args.end());
  } else if (!args.empty() && args[0] != "-s") {
    if (args[0].size() > 1 && args[0][0] == '-') {
      std::fprintf(stderr, "sh: invalid option -- '%c'\n", args[0][1]);
      return 2;
    }
    script.reset(std::fopen(args[0].c_str(), "rb"));
    if (!script) {
      std::fprintf(stderr, "sh: can't open '%s': No such file or directory\n", args[0].c_str());
      return 2;
    }
    mode = Shell::Mode::script_file;
    name = args[0];
    arguments.assign(args.begin() + 1, args.end());
    source = std::make_unique<kestralo::StreamSource>(script.get());
  } else if (::isatty(STDIN_FILENO) == 1) {
    mode = Shell::Mode::interactive;
  } else {
    source = std::make_unique<kestralo::StreamSource>(stdin);
  }

  kestralo::Board board(kestralo::built_module_file());
  hostkernel::Process root(board.kernel());
  Shell shell(board, root, mode, name, kestralo::terminal_descriptors());
  shell.set_arguments(std::move(arguments));
  if (mode != Shell::Mode::interactive) return shell.run(*source);

  std::fputs(banner, stdout);
  std::fflush(stdout);
  kestralo::TerminalSource terminal(board);
  const int status = shell.run(terminal);
  std::fputs("\n", stdout);
  return status;
}
