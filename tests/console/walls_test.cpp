// The console's walls, through the console, for a board program (as the
// board's root and as its nobody) and a module: the caller's keys, the
// caller's terminal, the board's limits and the socket families that no
// namespace covers.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raw_terminal.hpp"

namespace {

// What the console printed, and its status.
struct Printed {
  int status = -1;
  std::string out;  // standard output, and standard error where `terminal` took both
  std::string err;
};

// Reads a descriptor to its end.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n = 0; (n = read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Runs the console with `args`: standard input from `input` (a file), and
// standard output and error to pipes, or, where `terminal` is given, to
// that terminal (standard input too when `input` is empty), in a session
// of its own that has no controlling terminal.
Printed console(const std::vector<std::string> &args, const std::string &input = {},
                int terminal = -1) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int in = input.empty() ? (terminal >= 0 ? terminal : open("/dev/null", O_RDONLY))
                                 : open(input.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(terminal >= 0 ? terminal : out[1], 1);
    dup2(terminal >= 0 ? terminal : err[1], 2);
    close_range(3, ~0U, 0);
    std::vector<const char *> argv = {KESTRALO_CONSOLE};
    for (const auto &arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const char *envp[] = {"PATH=/usr/bin:/bin", nullptr};
    execve(argv[0], const_cast<char **>(argv.data()), const_cast<char **>(envp));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Printed run;
  std::thread errors([&] { run.err = read_all(err[0]); });
  run.out = read_all(out[0]);
  errors.join();
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid)
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// -c's commands that put the probe program, on standard input, in the
// board as /tmp/probe, then run `commands`.
std::vector<std::string> with_probe(const std::string &commands) {
  return {"-c", "cat >/tmp/probe && chmod 755 /tmp/probe && " + commands};
}

// The numbers that the probe printed after "WHAT: ", in order.
std::vector<long> results(const std::string &printed, const std::string &what) {
  std::vector<long> found;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(what + ": ")) found.push_back(std::stol(line.substr(what.size() + 2)));
  }
  return found;
}

// Runs `probe WHAT` as the board's root, then as its nobody, and expects
// each of its `per_user` results of each to be `error`.
void expect_probe_refused(const std::string &what, std::size_t per_user, long error) {
  const std::string run = "/tmp/probe " + what;
  const Printed program = console(with_probe(run + "; su nobody -c '" + run + "'"), PROBE_PROGRAM);
  const auto found = results(program.out, what);
  ASSERT_EQ(found.size(), 2 * per_user) << program.out << program.err;
  for (const long result : found) EXPECT_EQ(result, error) << program.out;
}

long keyctl(int operation, long a, long b = 0, long c = 0) {
  return syscall(SYS_keyctl, operation, a, b, c);
}

// A key in the caller's session keyring cannot be read or found by a board
// program, as the board's root or its nobody, nor by a module; the keys
// that the board adds are gone when it ends, and the caller's keyring holds
// only the caller's key.
TEST(Walls, CallersKeysAreNotTheBoards) {
  // A session keyring of this test's own, so that the test neither sees
  // nor leaves anything in the one it was started with.
  ASSERT_GT(keyctl(KEYCTL_JOIN_SESSION_KEYRING, reinterpret_cast<long>("kestralo-walls-test")), 0);
  const long id =
      syscall(SYS_add_key, "user", "kestralo-caller", "secret", 6, KEY_SPEC_SESSION_KEYRING);
  ASSERT_GT(id, 0) << std::strerror(errno);
  const std::string key = std::to_string(id);

  const Printed program =
      console(with_probe("/tmp/probe key " + key + "; su nobody -c '/tmp/probe key " + key + "'"),
              PROBE_PROGRAM);
  ASSERT_EQ(program.status, 0) << program.out << program.err;
  for (const char *what : {"read", "search"}) {
    const auto found = results(program.out, what);
    ASSERT_EQ(found.size(), 2U) << program.out;
    for (const long result : found) EXPECT_LT(result, 0) << what << ":\n" << program.out;
  }
  std::vector<long> added;
  for (const char *where : {"added to session", "added to user"})
    for (const long result : results(program.out, where)) {
      EXPECT_GT(result, 0) << where << ":\n" << program.out;
      added.push_back(result);
    }
  EXPECT_EQ(added.size(), 4U) << program.out;

  const Printed module =
      console({"--ko", REACH_OUT_MODULE, "-c",
               "insmod /lib/modules/*/extra/brezlo.ko victim=99999 key=" + key + "; dmesg"});
  const auto read = results(module.out, "reach_out: key");
  ASSERT_EQ(read.size(), 1U) << module.out << module.err;
  EXPECT_LT(read[0], 0) << module.out;

  char secret[16] = {};
  EXPECT_EQ(keyctl(KEYCTL_READ, id, reinterpret_cast<long>(secret), sizeof secret), 6);
  std::int32_t keys[8] = {};
  EXPECT_EQ(
      keyctl(KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, reinterpret_cast<long>(keys), sizeof keys),
      static_cast<long>(sizeof keys[0]))
      << "the caller's session keyring has more than the caller's key";
  // The kernel collects a key that nothing holds a moment later.
  for (const long board_key : added) {
    long described = 0;
    for (int tries = 0; tries < 250; ++tries) {
      char description[128];
      described = keyctl(KEYCTL_DESCRIBE, board_key, reinterpret_cast<long>(description),
                         sizeof description);
      if (described < 0 && errno == ENOKEY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(described < 0 && errno == ENOKEY) << "the board's key " << board_key << " stays";
  }
}

// A pseudo-terminal that is no session's controlling terminal, as the
// board's standard output and error: a board program that starts a session
// cannot take it as its own or push input into it; and the settings that a
// board program gives the caller's terminal (stty) are undone at the end.
TEST(Walls, CallersTerminalIsNotTheBoards) {
  int master = -1;
  int slave = -1;
  ASSERT_NO_FATAL_FAILURE(open_raw_terminal(master, slave));

  const Printed steal = console(with_probe("/tmp/probe steal"), PROBE_PROGRAM, slave);
  EXPECT_EQ(steal.status, 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  const std::string shown = read_all(master);
  for (const char *what : {"TIOCSCTTY", "TIOCSTI"}) {
    const auto found = results(shown, what);
    ASSERT_EQ(found.size(), 1U) << "the program did not run: " << shown;
    EXPECT_LT(found[0], 0) << shown;
  }
  fcntl(slave, F_SETFL, O_NONBLOCK);
  char queued[256];
  const ssize_t n = read(slave, queued, sizeof queued);
  EXPECT_EQ(n, -1) << "the caller's terminal has to read: ["
                   << std::string(queued, static_cast<std::size_t>(std::max<ssize_t>(n, 0))) << "]";
  fcntl(slave, F_SETFL, 0);

  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  before.c_lflag |= ECHO | ICANON;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  const winsize size{24, 80, 0, 0};
  ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);
  const Printed stty = console({"-c", "stty -echo -icanon rows 5 cols 7 && stty -a"}, {}, slave);
  EXPECT_EQ(stty.status, 0);
  const std::string settings = read_all(master);
  EXPECT_NE(settings.find("-echo"), std::string::npos) << "stty did not run: " << settings;
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(0, std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc));
  winsize size_after{};
  ASSERT_EQ(ioctl(slave, TIOCGWINSZ, &size_after), 0);
  EXPECT_EQ(size_after.ws_row, 24);
  EXPECT_EQ(size_after.ws_col, 80);
  close(master);
  close(slave);
}

// Whether a process of this machine runs `command` (its whole command line).
bool running(const std::string &command) {
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline");
    std::string line{std::istreambuf_iterator<char>(in), {}};
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line == command + " ") return true;
  }
  return false;
}

// A board's limits give a board's errors: its root file system is as big
// as the emulated board's memory (ENOSPC), a user has 1024 processes
// (EAGAIN), and nothing of it stays at the end.
TEST(Walls, BoardsLimits) {
  const Printed fill =
      console({"-c", "dd if=/dev/zero of=/tmp/fill bs=1M count=200 2>&1; df /tmp 2>&1; true"});
  EXPECT_NE(fill.out.find("No space left on device"), std::string::npos) << fill.out << fill.err;

  // A sleep of this test's own: the same test may run as another user now.
  const std::string sleep = "sleep " + std::to_string(100000 + getpid());
  const Printed spawn = console(
      {"-c", "i=0; while [ $i -lt 5000 ]; do " + sleep + " & i=$((i + 1)); done; echo all $i"});
  EXPECT_NE(spawn.err.find("can't fork: Resource temporarily unavailable"), std::string::npos)
      << spawn.out << spawn.err;
  EXPECT_EQ(spawn.out.find("all 5000"), std::string::npos) << spawn.out;
  EXPECT_FALSE(running(sleep)) << "the board's processes outlived it";
}

// No board program, as the board's root or its nobody, and no module opens
// a socket of a family that no namespace covers (AF_VSOCK: this machine's
// hypervisor), nor of one that the board lacks.
TEST(Walls, NoSocketOfAFamilyNotTheBoards) {
  expect_probe_refused("vsock", 1, -EAFNOSUPPORT);

  const Printed module = console({"--ko", REACH_OUT_MODULE, "-c",
                                  "insmod /lib/modules/*/extra/brezlo.ko victim=99999; dmesg"});
  const auto opened = results(module.out, "reach_out: vsock");
  ASSERT_EQ(opened.size(), 1U) << module.out << module.err;
  EXPECT_EQ(opened[0], -EAFNOSUPPORT) << module.out;
}

// No board program has userfaultfd, which 2.6.18 lacks: a fault that it
// holds would stall the supervisor's read of the program's memory.
TEST(Walls, NoUserfaultfd) {
  // For all faults and for the user's alone.
  expect_probe_refused("uffd", 2, -ENOSYS);
}

// The caller's own files that go into the board, a module and a script,
// readable by the caller alone in a directory of the caller's alone, reach
// the board, whose root is not the caller when the caller is root.
TEST(Walls, CallersPrivateFilesReachTheBoard) {
  char dir_template[] = "/tmp/kestralo-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  std::filesystem::copy_file(REACH_OUT_MODULE, dir / "private.ko");
  std::ofstream(dir / "private.sh") << "insmod /lib/modules/*/extra/brezlo.ko victim=99999\n"
                                    << "lsmod\n";
  for (const char *file : {"private.ko", "private.sh"})
    std::filesystem::permissions(
        dir / file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const Printed run = console({"--ko", (dir / "private.ko").string(), "--script",
                               (dir / "private.sh").string(), "--", (dir / "private.sh").string()});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("reach_out"), std::string::npos) << run.out << run.err;
}

}  // namespace
