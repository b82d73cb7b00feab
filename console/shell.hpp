// The console's shell: reads command lines, expands and redirects them as
// busybox's sh does, and runs them against the emulated board.
#pragma once

#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser.hpp"

namespace hostkernel {
class Process;
}

namespace kestralo {

class Board;

// An open file of the emulated kernel.  The descriptors that refer to it
// share it (dup, and the descriptors a su shell inherits), as descriptors
// share an open file in the kernel; the last one to go closes it.
class KernelFile {
 public:
  KernelFile(hostkernel::Process &owner, int fd) : owner_(owner), fd_(fd) {}
  ~KernelFile();
  KernelFile(const KernelFile &) = delete;
  KernelFile &operator=(const KernelFile &) = delete;

  // 0 or a negative error number, as the system calls return them.
  long write(std::string_view bytes);
  // The bytes read (at most max), empty at end of file; or an error.
  long read(std::string &data, std::size_t max);

 private:
  hostkernel::Process &owner_;
  int fd_;
};

// Where one of the shell's descriptors leads: the console's own standard
// input, output or error (terminal_fd), or an open file of the kernel.
struct Descriptor {
  int terminal_fd = -1;
  std::shared_ptr<KernelFile> file;
};
using Descriptors = std::map<int, Descriptor>;

// The console's standard input, output and error.
Descriptors terminal_descriptors();

// Where command lines come from.
class LineSource {
 public:
  // Lines longer than this are refused (and not kept in memory).
  static constexpr std::size_t max_line = std::size_t{64} * 1024;

  virtual ~LineSource() = default;
  // The next line without its newline, or nullopt at the end of the input.
  // A terminal shows the prompt first.
  virtual std::optional<std::string> next(const std::string &prompt) = 0;
  // Whether no line follows: what is unfinished then stays unfinished.
  virtual bool exhausted() { return false; }
  // How many lines have been read.
  [[nodiscard]] int line() const { return line_; }

 protected:
  int line_ = 0;
};

// The text of sh -c.
class StringSource : public LineSource {
 public:
  explicit StringSource(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> next(const std::string &prompt) override;
  bool exhausted() override { return pos_ >= text_.size(); }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// A script file or a standard input that is not a terminal.
class StreamSource : public LineSource {
 public:
  explicit StreamSource(std::FILE *stream) : stream_(stream) {}
  std::optional<std::string> next(const std::string &prompt) override;
  bool exhausted() override;

 private:
  std::FILE *stream_;
};

class Shell {
 public:
  enum class Mode { interactive, command_string, standard_input, script_file };

  // `name` is $0: "sh", or the script file's name.
  Shell(Board &board, hostkernel::Process &process, Mode mode, std::string name,
        Descriptors descriptors);
  ~Shell();
  // $1, $2, ...: the arguments after the script, as sh has them.
  void set_arguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  Shell(const Shell &) = delete;
  Shell &operator=(const Shell &) = delete;

  // Runs the source's commands until its end or exit: the exit status.
  int run(LineSource &source);

  Board &board() { return board_; }
  hostkernel::Process &process() { return process_; }
  [[nodiscard]] Mode mode() const { return mode_; }
  [[nodiscard]] LineSource *source() const { return source_; }
  [[nodiscard]] const Descriptors &descriptors() const { return fds_; }

  // I/O on the shell's descriptors: 0 (or the bytes read) or a negative
  // error number.
  long write(int fd, std::string_view bytes);
  long read(int fd, std::string &data, std::size_t max);
  // Whether the descriptor leads to a terminal.
  [[nodiscard]] bool is_terminal(int fd) const;

  // A command's line on its standard error.
  void error_line(std::string_view line);
  // The shell's own messages, worded and prefixed as sh prefixes them (its
  // name, and in scripts the line).
  void shell_error(std::string_view message);
  void builtin_error(std::string_view builtin, std::string_view message);

  // Ends the shell after the running command, with this status.
  void request_exit(int status);
  [[nodiscard]] int last_status() const { return status_; }

  // Whether the shell's user has its groups set, as su sets them (the
  // board's first shell has none besides its own group).
  void set_supplementary_groups(bool set) { groups_ = set; }
  [[nodiscard]] bool supplementary_groups() const { return groups_; }

 private:
  void execute(const Program &program);
  int run_list(const AndOrList &list);
  int run_command(const SimpleCommand &command);
  bool apply(const std::vector<Redirection> &redirections);
  bool open_redirection(const Redirection &redirection);
  std::vector<std::string> expand(const Word &word) const;
  std::string expand_joined(const Word &word) const;
  [[nodiscard]] std::string parameter(const std::string &name) const;
  [[nodiscard]] std::string prompt() const;

  Board &board_;
  hostkernel::Process &process_;
  Mode mode_;
  std::string name_;
  std::vector<std::string> arguments_;
  Descriptors fds_;
  std::map<std::string, std::string> variables_;
  LineSource *source_ = nullptr;
  int status_ = 0;
  int line_ = 0;  // the line of the running command
  std::optional<int> exit_;
  bool groups_ = false;
};

}  // namespace kestralo
