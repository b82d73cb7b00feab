/*
 * Reads command lines from a source, parses them until they are complete and runs the commands one
 * after another for a single process. The shell keeps its own descriptor table, whose entries
 * stand for a descriptor of the console or for a shared file opened through the process.
 * Redirections edit that table before a command runs, and a saved copy restores it afterwards,
 * except for exec without a command. The last status decides && and || and gives $?, and a
 * requested exit stops the loops at their next check. Error messages go through entry 2 of the
 * same table, so they follow its redirections.
 */
#include "shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board.hpp"
#include "commands.hpp"
#include "hostkernel/process.hpp"

namespace kestralo {
namespace {

// Reads and writes go through one user buffer of this size per process.
constexpr std::size_t io_chunk = std::size_t{64} * 1024;

// Takes a negative result as the calls return it, so -ENOENT gives the text for ENOENT.
std::string errno_text(long err) { return std::strerror(static_cast<int>(-err)); }

// Stricter than std::stoi, which would also accept a sign, leading blanks or trailing text.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Handles partial writes, and gives up silently on failure, as an error message has nowhere else
// to go.
void put_terminal(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Table entries share the file through a shared_ptr, so this runs when the last copy goes, saved
// tables included. The owning process must still exist then.
KernelFile::~KernelFile() { owner_.close(fd_); }

// Returns 0 once everything is written, not a count, or a negative error. The bytes pass through
// the process's scratch memory in chunks: 100000 bytes are offered as 65536 and then 34464.
long KernelFile::write(std::string_view bytes) {
  auto *buffer = owner_.memory().scratch(io_chunk);
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), io_chunk);
    std::memcpy(buffer, bytes.data(), n);
    const ssize_t written = owner_.write(fd_, buffer, n);
    if (written < 0) return written;
    // Without this, a write that takes nothing would repeat forever.
    if (written == 0) return -EIO;
    // Bounded by n, because remove_prefix is undefined beyond the end of the view.
    bytes.remove_prefix(std::min(static_cast<std::size_t>(written), n));
  }
  return 0;
}

// One read of at most io_chunk bytes, so a caller that wants more must call again. On an error
// data is left as it was.
long KernelFile::read(std::string &data, std::size_t max) {
  auto *buffer = owner_.memory().scratch(io_chunk);
  const ssize_t n = owner_.read(fd_, buffer, std::min(max, io_chunk));
  if (n < 0) return n;
  data.assign(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(n));
  return n;
}

Descriptors terminal_descriptors() {
  return {{0, {0, nullptr}}, {1, {1, nullptr}}, {2, {2, nullptr}}};
}

std::optional<std::string> StringSource::next(const std::string &) {
  // "a\n" gives one line, not a second empty one after the newline, but an empty text still gives
  // one empty line while line_ is 0.
  if (pos_ > text_.size() || (pos_ == text_.size() && line_ > 0)) return std::nullopt;
  const auto end = std::min(text_.find('\n', pos_), text_.size());
  std::string line = text_.substr(pos_, end - pos_);
  pos_ = end + 1;
  line_++;
  std::erase(line, '\0');
  return line;
}

// An overlong line is kept to max_line + 1 characters, just enough for Shell::run to see that it
// is too long. The rest is read and dropped, so the next call starts at the next line.
std::optional<std::string> StreamSource::next(const std::string &) {
  std::string line;
  bool any = false;
  int c;
  while ((c = std::getc(stream_)) != EOF) {
    any = true;
    if (c == '\n') break;
    // sh drops NUL bytes; a line too long to run is not kept whole.
    if (c != '\0' && line.size() <= max_line) line.push_back(static_cast<char>(c));
  }
  // A last line without a newline still counts; only an end before any character finishes the
  // source.
  if (!any) return std::nullopt;
  line_++;
  return line;
}

// Looks ahead by reading one character and putting it back, so it can wait for input.
bool StreamSource::exhausted() {
  const int c = std::getc(stream_);
  if (c == EOF) return true;
  std::ungetc(c, stream_);
  return false;
}

Shell::Shell(Board &board, hostkernel::Process &process, Mode mode, std::string name,
             Descriptors descriptors)
    : board_(board),
      process_(process),
      mode_(mode),
      name_(std::move(name)),
      fds_(std::move(descriptors)) {}

Shell::~Shell() = default;

std::string Shell::prompt() const {
  if (mode_ != Mode::interactive) return {};
  return process_.credentials().privileged() ? "kestralo:/# " : "kestralo:/$ ";
}

// The outer source is put back at the end, so a run can nest inside another. An exit requested in
// it stays set and ends the outer run too.
int Shell::run(LineSource &source) {
  LineSource *outer = source_;
  source_ = &source;
  while (!exit_) {
    auto line = source.next(prompt());
    if (!line) break;
    if (line->size() > LineSource::max_line) {
      // No command of this line will run to set line_, so it is set here for the message.
      line_ = source.line();
      shell_error("line too long");
      status_ = 2;
      continue;
    }
    std::string text = std::move(*line);
    const int first = source.line();
    bool ended_inside = false;
    ParseResult result = parse(text, first, false);
    while (std::holds_alternative<Incomplete>(result)) {
      auto more = source.next(mode_ == Mode::interactive ? "> " : "");
      // Parsing with final set gives a program or an error, never Incomplete, so the loop must end
      // here.
      if (!more || more->size() > LineSource::max_line || text.size() > LineSource::max_line) {
        result = parse(text, first, true);
        // sh counts the newline that it read past, looking for the end.
        ended_inside = !more;
        break;
      }
      text += '\n';
      text += *more;
      result = parse(text, first, false);
    }
    // At the end of the input sh words some errors differently.
    if (std::holds_alternative<SyntaxError>(result) && source.exhausted())
      result = parse(text, first, true);
    if (const auto *error = std::get_if<SyntaxError>(&result)) {
      line_ = source.line() + (ended_inside ? 1 : 0);
      shell_error(error->message);
      // An unsupported construct also gives status 2, but a script goes on after it.
      status_ = 2;
      // A script stops at a syntax error, as sh's does.
      if (mode_ != Mode::interactive && !error->unsupported) exit_ = 2;
      continue;
    }
    execute(std::get<Program>(result));
  }
  source_ = outer;
  return exit_.value_or(status_);
}

// Keeps the low eight bits: 256 becomes 0 and -1 becomes 255.
void Shell::request_exit(int status) { exit_ = status & 0xff; }

void Shell::execute(const Program &program) {
  for (const auto &list : program.lists) {
    if (exit_) return;
    status_ = run_list(list);
  }
}

// Both operators rank equally, from left to right. In "false && a || b" a is skipped, the status
// stays 1 and b runs. The list must not be empty, which the parser ensures.
int Shell::run_list(const AndOrList &list) {
  // $? follows each command, also within the list.
  status_ = run_command(list.commands.front());
  for (std::size_t i = 1; i < list.commands.size() && !exit_; ++i) {
    const bool run_next = list.and_next[i - 1] ? status_ == 0 : status_ != 0;
    if (run_next) status_ = run_command(list.commands[i]);
  }
  return status_;
}

int Shell::run_command(const SimpleCommand &command) {
  line_ = command.line;
  std::vector<std::string> args;
  // A word can give no field or several, so a command made only of an unset $A ends up without
  // arguments.
  for (const auto &word : command.words) {
    auto fields = expand(word);
    args.insert(args.end(), std::make_move_iterator(fields.begin()),
                std::make_move_iterator(fields.end()));
  }

  if (args.empty()) {
    // Done in order, so in "A=1 B=$A" the second sees the first. The redirections then still open
    // their files, as ">f" alone creates f.
    for (const auto &[name, value] : command.assignments) variables_[name] = expand_joined(value);
    const Descriptors saved = fds_;
    const bool ok = apply(command.redirections);
    fds_ = saved;
    return ok ? 0 : 1;
  }

  // exec: its redirections stay for the commands after it; with a command,
  // the command is the shell's last.
  const bool exec = args.front() == "exec";
  if (exec) {
    args.erase(args.begin());
    if (args.empty()) {
      if (apply(command.redirections)) return 0;
      // A failed exec redirection ends a script but leaves an interactive shell running.
      if (mode_ != Mode::interactive) exit_ = 1;
      return 1;
    }
  }

  // Looked up before the redirections, so an unknown name creates no files and its message goes to
  // the shell's own descriptor 2.
  const Command *found = find_command(args.front());
  if (found == nullptr) {
    shell_error(args.front() + ": not found");
    if (exec) exit_ = 127;
    return 127;
  }
  // The copy also keeps the shell's files open while the command's redirections replace them in
  // the table.
  const Descriptors saved = fds_;
  int status = 1;
  if (apply(command.redirections)) status = found->run(*this, args);
  fds_ = saved;
  // A command that has already requested an exit keeps the status it asked for.
  if (exec && !exit_) exit_ = status;
  return status;
}

// Goes from left to right and stops at the first failure. With ">f 2>&1" both end in f; with "2>&1
// >f" descriptor 2 stays where 1 was.
bool Shell::apply(const std::vector<Redirection> &redirections) {
  return std::all_of(redirections.begin(), redirections.end(),
                     [this](const Redirection &r) { return open_redirection(r); });
}

bool Shell::open_redirection(const Redirection &redirection) {
  using Op = Redirection::Op;
  const std::string target = expand_joined(redirection.target);
  Op op = redirection.op;
  if (op == Op::dup_read || op == Op::dup_write) {
    if (target == "-") {
      fds_.erase(redirection.fd);
      return true;
    }
    if (all_digits(target)) {
      // More than six digits count as not open, which also keeps std::stoi from throwing on a huge
      // number.
      const auto it = target.size() > 6 ? fds_.end() : fds_.find(std::stoi(target));
      if (it == fds_.end()) {
        shell_error(target + ": Bad file descriptor");
        return false;
      }
      // The copy shares the open file, so it stays open until both entries are gone.
      const Descriptor copy = it->second;
      fds_[redirection.fd] = copy;
      return true;
    }
    if (op == Op::dup_read) {
      shell_error(target + ": Bad file descriptor");
      return false;
    }
    // ">&log" with a name is a plain write to log, for the one descriptor only.
    op = Op::write;
  }

  int flags = O_RDONLY;
  if (op == Op::write) flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (op == Op::append) flags = O_WRONLY | O_CREAT | O_APPEND;
  if (op == Op::read_write) flags = O_RDWR | O_CREAT;
  // The console's working directory is the board's root.
  const std::string path = target.starts_with('/') ? target : "/" + target;
  // An empty target would turn into "/" above, so it fails as missing without an open.
  const int fd = target.empty() ? -ENOENT : process_.open(path, flags);
  if (fd < 0) {
    const bool create = op != Op::read;
    const bool missing = fd == -ENOENT || fd == -ENOTDIR;
    const std::string why =
        missing ? (create ? "nonexistent directory" : "no such file") : errno_text(fd);
    shell_error((create ? "can't create " : "can't open ") + target + ": " + why);
    return false;
  }
  // The new KernelFile takes over fd and closes it; -1 marks the entry as no terminal.
  fds_[redirection.fd] = Descriptor{-1, std::make_shared<KernelFile>(process_, fd)};
  return true;
}

std::string Shell::parameter(const std::string &name) const {
  if (name == "?") return std::to_string(status_);
  if (name == "$") return std::to_string(::getpid());
  if (name == "#") return std::to_string(arguments_.size());
  if (name == "0") return name_;
  if (name.size() == 1 && name[0] >= '1' && name[0] <= '9') {
    const auto index = static_cast<std::size_t>(name[0] - '1');
    return index < arguments_.size() ? arguments_[index] : std::string();
  }
  if (name == "-") return mode_ == Mode::interactive ? "i" : "";
  const auto it = variables_.find(name);
  return it == variables_.end() ? std::string() : it->second;
}

// With A set to "b c", the word x$A gives the fields "xb" and "c", while x"$A" gives the single
// field "xb c".
std::vector<std::string> Shell::expand(const Word &word) const {
  std::vector<std::string> fields;
  std::string current;
  bool have = false;  // whether current is a field, even an empty one
  for (const auto &part : word.parts) {
    const std::string text =
        part.kind == WordPart::Kind::literal ? part.text : parameter(part.text);
    if (part.quoted || part.kind == WordPart::Kind::literal) {
      current += text;
      // Quotes make a field even of nothing: "$A" with A unset is one empty argument, a bare $A
      // none.
      have = have || part.quoted || !text.empty();
      continue;
    }
    // An unquoted expansion splits into fields at blanks.
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n') {
        if (have) fields.push_back(std::move(current));
        current.clear();
        have = false;
      } else {
        current += c;
        have = true;
      }
    }
  }
  if (have) fields.push_back(std::move(current));
  return fields;
}

// Never splits, so ">$A" with A set to "b c" opens one file of that name.
std::string Shell::expand_joined(const Word &word) const {
  std::string out;
  for (const auto &part : word.parts)
    out += part.kind == WordPart::Kind::literal ? part.text : parameter(part.text);
  return out;
}

// Returns 0 or a negative error, like KernelFile::write.
long Shell::write(int fd, std::string_view bytes) {
  const auto it = fds_.find(fd);
  if (it == fds_.end()) return -EBADF;
  const Descriptor &d = it->second;
  if (d.file) return d.file->write(bytes);
  if (d.terminal_fd == 0) return -EBADF;
  while (!bytes.empty()) {
    const ssize_t n = ::write(d.terminal_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Cleared first, so data is empty after any failure.
long Shell::read(int fd, std::string &data, std::size_t max) {
  data.clear();
  const auto it = fds_.find(fd);
  if (it == fds_.end()) return -EBADF;
  if (it->second.file) return it->second.file->read(data, max);
  // The console's own input holds the commands, not data for them.
  return it->second.terminal_fd == 0 ? 0 : -EBADF;
}

bool Shell::is_terminal(int fd) const {
  const auto it = fds_.find(fd);
  return it != fds_.end() && !it->second.file && it->second.terminal_fd >= 0 &&
         ::isatty(it->second.terminal_fd) == 1;
}

// In "2>f >/no/x" the complaint about the second redirection lands in f, as the first is already
// in force. With descriptor 2 closed the message is dropped.
void Shell::error_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  const auto it = fds_.find(2);
  if (it == fds_.end()) return;
  if (it->second.file) {
    (void)it->second.file->write(text);
  } else {
    put_terminal(it->second.terminal_fd, text);
  }
}

void Shell::shell_error(std::string_view message) {
  if (mode_ == Mode::script_file)
    error_line(name_ + ": line " + std::to_string(line_) + ": " + std::string(message));
  else
    error_line("sh: " + std::string(message));
}

// A script's messages start with its name, the others with sh, and only interactive ones have no
// line number.
void Shell::builtin_error(std::string_view builtin, std::string_view message) {
  const std::string b(builtin);
  const std::string m(message);
  switch (mode_) {
    case Mode::script_file:
      error_line(name_ + ": " + b + ": line " + std::to_string(line_) + ": " + m);
      break;
    case Mode::command_string:
      // sh counts the lines of -c text from 0.
      error_line("sh: " + b + ": line " + std::to_string(line_ - 1) + ": " + m);
      break;
    case Mode::standard_input:
      error_line("sh: " + b + ": line " + std::to_string(line_) + ": " + m);
      break;
    case Mode::interactive:
      error_line("sh: " + b + ": " + m);
      break;
  }
}

}  // namespace kestralo
