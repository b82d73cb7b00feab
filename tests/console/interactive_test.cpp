// The console at a terminal: busybox's interactive shell, its line editing
// and history, Ctrl-C, and the exit status of exit; and what a program in
// the console can do to the caller's terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "raw_terminal.hpp"

namespace {

constexpr std::string_view prompt = "kestralo:/# ";

class Terminal {
 public:
  // The console, interactive, or running `commands` as -c does.
  explicit Terminal(const char *commands = nullptr) {
    winsize size{24, 80, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      const char *argv[] = {KESTRALO_CONSOLE, commands != nullptr ? "-c" : "--interactive",
                            commands, nullptr};
      const char *envp[] = {"TERM=vt100", "PATH=/usr/bin:/bin", nullptr};
      execve(argv[0], const_cast<char **>(argv), const_cast<char **>(envp));
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  void type(std::string_view keys) const {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads what the console shows until `text` has appeared after what was
  // awaited before, and returns what came up to its end.  Gives up after a
  // long while (a console that has hung), or at the end of its output.
  std::string await(std::string_view text) {
    for (;;) {
      if (const auto at = shown_.find(text); at != std::string::npos) {
        std::string seen = shown_.substr(0, at + text.size());
        shown_.erase(0, at + text.size());
        return seen;
      }
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, 20000) <= 0) break;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "never shown: [" << text << "]; shown: [" << shown_ << "]";
    return {};
  }

  // The caller's terminal changes its size, as a window does.
  void resize(unsigned short rows, unsigned short columns) const {
    const winsize size{rows, columns, 0, 0};
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &size), 0);
  }

  int status() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string shown_;
};

TEST(Interactive, BannerPromptAndCommands) {
  if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "/dev/fuse is not open to this user: the console has no /proc/brezlo";
  Terminal terminal;
  EXPECT_NE(terminal.await(prompt).find("brezlo installed, not loaded"), std::string::npos);
  terminal.type("modprobe brezlo; echo 1 > /proc/brezlo; cat /proc/brezlo\r");
  EXPECT_NE(terminal.await(prompt).find("status: 01"), std::string::npos);
  terminal.type("exit 3\r");
  EXPECT_EQ(terminal.status(), 3);
}

// Up recalls the last line, which is edited in place: Ctrl-A to its start,
// Right past "echo ", a letter typed in.
TEST(Interactive, HistoryAndLineEditing) {
  Terminal terminal;
  terminal.await(prompt);
  terminal.type("echo one | tr a-z A-Z\r");
  terminal.await("ONE\r\n");
  terminal.type("\x1b[A\x01\x1b[C\x1b[C\x1b[C\x1b[C\x1b[Cn\r");
  terminal.await("NONE\r\n");
  terminal.type("exit\r");
  EXPECT_EQ(terminal.status(), 0);
}

// Ctrl-C at the continuation prompt drops the unfinished command, and the
// shell goes on with a new prompt.
TEST(Interactive, InterruptAtContinuation) {
  Terminal terminal;
  terminal.await(prompt);
  terminal.type("echo \"a\r");
  terminal.await("> ");
  terminal.type("\x03");
  terminal.await(prompt);
  terminal.type("echo after $?\r");
  const std::string after = terminal.await(prompt);
  EXPECT_NE(after.find("after 130\r\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("a\r\n"), std::string::npos) << after;
  terminal.type("exit\r");
  EXPECT_EQ(terminal.status(), 0);
}

// The board's terminal has the caller's window size, and follows it when it
// changes.
TEST(Interactive, WindowSize) {
  Terminal terminal;
  terminal.await(prompt);
  terminal.type("stty size\r");
  const std::string before = terminal.await(prompt);
  EXPECT_NE(before.find("\r\n24 80\r\n"), std::string::npos) << before;
  terminal.resize(40, 132);
  terminal.type("stty size\r");
  // The shell draws its prompt anew for the new size: the size's line is
  // what to wait for.
  const std::string after = terminal.await(" 132\r\n");
  EXPECT_NE(after.find("\r\n40 132\r\n"), std::string::npos) << after;
  terminal.await(prompt);
  terminal.type("exit\r");
  EXPECT_EQ(terminal.status(), 0);
}

// The board's shell is on a terminal that has a name, as tty finds it
// (/proc/self/fd/0 and the node it names).
TEST(Interactive, TerminalHasAName) {
  Terminal terminal;
  terminal.await(prompt);
  terminal.type("tty; echo status $?\r");
  const std::string printed = terminal.await(prompt);
  EXPECT_NE(printed.find("\r\n/dev/pts/"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\r\nstatus 0\r\n"), std::string::npos) << printed;
  terminal.type("exit\r");
  EXPECT_EQ(terminal.status(), 0);
}

// Job control is the board's: Ctrl-Z stops the job in the foreground, fg
// brings it back, and Ctrl-C ends it; the console goes on.
TEST(Interactive, JobControl) {
  Terminal terminal;
  terminal.await(prompt);
  // The job says when it runs in the foreground, and when it is continued.
  terminal.type("sh -c 'trap \"echo continued\" CONT; echo running; while :; do sleep 1; done'\r");
  terminal.await("running\r\n");
  terminal.type("\x1a");
  const std::string stopped = terminal.await(prompt);
  EXPECT_NE(stopped.find("Stopped"), std::string::npos) << stopped;
  terminal.type("fg\r");
  terminal.await("continued\r\n");
  terminal.type("\x03");
  terminal.await(prompt);
  terminal.type("echo status $?; jobs; echo jobs: $((1 + 1))\r");
  const std::string after = terminal.await("jobs: 2\r\n");
  EXPECT_NE(after.find("status 130\r\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("running"), std::string::npos) << after;
  terminal.type("exit\r");
  EXPECT_EQ(terminal.status(), 0);
}

// Commands run at a terminal (-c) are not interactive, and Ctrl-C there
// ends them as it would end any command: status 130.
TEST(Interactive, InterruptOfCommands) {
  Terminal terminal("echo sleeping; sleep 100; echo after");
  terminal.await("sleeping\r\n");
  terminal.type("\x03");
  EXPECT_EQ(terminal.status(), 130);
}

// The escape ends the board from the caller's terminal, even where its
// programs ignore Ctrl-C: Ctrl-] when interactive (the board's programs
// never see the key), Ctrl-\ (quit) for -c's commands.
TEST(Interactive, EscapeEndsTheBoard) {
  Terminal terminal;
  terminal.await(prompt);
  terminal.type("trap '' INT QUIT; echo sleeping; sleep 1000; echo after\r");
  terminal.await("sleeping\r\n");
  terminal.type("\x03");
  terminal.type("\x1d");
  EXPECT_EQ(terminal.status(), 130);
}

TEST(Interactive, EscapeEndsCommands) {
  Terminal terminal("trap '' INT QUIT; echo sleeping; sleep 1000; echo after");
  terminal.await("sleeping\r\n");
  terminal.type("\x03");
  terminal.type("\x1c");
  EXPECT_EQ(terminal.status(), 128 + SIGQUIT);
}

std::string base64(std::string_view bytes) {
  constexpr std::string_view digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned int group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += digits[(group >> 18) & 63];
    text += digits[(group >> 12) & 63];
    text += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? digits[group & 63] : '=';
    if ((i / 3) % 19 == 18) text += '\n';
  }
  return text + '\n';
}

// A script run at the caller's terminal, its controlling terminal, writes
// a program into the board that pushes a command into its terminal's input
// (TIOCSTI): the caller's terminal has nothing to read afterwards.
TEST(Terminal, ProgramCannotPushInputIntoTheCallersTerminal) {
  std::ifstream in(TIOCSTI_PROGRAM, std::ios::binary);
  const std::string program{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(program.empty());
  char dir_template[] = "/tmp/kestralo-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  std::ofstream(dir / "tiocsti.sh")
      << "base64 -d >/tmp/tiocsti <<'END'\n"
      << base64(program) << "END\nchmod +x /tmp/tiocsti\n/tmp/tiocsti\n";
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
               std::filesystem::perms::others_exec);

  int master = -1;
  int slave = -1;
  ASSERT_NO_FATAL_FAILURE(open_raw_terminal(master, slave));
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    for (const int fd : {0, 1, 2}) dup2(slave, fd);
    close_range(3, ~0U, 0);
    if (chdir(dir.c_str()) != 0) _exit(126);
    const char *argv[] = {KESTRALO_CONSOLE, "--script", "tiocsti.sh", "--", "tiocsti.sh", nullptr};
    const char *envp[] = {"PATH=/usr/bin:/bin", nullptr};
    execve(argv[0], const_cast<char **>(argv), const_cast<char **>(envp));
    _exit(127);
  }
  std::string shown;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 100) == 1) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  EXPECT_NE(shown.find("TIOCSTI "), std::string::npos) << "the program did not run: " << shown;
  fcntl(slave, F_SETFL, O_NONBLOCK);
  char queued[256];
  const ssize_t n = read(slave, queued, sizeof queued);
  EXPECT_EQ(n, -1) << "the caller's terminal has to read: ["
                   << std::string(queued, static_cast<std::size_t>(std::max<ssize_t>(n, 0))) << "]";
  close(master);
  close(slave);
}

}  // namespace
