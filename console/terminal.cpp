#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

#include "fail.hpp"

namespace kestralo {
namespace {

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

}  // namespace

int signal_fd(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) {
    std::signal(signal, SIG_DFL);
    sigaddset(&set, signal);
  }
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  const int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) fail("signalfd");
  return fd;
}

int wait_for(pid_t supervisor, int control) {
  const int signals = signal_fd({SIGINT, SIGQUIT, SIGCHLD});
  // The board's programs may set the caller's terminal as they please
  // (stty -echo, stty rows 5); it is as it was when the board ends.
  struct Saved {
    int fd;
    termios attributes;
    winsize size;
  };
  std::vector<Saved> saved;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    Saved terminal{fd, {}, {}};
    if (::tcgetattr(fd, &terminal.attributes) == 0 && ::ioctl(fd, TIOCGWINSZ, &terminal.size) == 0)
      saved.push_back(terminal);
  }
  int status = -1;
  while (status < 0) {
    signalfd_siginfo info;
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGCHLD) {
      int child = 0;
      if (::waitpid(supervisor, &child, WNOHANG) == supervisor) status = exit_status(child);
      continue;
    }
    if (info.ssi_signo == SIGQUIT) {
      // The escape of a scripted run: the board ends, whatever it does.
      ::kill(supervisor, SIGKILL);
      ::waitpid(supervisor, nullptr, 0);
      status = 128 + SIGQUIT;
      continue;
    }
    const auto signal = static_cast<unsigned char>(info.ssi_signo);
    (void)!::write(control, &signal, 1);
  }
  for (const auto &[fd, attributes, size] : saved) {
    ::tcsetattr(fd, TCSANOW, &attributes);
    // Only a changed size is set again: setting it signals the caller.
    winsize now{};
    if (::ioctl(fd, TIOCGWINSZ, &now) == 0 && std::memcmp(&now, &size, sizeof now) != 0)
      ::ioctl(fd, TIOCSWINSZ, &size);
  }
  return status;
}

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
        if (::waitpid(supervisor, &child, WNOHANG) == supervisor) status = exit_status(child);
      } else {
        ::kill(supervisor, SIGKILL);
        ::waitpid(supervisor, nullptr, 0);
        status = 128 + static_cast<int>(info.ssi_signo);
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      const auto *escape =
          n > 0
              ? static_cast<const char *>(std::memchr(buf, escape_key, static_cast<std::size_t>(n)))
              : nullptr;
      const auto size =
          static_cast<std::size_t>(escape != nullptr ? escape - buf : std::max<ssize_t>(n, 0));
      if (n <= 0 || !write_all(master, buf, size)) input = false;
      if (escape != nullptr) {
        // Whatever the board does, even one that no longer reads its
        // terminal: the board ends, as when its power goes.
        ::kill(supervisor, SIGKILL);
        ::waitpid(supervisor, nullptr, 0);
        status = escaped;
      }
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

}  // namespace kestralo
