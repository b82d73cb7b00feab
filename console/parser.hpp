// The console shell's grammar: words with quoting and parameters, simple
// commands with redirections, joined by ';', newlines, '&&' and '||'.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestralo {

// A piece of a word: literal text, or a parameter ($?, $NAME, ${NAME}) that
// is expanded when the command runs.
struct WordPart {
  enum class Kind { literal, parameter };
  Kind kind;
  std::string text;  // the text, or the parameter's name
  bool quoted;       // quoted text is never split into fields
};

struct Word {
  std::vector<WordPart> parts;
};

struct Redirection {
  enum class Op { read, write, append, read_write, dup_read, dup_write };
  int fd;
  Op op;
  Word target;
};

struct SimpleCommand {
  std::vector<std::pair<std::string, Word>> assignments;
  std::vector<Word> words;
  std::vector<Redirection> redirections;
  int line;  // the input line that the command starts on
};

// Commands joined by && and ||: and_next[i] joins commands[i] and [i+1].
struct AndOrList {
  std::vector<SimpleCommand> commands;
  std::vector<bool> and_next;
};

struct Program {
  std::vector<AndOrList> lists;
};

// The text ends inside a construct that the next line continues.
struct Incomplete {};

struct SyntaxError {
  std::string message;  // as the shell words it, without the "sh: " prefix
  bool unsupported;     // valid shell, but beyond what this console runs
};

using ParseResult = std::variant<Program, Incomplete, SyntaxError>;

// Parses the text of one or more input lines (joined by newlines), whose
// first line is `first_line`.  `final` says that no more input follows:
// then an unfinished construct is an error rather than Incomplete.
ParseResult parse(std::string_view text, int first_line, bool final);

}  // namespace kestralo
