// Command lines typed at a terminal: line editing, history and completion
// of the board's commands and paths, from GNU readline.
#pragma once

#include "shell.hpp"

namespace kestralo {

class Board;

class TerminalSource : public LineSource {
 public:
  explicit TerminalSource(Board &board);
  ~TerminalSource() override;
  TerminalSource(const TerminalSource &) = delete;
  TerminalSource &operator=(const TerminalSource &) = delete;

  // Ctrl-C drops the line being typed and prompts again.
  std::optional<std::string> next(const std::string &prompt) override;

 private:
  std::string history_file_;
};

}  // namespace kestralo
