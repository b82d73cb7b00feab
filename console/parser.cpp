/*
 * Turns command text into lists of simple commands in one left-to-right pass, with a single cursor
 * and no separate token stage. The main loop gathers words, assignments and redirections into a
 * pending command; separators move it into the pending list, and that into the program. Parameters
 * are only recorded in the words, to be expanded at run time. Unfinished input and errors leave
 * the nested calls as two private exception types, which the entry point turns into the other two
 * kinds of result. An incomplete parse keeps nothing, so the caller parses the whole text again
 * once it has more.
 */
#include "parser.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace kestralo {
namespace {

// Thrown only while final_ is false, so a parse with final set cannot end as Incomplete.
struct NeedMore {};
struct Failed {
  SyntaxError error;
};

// The cast matters: std::isalpha is undefined for a negative char, which a byte above 127 can be.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Characters that end an unquoted word.
bool is_delimiter(char c) {
  // '#' is not among them, so a#b is one word and a comment starts only where a word could.
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

// Good for one call of program(), as the cursor is never reset. The text is a view and must
// outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, int first_line, bool final)
      : s_(text), line_(first_line), final_(final) {}

  // For "a && b; c" the result is two lists: a and b with and_next {true}, then c alone.
  Program program() {
    Program program;
    AndOrList list;
    SimpleCommand command{{}, {}, {}, line_};
    bool need_command = false;  // after && or ||
    auto command_empty = [&] {
      return command.words.empty() && command.assignments.empty() && command.redirections.empty();
    };
    // The new command replaces the moved-from one, and a pending && or || has now got its right
    // side.
    auto push_command = [&] {
      list.commands.push_back(std::move(command));
      command = SimpleCommand{{}, {}, {}, line_};
      need_command = false;
    };
    auto push_list = [&] {
      if (!list.commands.empty()) program.lists.push_back(std::move(list));
      list = AndOrList{};
    };

    for (;;) {
      while (i_ < s_.size() && is_blank(s_[i_])) i_++;
      // Refreshed until the command has content, so after blank lines or comments it still gets
      // the line of its own first piece.
      if (command_empty()) command.line = line_;
      if (i_ == s_.size()) break;
      const char c = s_[i_];
      if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') i_++;
      } else if (c == '\n' || c == ';') {
        if (c == ';' && peek(1) == ';') fail(unexpected(";;"));
        i_++;
        // An empty command at a newline is a blank line or the break allowed after && or ||. The
        // list stays open then, so "a &&" and "b" on the next line make one list.
        if (command_empty()) {
          if (c == ';') fail(unexpected(";"));
        } else {
          push_command();
          if (c == ';' || !need_command) push_list();
        }
        if (c == '\n') line_++;
      } else if ((c == '&' || c == '|') && peek(1) == c) {
        const std::string op(2, c);
        if (command_empty()) fail(unexpected(op));
        i_ += 2;
        push_command();
        // One entry for each operator, added after its left command, which keeps and_next[i]
        // between commands i and i+1.
        list.and_next.push_back(c == '&');
        need_command = true;
      } else if (c == '&' || c == '|' || c == '(' || c == ')') {
        unsupported(std::string(1, c));
      } else if (c == '<' || c == '>') {
        command.redirections.push_back(redirection(c == '<' ? 0 : 1));
      } else if (auto fd = fd_prefix()) {
        // Tried before word(), or the 2 of "2>x" would become an argument. In "a2>x" the word a2
        // is read first, and descriptor 1 is redirected.
        command.redirections.push_back(redirection(*fd));
      } else {
        Word w = word();
        // Only words before the command's name can assign: in "A=1 echo B=2" the B=2 is an
        // argument.
        if (command.words.empty()) {
          if (auto assignment = split_assignment(w)) {
            command.assignments.push_back(std::move(*assignment));
            continue;
          }
        }
        command.words.push_back(std::move(w));
      }
    }
    if (!command_empty()) push_command();
    if (need_command) {
      if (!final_) throw NeedMore{};
      fail(unexpected_end());
    }
    push_list();
    return program;
  }

 private:
  // NUL past the end matches none of the characters compared with it, so callers need no bounds
  // check.
  [[nodiscard]] char peek(std::size_t ahead) const {
    return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0';
  }

  [[noreturn]] static void fail(std::string message) { throw Failed{{std::move(message), false}}; }
  [[noreturn]] static void unsupported(const std::string &what) {
    throw Failed{{"'" + what + "' is not supported by this console", true}};
  }
  static std::string unexpected(std::string_view token) {
    return "syntax error: unexpected \"" + std::string(token) + "\"";
  }
  [[nodiscard]] std::string unexpected_end() const {
    return final_ ? "syntax error: unexpected end of file" : "syntax error: unexpected newline";
  }

  // An unfinished quote or escape: the next line may finish it.
  [[noreturn]] void unfinished(const char *message) const {
    if (!final_) throw NeedMore{};
    fail(message);
  }

  // Digits immediately followed by '<' or '>' name the descriptor.
  std::optional<int> fd_prefix() {
    std::size_t j = i_;
    long fd = 0;
    while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) {
      // The cap keeps long digit strings from overflowing: fd * 10 + 9 is at most 1000009, and
      // 9999999 comes out as 100000.
      fd = std::min(fd * 10 + (s_[j] - '0'), 100000L);
      j++;
    }
    // The cursor has not moved yet, so the 2 of "echo 2 >x" is still there to be read as a word.
    if (j == i_ || j == s_.size() || (s_[j] != '<' && s_[j] != '>')) return std::nullopt;
    i_ = j;
    return static_cast<int>(fd);
  }

  Redirection redirection(int fd) {
    using Op = Redirection::Op;
    const char c = s_[i_++];
    Op op = c == '<' ? Op::read : Op::write;
    const char next = peek(0);
    if (c == '<' && next == '<') unsupported("<<");
    if (c == '<' && next == '&') op = Op::dup_read;
    if (c == '<' && next == '>') op = Op::read_write;
    if (c == '>' && next == '>') op = Op::append;
    if (c == '>' && next == '&') op = Op::dup_write;
    // The two-character operators take their second character here; ">|" is taken below and stays
    // a plain write.
    if (op != Op::read && op != Op::write) i_++;
    if (c == '>' && next == '|') i_++;
    while (i_ < s_.size() && is_blank(s_[i_])) i_++;
    // The target must be on the same line, so this is an error even when more input may follow.
    if (i_ == s_.size()) fail(unexpected_end());
    if (s_[i_] == '\n') fail("syntax error: unexpected newline");
    if (is_delimiter(s_[i_])) {
      // A doubled operator is named whole: "> &&" reports "&&", not "&".
      std::size_t n = 1;
      if ((s_[i_] == '&' || s_[i_] == '|' || s_[i_] == ';' || s_[i_] == '>' || s_[i_] == '<') &&
          peek(1) == s_[i_])
        n = 2;
      fail(unexpected(s_.substr(i_, n)));
    }
    return {fd, op, word()};
  }

  // Literals arrive mostly one character at a time, so neighbours quoted alike are merged: ab'c'
  // gives an unquoted "ab" and a quoted "c". split_assignment relies on this to find the name and
  // '=' in the first part.
  static void add(Word &w, WordPart::Kind kind, std::string_view text, bool quoted) {
    if (kind == WordPart::Kind::literal && !w.parts.empty() &&
        w.parts.back().kind == WordPart::Kind::literal && w.parts.back().quoted == quoted) {
      w.parts.back().text += text;
      return;
    }
    w.parts.push_back({kind, std::string(text), quoted});
  }

  Word word() {
    Word w;
    while (i_ < s_.size() && !is_delimiter(s_[i_])) {
      const char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 == s_.size()) {
          if (!final_) throw NeedMore{};
          add(w, WordPart::Kind::literal, "\\", true);
          i_++;
        } else if (s_[i_ + 1] == '\n') {
          // The pair vanishes and the word goes on in the next line. A word made of nothing else
          // has no parts, and expands to no field.
          i_ += 2;
          line_++;
        } else {
          add(w, WordPart::Kind::literal, s_.substr(i_ + 1, 1), true);
          i_ += 2;
        }
      } else if (c == '\'') {
        const auto end = s_.find('\'', i_ + 1);
        if (end == std::string_view::npos) unfinished("syntax error: unterminated quoted string");
        const auto text = s_.substr(i_ + 1, end - i_ - 1);
        add(w, WordPart::Kind::literal, text, true);
        count_lines(text);
        i_ = end + 1;
      } else if (c == '"') {
        double_quoted(w);
      } else if (c == '$') {
        parameter(w, false);
      } else if (c == '`') {
        unsupported("`");
      } else {
        add(w, WordPart::Kind::literal, s_.substr(i_, 1), false);
        i_++;
      }
    }
    return w;
  }

  void double_quoted(Word &w) {
    i_++;
    // A quoted empty string is still a word.
    add(w, WordPart::Kind::literal, "", true);
    for (;;) {
      if (i_ == s_.size()) unfinished("syntax error: unterminated quoted string");
      const char c = s_[i_];
      if (c == '"') {
        i_++;
        return;
      }
      // Before other characters the backslash is kept, so "\n" in double quotes stays two
      // characters. A backslash that ends the text is added as a literal, and the next turn finds
      // the quote unfinished.
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char next = s_[i_ + 1];
        if (next == '\n') {
          line_++;
        } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
          add(w, WordPart::Kind::literal, s_.substr(i_ + 1, 1), true);
        } else {
          add(w, WordPart::Kind::literal, s_.substr(i_, 2), true);
        }
        i_ += 2;
      } else if (c == '$') {
        parameter(w, true);
      } else if (c == '`') {
        unsupported("`");
      } else {
        if (c == '\n') line_++;
        add(w, WordPart::Kind::literal, s_.substr(i_, 1), true);
        i_++;
      }
    }
  }

  void parameter(Word &w, bool quoted) {
    const char c = peek(1);
    if (c == '(') unsupported("$(");
    if (c == '{') {
      const auto end = s_.find('}', i_ + 2);
      if (end == std::string_view::npos) fail("syntax error: missing '}'");
      const auto name = s_.substr(i_ + 2, end - i_ - 2);
      // In braces one digit is accepted, but ${10} is neither special nor a name and ends as
      // unsupported.
      const bool special = name.size() == 1 && std::string_view("?$#0123456789").find(name[0]) !=
                                                   std::string_view::npos;
      bool valid = !name.empty() && is_name_start(name[0]);
      for (char n : name) valid = valid && is_name_char(n);
      if (!valid && !special) unsupported("${" + std::string(name) + "}");
      w.parts.push_back({WordPart::Kind::parameter, std::string(name), quoted});
      i_ = end + 1;
      return;
    }
    if (c != '\0' && std::string_view("?$#!-@*0123456789").find(c) != std::string_view::npos) {
      w.parts.push_back({WordPart::Kind::parameter, std::string(1, c), quoted});
      // One character is taken, so $10 is $1 followed by a literal 0.
      i_ += 2;
      return;
    }
    if (is_name_start(c)) {
      std::size_t j = i_ + 1;
      while (j < s_.size() && is_name_char(s_[j])) j++;
      w.parts.push_back(
          {WordPart::Kind::parameter, std::string(s_.substr(i_ + 1, j - i_ - 1)), quoted});
      i_ = j;
      return;
    }
    // A '$' that starts no parameter, as in "a$ b", stands for itself.
    add(w, WordPart::Kind::literal, "$", quoted);
    i_++;
  }

  // NAME=value at the start of a command sets a variable.
  static std::optional<std::pair<std::string, Word>> split_assignment(Word &w) {
    // A quoted start rules out an assignment, as in 'A'=1. The word is left unchanged in every
    // case, so the caller can still use it as an argument.
    if (w.parts.empty() || w.parts.front().kind != WordPart::Kind::literal ||
        w.parts.front().quoted)
      return std::nullopt;
    const std::string &first = w.parts.front().text;
    const auto eq = first.find('=');
    if (eq == std::string::npos || eq == 0 || !is_name_start(first[0])) return std::nullopt;
    for (std::size_t k = 0; k < eq; ++k)
      if (!is_name_char(first[k])) return std::nullopt;
    std::pair<std::string, Word> assignment{first.substr(0, eq), Word{}};
    // A=b$C gives the name A and the parts "b" and parameter C; for A= the first part is empty.
    assignment.second.parts.push_back({WordPart::Kind::literal, first.substr(eq + 1), true});
    for (std::size_t k = 1; k < w.parts.size(); ++k) assignment.second.parts.push_back(w.parts[k]);
    return assignment;
  }

  void count_lines(std::string_view text) {
    for (char c : text) line_ += c == '\n';
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int line_;
  bool final_;
};

}  // namespace

// The view is needed only during the call, since the result holds its own strings.
ParseResult parse(std::string_view text, int first_line, bool final) {
  try {
    return Parser(text, first_line, final).program();
  } catch (const NeedMore &) {
    return Incomplete{};
  } catch (const Failed &failed) {
    return failed.error;
  }
}

}  // namespace kestralo
