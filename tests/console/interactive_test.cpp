// The console at a terminal: busybox's interactive shell, its line editing
// and history, Ctrl-C, and the exit status of exit.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view prompt = "kestralo:/# ";

class Terminal {
 public:
  Terminal() {
    winsize size{24, 80, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      const char *argv[] = {KESTRALO_CONSOLE, nullptr};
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

}  // namespace
