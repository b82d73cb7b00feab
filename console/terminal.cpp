#include "terminal.hpp"

#include <readline/history.h>
#include <readline/readline.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "board.hpp"
#include "commands.hpp"

namespace kestralo {
namespace {

volatile std::sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

// The line that the readline callback delivered.
std::optional<std::string> typed;
bool line_done = false;

void on_line(char *line) {
  typed = line != nullptr ? std::optional<std::string>(line) : std::nullopt;
  std::free(line);
  line_done = true;
  rl_callback_handler_remove();
}

Board *completion_board = nullptr;
std::vector<std::string> candidates;
std::size_t candidate = 0;

// Completes command names in the first word, and the emulated kernel's
// paths elsewhere: never the host's files.
char *complete(const char *text, int state) {
  if (state == 0) {
    candidates.clear();
    candidate = 0;
    const std::string_view word(text);
    const bool first_word =
        rl_point == static_cast<int>(word.size()) ||
        std::string_view(rl_line_buffer, static_cast<std::size_t>(rl_point) - word.size())
                .find_first_not_of(" \t") == std::string_view::npos;
    if (first_word && !word.starts_with('/')) {
      for (const auto &c : commands())
        if (c.name.starts_with(word)) candidates.emplace_back(c.name);
      candidates.emplace_back("exec");
    } else if (word.starts_with('/')) {
      const auto slash = word.rfind('/');
      const std::string dir(word.substr(0, slash == 0 ? 1 : slash));
      const std::string_view base = word.substr(slash + 1);
      for (const auto &e : completion_board->kernel().list_directory(dir)) {
        if (!std::string_view(e.name).starts_with(base)) continue;
        const bool is_dir = (e.mode & 0170000) == 0040000;
        candidates.push_back(std::string(word.substr(0, slash + 1)) + e.name + (is_dir ? "/" : ""));
      }
    }
  }
  while (candidate < candidates.size()) {
    const std::string &c = candidates[candidate++];
    if (c.starts_with(text)) return strdup(c.c_str());
  }
  return nullptr;
}

char **attempt_completion(const char *text, int, int) {
  rl_attempted_completion_over = 1;
  const auto *start = text;
  char **matches = rl_completion_matches(start, complete);
  if (matches != nullptr && matches[1] == nullptr && std::string_view(matches[0]).ends_with('/'))
    rl_completion_append_character = '\0';
  else
    rl_completion_append_character = ' ';
  return matches;
}

}  // namespace

TerminalSource::TerminalSource(Board &board) {
  completion_board = &board;
  rl_catch_signals = 0;
  rl_readline_name = "kestralo";
  rl_attempted_completion_function = attempt_completion;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  if (const char *home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    history_file_ = std::string(home) + "/.kestralo_history";
    read_history(history_file_.c_str());
  }
}

TerminalSource::~TerminalSource() {
  if (!history_file_.empty()) {
    write_history(history_file_.c_str());
    history_truncate_file(history_file_.c_str(), 1000);
  }
  completion_board = nullptr;
  std::signal(SIGINT, SIG_DFL);
}

std::optional<std::string> TerminalSource::next(const std::string &prompt) {
  line_done = false;
  typed.reset();
  rl_callback_handler_install(prompt.c_str(), on_line);
  while (!line_done) {
    fd_set input;
    FD_ZERO(&input);
    FD_SET(STDIN_FILENO, &input);
    const int ready = select(STDIN_FILENO + 1, &input, nullptr, nullptr, nullptr);
    if (ready < 0 && errno == EINTR) {
      if (interrupted != 0) {
        interrupted = 0;
        rl_free_line_state();
        rl_callback_sigcleanup();
        rl_crlf();
        rl_replace_line("", 0);
        rl_on_new_line();
        rl_redisplay();
      }
      continue;
    }
    if (ready < 0) {
      rl_callback_handler_remove();
      return std::nullopt;
    }
    rl_callback_read_char();
  }
  if (!typed) return std::nullopt;
  if (typed->find_first_not_of(" \t") != std::string::npos) add_history(typed->c_str());
  line_++;
  return typed;
}

}  // namespace kestralo
