/*
 * Carries out the commands of the emulated board's shell by acting on the emulated kernel instead
 * of starting programs. find_command maps a typed name to an entry of one constant table, whose
 * function takes the shell and the typed words and returns an exit status. Through the shell a
 * command reaches its input and output, the process whose credentials decide what it may do, and
 * the board with its kernel. Failures come back from those calls as negative errno values, which
 * the helpers at the top turn into messages in the applet's name. Several commands build their
 * whole output as one string and finish in emit.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "board.hpp"
#include "hostkernel/board.hpp"
#include "hostkernel/modules.hpp"
#include "hostkernel/process.hpp"
#include "shell.hpp"

namespace kestralo {
namespace {

using Args = std::vector<std::string>;

// Takes the negative errno that kernel calls return, so errno_text(-ENOENT) gives the text for
// ENOENT. A positive errno must be negated by the caller first.
std::string errno_text(long err) { return std::strerror(static_cast<int>(-err)); }

// A relative path is taken from the root. Unlike normalize_path, this leaves "." and ".." and
// doubled slashes as they are.
std::string board_path(std::string_view path) {
  return path.starts_with('/') ? std::string(path) : "/" + std::string(path);
}

// Writes a command's output; a failed write is reported in the applet's name.
int emit(Shell &sh, std::string_view applet, std::string_view text) {
  // Nothing to print counts as success without touching descriptor 1, so an empty listing cannot
  // fail on a closed or full output.
  if (text.empty()) return 0;
  const long err = sh.write(1, text);
  if (err == 0) return 0;
  sh.error_line(std::string(applet) + ": write error: " + errno_text(err));
  return 1;
}

int usage(Shell &sh, std::string_view synopsis) {
  sh.error_line("Usage: " + std::string(synopsis));
  return 1;
}

// Returns the failure status as well as printing, so that a caller can return the call itself.
int invalid_option(Shell &sh, std::string_view applet, char option) {
  sh.error_line(std::string(applet) + ": invalid option -- '" + std::string(1, option) + "'");
  return 1;
}

// Splits leading "-abc" arguments into option letters, all of which must be
// in `known`; the index of the first operand, or nullopt after reporting.
std::optional<std::size_t> options(Shell &sh, const Args &args, std::string_view known,
                                   std::string &seen) {
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string &a = args[i];
    // "--" is consumed: the operands start after it, even if they begin with a dash.
    if (a == "--") return i + 1;
    // A lone "-" is an operand, not an option; cat relies on this to read standard input. The
    // first operand ends the options, so a later "-x" is left to the command.
    if (a.size() < 2 || a[0] != '-') break;
    for (char c : std::string_view(a).substr(1)) {
      if (known.find(c) == std::string_view::npos) {
        invalid_option(sh, args[0], c);
        return std::nullopt;
      }
      // Letters are kept in the order given, with repeats; callers test for them with has.
      seen += c;
    }
  }
  return i;
}

bool has(const std::string &seen, char c) { return seen.find(c) != std::string::npos; }

// A whole kernel file, read as the shell's process reads it.
long read_whole(Shell &sh, std::string_view path, std::string &out) {
  // A failed open returns before `out` is cleared, while a failed read leaves in it what had been
  // read so far. Callers must look at the result before using the text: 0 is success, a negative
  // value the errno.
  const int fd = sh.process().open(board_path(path), O_RDONLY);
  if (fd < 0) return fd;
  KernelFile file(sh.process(), fd);
  out.clear();
  std::string chunk;
  for (;;) {
    const long n = file.read(chunk, 4096);
    if (n < 0) return n;
    if (n == 0) return 0;
    out += chunk;
  }
}

// Runs of the separator count as one and empty fields are dropped: "a  b" split at ' ' gives "a"
// and "b". The pieces are views into `text`, so the string behind it must outlive the result.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // With no separator left, find gives npos and the minimum turns it into the end of the text,
    // so the last piece is still taken. The same bound two lines down keeps remove_prefix from
    // going past the end.
    const auto end = std::min(text.find(sep), text.size());
    if (end > 0) out.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

// Text already as wide as the column is kept whole, here and in pad_left: a long name pushes the
// columns after it aside rather than being cut.
std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}
std::string pad_left(std::string_view s, std::size_t width) {
  std::string out;
  if (s.size() < width) out.append(width - s.size(), ' ');
  return out + std::string(s);
}

// Reads a number with C prefixes: "31", "0x1F" and "037" all give 31. Signs, trailing characters
// and values too large for 64 bits give nullopt.
std::optional<unsigned long long> parse_number(std::string_view text) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  int base = 10;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    // What remains may be empty, as for a bare "0x"; the check after the conversion refuses that.
    // A single "0" never gets here and is read as decimal.
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- modules ----

// "brezlo", "brezlo.ko", "/lib/modules/.../brezlo.ko" all name the module brezlo.
std::string module_name(std::string_view arg) {
  if (const auto slash = arg.rfind('/'); slash != std::string_view::npos)
    arg.remove_prefix(slash + 1);
  // The suffix is removed before dashes are replaced, so "/tmp/a-b.ko" becomes "a_b". Loaded
  // modules are listed with underscores, and names are compared exactly later on.
  if (arg.ends_with(".ko")) arg.remove_suffix(3);
  std::string name(arg);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The load-time settings as the module tools pass them to the kernel.
std::string settings(const Args &args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string &a = args[i];
    const auto eq = a.find('=');
    // A value with a space is quoted after its '=', so the kernel's parser keeps it as one
    // setting: the argument `x=1 2` is passed as `x="1 2"`. An argument with a space but no '=' is
    // passed unquoted.
    if (a.find(' ') != std::string::npos && eq != std::string::npos)
      out += a.substr(0, eq + 1) + "\"" + a.substr(eq + 1) + "\"";
    else
      out += a;
    // Every setting is followed by a space, the last one too; with no settings the string is
    // empty.
    out += ' ';
  }
  return out;
}

// The words of the module tools for a failed load.
std::string load_error(long err) {
  // These errno values have a meaning of their own when a module is loaded, which strerror's
  // general text would hide: ENOENT here is about a symbol or parameter, not a missing file. For
  // that reason cmd_insmod uses errno_text, not this function, when the file itself is not found.
  switch (-err) {
    case ENOENT:
      return "unknown symbol in module, or unknown parameter";
    case ESRCH:
      return "module has wrong symbol version";
    case ENOEXEC:
      return "invalid module format";
    case ENOSYS:
      return "kernel does not support requested operation";
    default:
      return errno_text(err);
  }
}

// Expects a name with underscores, as module_name returns it. If /proc/modules cannot be read, the
// module counts as not loaded.
bool module_loaded(Shell &sh, const std::string &name) {
  std::string modules;
  if (read_whole(sh, "/proc/modules", modules) != 0) return false;
  for (auto line : split(modules, '\n'))
    if (line.substr(0, line.find(' ')) == name) return true;
  return false;
}

int cmd_insmod(Shell &sh, const Args &args) {
  if (args.size() < 2) return usage(sh, "insmod FILE [SYMBOL=VALUE]...");
  // The path is resolved before the kernel is asked, so a path that names no module file fails
  // here and the loader never sees it.
  const auto file = sh.board().module_file(args[1]);
  if (!file) {
    sh.error_line("insmod: can't insert '" + args[1] + "': " + errno_text(-ENOENT));
    // This gives 254, as ENOENT is 2. A load that the kernel refuses returns the positive errno
    // instead, for example 17 for -EEXIST.
    return 256 - ENOENT;
  }
  const int err = sh.process().init_module(*file, settings(args, 2));
  if (err == 0) return 0;
  sh.error_line("insmod: can't insert '" + args[1] + "': " + load_error(err));
  return -err & 0xff;
}

int unload(Shell &sh, std::string_view applet, const std::string &name) {
  // O_NONBLOCK asks the kernel to refuse at once when the module is in use, rather than wait until
  // its last user lets go; the shell would otherwise be held up.
  const int err = sh.process().delete_module(name, O_NONBLOCK | O_EXCL);
  if (err == 0) return 0;
  sh.error_line(std::string(applet) + ": can't unload module '" + name + "': " + errno_text(err));
  return 1;
}

// The option letters are accepted but change nothing. Each operand may be a name or a path, since
// module_name reduces both to the same form.
int cmd_rmmod(Shell &sh, const Args &args) {
  std::string seen;
  const auto first = options(sh, args, "wfa", seen);
  if (!first) return 1;
  if (*first == args.size()) return usage(sh, "rmmod [-wfa] [MODULE]...");
  // Statuses are combined with OR, so one module that will not unload does not keep the rest from
  // being tried, yet the command still fails.
  int status = 0;
  for (std::size_t i = *first; i < args.size(); ++i)
    status |= unload(sh, "rmmod", module_name(args[i]));
  return status;
}

int cmd_modprobe(Shell &sh, const Args &args) {
  std::string seen;
  const auto first = options(sh, args, "alrqvsDb", seen);
  if (!first) return 1;
  if (*first == args.size()) return 0;
  const bool quiet = has(seen, 'q');
  const bool remove = has(seen, 'r');
  Board &board = sh.board();
  // Quiet mode suppresses the message but not the failure: the caller still gets false and returns
  // 1.
  auto known = [&](const std::string &name) {
    if (name == Board::installed_module) return true;
    if (!quiet) sh.error_line("modprobe: module " + name + " not found in modules.dep");
    return false;
  };

  if (remove) {
    int status = 0;
    for (std::size_t i = *first; i < args.size(); ++i) {
      const std::string name = module_name(args[i]);
      if (!known(name)) {
        status = 1;
        continue;
      }
      // A known module that is not loaded is passed over and counts as removed, where rmmod would
      // report the kernel's error.
      if (module_loaded(sh, name)) status |= unload(sh, "modprobe", name);
    }
    return status;
  }

  // modprobe names a module, not a file: "brezlo.ko" is not one.
  std::string name = args[*first];
  std::replace(name.begin(), name.end(), '-', '_');
  if (!known(name)) return 1;
  // Already loaded is success, and settings given on the command line are then not applied.
  if (module_loaded(sh, name)) return 0;
  // Used below without a check: the installed path is one that module_file accepts by its
  // contract.
  const auto file = board.module_file(board.installed_path());
  const int err = sh.process().init_module(*file, settings(args, *first + 1));
  // EEXIST means that the module is there after all, loaded since the check above, which is what
  // was asked for.
  if (err == 0 || err == -EEXIST) return 0;
  sh.error_line("modprobe: can't load module " + name + " (" + Board::installed_file() +
                "): " + load_error(err));
  return 1;
}

int cmd_lsmod(Shell &sh, const Args &) {
  std::string modules;
  if (const long err = read_whole(sh, "/proc/modules", modules); err != 0) {
    sh.error_line("lsmod: /proc/modules: " + errno_text(err));
    return 1;
  }
  std::string tainted;
  std::string header = "Module                  Size  Used by    ";
  // An unreadable or empty taint file is shown as "Not tainted", as is a value that begins with
  // '0'.
  if (read_whole(sh, "/proc/sys/kernel/tainted", tainted) == 0 && !tainted.empty() &&
      tainted[0] != '0')
    header += "Tainted: " + tainted.substr(0, tainted.find('\n'));
  else
    header += "Not tainted";
  std::string out = header + "\n";
  for (auto line : split(modules, '\n')) {
    const auto fields = split(line, ' ');
    // Name, size and use count are the least that a row needs; shorter lines are skipped.
    if (fields.size() < 3) continue;
    // The fourth field lists the modules that use this one, each followed by a comma, or is "-"
    // when there are none. So "a,b," is shown as "a,b" and "-" as nothing.
    std::string used = fields.size() > 3 && fields[3] != "-" ? std::string(fields[3]) : "";
    if (used.ends_with(',')) used.pop_back();
    out += pad_right(fields[0], 19) + " " + pad_left(fields[1], 8) + " " + pad_left(fields[2], 2) +
           " " + used + "\n";
  }
  return emit(sh, "lsmod", out);
}

int cmd_modinfo(Shell &sh, const Args &args) {
  std::string field;
  std::string shortcuts;
  bool nul = false;
  std::size_t i = 1;
  // Parsed here rather than by options because -F takes a value, which options cannot express.
  // There is no "--" here: its second dash is refused as an unknown letter.
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    const std::string &a = args[i];
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'F') {
        // The keyword is the rest of the same word or the next word: "-Flicense" and "-F license"
        // are alike. Either way the break below ends this word, so none of the keyword's letters
        // are read as options.
        if (k + 1 < a.size()) {
          field = a.substr(k + 1);
        } else if (i + 1 < args.size()) {
          field = args[++i];
        } else {
          sh.error_line("modinfo: option requires an argument -- 'F'");
          return 1;
        }
        break;
      }
      if (c == '0') {
        nul = true;
      } else if (c == 'a' || c == 'd' || c == 'l' || c == 'p' || c == 'n') {
        shortcuts += c;
      } else {
        return invalid_option(sh, "modinfo", c);
      }
    }
  }
  if (i == args.size()) return usage(sh, "modinfo [-adlpn0] [-F keyword] MODULE");

  static constexpr std::array<std::string_view, 12> listed = {
      "author",     "description", "license",     "parm",   "version",  "alias",
      "srcversion", "depends",     "uts_release", "intree", "vermagic", "firmware"};
  std::vector<std::string> tags;
  bool labels = true;
  // A keyword from -F wins over the one-letter choices, and those over the full list. Labels are
  // left out when a single field is asked for, so that a script gets the bare value; two letters
  // such as "-al" bring them back.
  if (!field.empty()) {
    tags.push_back(field);
    labels = false;
  } else if (!shortcuts.empty()) {
    for (char c : shortcuts) {
      // The file name is no entry of the module's information; it is printed separately in the
      // loop below.
      if (c == 'n') continue;
      tags.emplace_back(c == 'a'   ? "author"
                        : c == 'd' ? "description"
                        : c == 'l' ? "license"
                                   : "parm");
    }
    labels = shortcuts.size() > 1;
  } else {
    tags.assign(listed.begin(), listed.end());
  }
  const char end = nul ? '\0' : '\n';

  Board &board = sh.board();
  int status = 0;
  std::string out;
  for (; i < args.size(); ++i) {
    const std::string &arg = args[i];
    std::string shown = arg;
    auto file = board.module_file(arg);
    if (!file) {
      // A path that is not there shows nothing, as busybox's modinfo.
      if (arg.find('/') != std::string::npos || arg.ends_with(".ko")) continue;
      const std::string name = module_name(arg);
      if (name != Board::installed_module) {
        sh.error_line("modinfo: module '" + std::string(Board::module_directory) + "/" + arg +
                      "' not found");
        status = 1;
        continue;
      }
      // A bare module name stands for the installed file, and its full path is what the filename
      // line shows.
      shown = board.installed_path();
      file = board.module_file(shown);
    }
    const auto info = hostkernel::read_modinfo(*file);
    const bool all = field.empty() && shortcuts.empty();
    // The filename line goes out before the information is checked, so a file with no readable
    // information still shows its name.
    if (all || has(shortcuts, 'n')) out += pad_right("filename:", 16) + shown + end;
    if (!info) continue;
    // The order is that of the tags, not of the file. A tag that occurs several times, as "parm"
    // can, gives one line for each entry, and an absent one gives none.
    for (const auto &tag : tags)
      for (const auto &[key, value] : info->entries)
        if (key == tag) {
          if (labels) out += pad_right(tag + ":", 16);
          out += value;
          out += end;
        }
  }
  // The output is written first and its status is then combined with that of the operands, so
  // either kind of failure shows in the result.
  return emit(sh, "modinfo", out) | status;
}

// ---- files ----

int cmd_cat(Shell &sh, const Args &args) {
  std::string seen;
  const auto first = options(sh, args, "", seen);
  if (!first) return 1;
  std::vector<std::string> files(args.begin() + static_cast<long>(*first), args.end());
  if (files.empty()) files.emplace_back("-");
  int status = 0;
  for (const auto &name : files) {
    std::unique_ptr<KernelFile> owned;
    long err = 0;
    std::string chunk;
    // Gives files and standard input one reading interface: `chunk` is refilled, and the result is
    // positive for data, 0 at the end and negative for an error. "-" goes through the shell's
    // descriptor 0, so it follows the shell's redirections.
    auto next = [&]() -> long {
      if (owned) return owned->read(chunk, 4096);
      return sh.read(0, chunk, 4096);
    };
    if (name != "-") {
      const int fd = sh.process().open(board_path(name), O_RDONLY);
      if (fd < 0) {
        // A file that cannot be opened is reported and the next one is tried. A failed write
        // further down ends the command instead, as later files would go to the same output.
        sh.error_line("cat: can't open '" + name + "': " + errno_text(fd));
        status = 1;
        continue;
      }
      owned = std::make_unique<KernelFile>(sh.process(), fd);
    }
    while ((err = next()) > 0) {
      if (const long w = sh.write(1, chunk); w != 0) {
        sh.error_line("cat: write error: " + errno_text(w));
        return 1;
      }
    }
    if (err < 0) {
      sh.error_line("cat: read error: " + errno_text(err));
      status = 1;
    }
  }
  return status;
}

int cmd_echo(Shell &sh, const Args &args) {
  bool newline = true;
  bool escapes = false;
  std::size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string &a = args[i];
    // A word counts as options only if every letter is n, e or E; "-nx" is printed as text, and so
    // is everything after it.
    if (a.size() < 2 || a[0] != '-' || a.find_first_not_of("neE", 1) != std::string::npos) break;
    for (char c : std::string_view(a).substr(1)) {
      if (c == 'n') newline = false;
      // The last of e and E wins, so "-eE" leaves escapes off.
      if (c == 'e') escapes = true;
      if (c == 'E') escapes = false;
    }
  }
  std::string text;
  for (std::size_t k = i; k < args.size(); ++k) {
    if (k > i) text += ' ';
    text += args[k];
  }
  if (escapes) {
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
      // A backslash at the very end has nothing to escape and is printed as it is.
      if (text[k] != '\\' || k + 1 == text.size()) {
        out += text[k];
        continue;
      }
      const char c = text[++k];
      switch (c) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'e':
          out += '\033';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case 'c':
          // "\c" ends the output at once: the text after it and the final newline are dropped.
          return emit(sh, "sh", out) == 0 ? 0 : 1;
        case '0': {
          int value = 0;
          // Takes up to three octal digits after the 0, so "\0101" gives 1*64 + 0*8 + 1 = 65, the
          // letter A. With no digits the result is a NUL byte, and of a value above 255 the cast
          // keeps the low eight bits.
          for (int d = 0; d < 3 && k + 1 < text.size() && text[k + 1] >= '0' && text[k + 1] <= '7';
               ++d)
            value = value * 8 + (text[++k] - '0');
          out += static_cast<char>(value);
          break;
        }
        default:
          // An unknown escape keeps its backslash, so "\q" comes out unchanged.
          out += '\\';
          out += c;
      }
    }
    text = std::move(out);
  }
  if (newline) text += '\n';
  return emit(sh, "sh", text);
}

// Masks the file type out of the mode and tells directories from everything else. Bit 8 is the
// owner's read permission and matches rwx[0], so 0100644 gives "-rw-r--r--" and 0040755 gives
// "drwxr-xr-x".
std::string mode_string(unsigned int mode) {
  std::string s = (mode & 0170000) == 0040000 ? "d" : "-";
  const char *rwx = "rwxrwxrwx";
  for (int bit = 8; bit >= 0; --bit) s += (mode & (1u << bit)) ? rwx[8 - bit] : '-';
  return s;
}

// Asks the terminal behind the console's real standard output, not the emulated descriptor. If
// that is no terminal or reports no width, 80 is used.
int terminal_width() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int cmd_ls(Shell &sh, const Args &args) {
  std::string seen;
  const auto first = options(sh, args, "1alC", seen);
  if (!first) return 1;
  std::vector<std::string> paths(args.begin() + static_cast<long>(*first), args.end());
  // With no operand "." is listed, which normalize_path resolves to the root directory.
  if (paths.empty()) paths.emplace_back(".");
  const bool long_format = has(seen, 'l');
  // Columns are the default only on a terminal; redirected output gets one name per line unless -C
  // is given. -l and -1 override both.
  const bool columns = !long_format && !has(seen, '1') && (has(seen, 'C') || sh.is_terminal(1));
  auto &kernel = sh.board().kernel();

  auto format = [&](std::vector<hostkernel::DirEntry> entries) {
    std::string out;
    if (long_format) {
      // Read once, on the first long listing, and kept: every entry of this and later long
      // listings shows the same time.
      static const std::time_t booted = std::time(nullptr);
      char date[32];
      std::strftime(date, sizeof date, "%b %e %H:%M", std::localtime(&booted));
      for (const auto &e : entries) {
        const bool dir = (e.mode & 0170000) == 0040000;
        out += mode_string(e.mode) + " " + pad_left(dir ? "2" : "1", 4) + " root     root     " +
               pad_left("0", 9) + " " + date + " " + e.name + "\n";
      }
      return out;
    }
    if (!columns) {
      for (const auto &e : entries) out += e.name + "\n";
      return out;
    }
    std::size_t widest = 0;
    for (const auto &e : entries) widest = std::max(widest, e.name.size());
    // Two blanks separate the columns. This also keeps the width above zero for an empty list, as
    // it is divided by next.
    const std::size_t column = widest + 2;
    const std::size_t ncols =
        std::max<std::size_t>(1, static_cast<std::size_t>(terminal_width()) / column);
    // Rounded up, so that a last, partly filled column gets its rows. On 80 columns with a longest
    // name of 18, a column takes 20, four fit, and ten entries need (10 + 3) / 4 = 3 rows.
    const std::size_t rows = (entries.size() + ncols - 1) / ncols;
    for (std::size_t r = 0; r < rows; ++r) {
      std::string line;
      for (std::size_t c = 0; c < ncols; ++c) {
        // Entries run down the columns, not across: with ten entries in 3 rows the first line
        // shows entries 0, 3, 6 and 9, the second 1, 4 and 7.
        const std::size_t k = c * rows + r;
        if (k >= entries.size()) break;
        // The last name on a line is not padded, so lines do not end in blanks.
        const bool last = c + 1 == ncols || (c + 1) * rows + r >= entries.size();
        line += last ? entries[k].name : pad_right(entries[k].name, column);
      }
      out += line + "\n";
    }
    return out;
  };

  int status = 0;
  std::vector<hostkernel::DirEntry> files;
  std::vector<std::string> dirs;
  for (const auto &p : paths) {
    // The path is normalized for the lookup but kept as typed for messages and headings. A
    // negative mode is an errno.
    const long mode = kernel.stat_mode(normalize_path(p));
    if (mode < 0) {
      sh.error_line("ls: " + p + ": " + errno_text(mode));
      status = 1;
    } else if ((mode & 0170000) == 0040000) {
      dirs.push_back(p);
    } else {
      // Plain files are gathered and listed together ahead of the directories, whatever the order
      // of the operands.
      files.push_back({p, static_cast<unsigned int>(mode)});
    }
  }
  std::string out = files.empty() ? "" : format(files);
  for (const auto &d : dirs) {
    // A heading appears only with several operands, and the blank line before it only when
    // something has been printed already.
    if (paths.size() > 1) out += (out.empty() ? "" : "\n") + d + ":\n";
    auto entries = kernel.list_directory(normalize_path(d));
    if (has(seen, 'a')) {
      entries.insert(entries.begin(), {{".", 0040755}, {"..", 0040755}});
    }
    out += format(std::move(entries));
  }
  return emit(sh, "ls", out) | status;
}

// ---- the kernel log and the register ----

int cmd_dmesg(Shell &sh, const Args &args) {
  std::string seen;
  const auto first = options(sh, args, "cr", seen);
  if (!first) return 1;
  if (*first != args.size()) return usage(sh, "dmesg [-cr] [-n LEVEL] [-s SIZE]");
  auto &log = sh.board().kernel().log();
  // Only clearing needs privilege; reading the log does not. The check stands before any output,
  // so a refused "-c" prints no log either.
  if (has(seen, 'c') && !sh.process().credentials().privileged()) {
    sh.error_line("dmesg: klogctl: " + errno_text(-EPERM));
    return 1;
  }
  std::string out;
  if (has(seen, 'r')) {
    for (const auto &record : log.records())
      out += "<" + std::to_string(record.level) + ">" + record.text + (record.complete ? "\n" : "");
  } else {
    out = log.dmesg();
  }
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  // Comes after the text has been copied into `out`; clearing earlier would take away the very
  // messages that are to be printed.
  if (has(seen, 'c')) log.clear();
  return emit(sh, "dmesg", out);
}

int cmd_devmem(Shell &sh, const Args &args) {
  constexpr std::string_view synopsis = "devmem ADDRESS [WIDTH [VALUE]]";
  if (args.size() < 2) return usage(sh, synopsis);
  const auto address = parse_number(args[1]);
  if (!address) return usage(sh, synopsis);
  unsigned int width = 32;
  if (args.size() > 2) {
    if (const auto w = parse_number(args[2])) {
      // The cap comes before the narrowing cast: without it 4294967304, which is 2^32 + 8, would
      // turn into a width of 8 and be accepted.
      width = static_cast<unsigned int>(std::min<unsigned long long>(*w, 1024));
    } else {
      // Setting bit 0x20 makes a letter lower case, and only the first one counts. Its place in
      // "bhwl" gives the shift: b is 8, h 16, w 32 and l 64. An unknown letter gives 0, which the
      // check below refuses.
      const char letter = static_cast<char>(args[2][0] | 0x20);
      const auto index = std::string_view("bhwl").find(letter);
      width = index == std::string_view::npos ? 0 : 8u << index;
    }
    if (width != 8 && width != 16 && width != 32 && width != 64) {
      sh.error_line("devmem: bad width");
      return 1;
    }
  }
  std::optional<unsigned long long> value;
  if (args.size() > 3) {
    value = parse_number(args[3]);
    if (!value) return usage(sh, synopsis);
  }
  if (!sh.process().credentials().privileged()) {
    sh.error_line("devmem: can't open '/dev/mem': " + errno_text(-EACCES));
    return 1;
  }
  // The board maps only the page of the fan control register; its other
  // bytes read as zero and ignore stores.
  constexpr unsigned long long page = 4096;
  const unsigned long long reg = hostkernel::FanRegister::address;
  const unsigned long long bytes = width / 8;
  // Both the first and the last byte must lie in the register's page, so an access that starts
  // inside it but runs over its end is refused.
  if (*address / page != reg / page || (*address + bytes - 1) / page != reg / page) {
    sh.error_line("devmem: mmap: " + errno_text(-EINVAL));
    return 1;
  }
  auto &fan = sh.board().kernel().fan();
  if (value) {
    // Bytes are in little-endian order: for a 32-bit store two bytes below the register, its byte
    // is bits 16 to 23 of the value. An access that does not cover the register stores nothing and
    // still succeeds.
    if (reg >= *address && reg < *address + bytes)
      fan.preset(static_cast<std::uint8_t>(*value >> (8 * (reg - *address))));
    return 0;
  }
  unsigned long long read = 0;
  if (reg >= *address && reg < *address + bytes)
    read = static_cast<unsigned long long>(fan.peek()) << (8 * (reg - *address));
  char text[32];
  // The value is padded to the access width, one hex digit for four bits: a 32-bit read of 5
  // prints 0x00000005.
  std::snprintf(text, sizeof text, "0x%0*llX\n", static_cast<int>(width / 4), read);
  return emit(sh, "devmem", text);
}

// ---- users ----

int cmd_id(Shell &sh, const Args &args) {
  std::string seen;
  const auto first = options(sh, args, "ugnGr", seen);
  if (!first) return 1;
  const User *user = find_user(sh.process().credentials().uid);
  bool groups = sh.supplementary_groups();
  if (*first < args.size()) {
    user = find_user(args[*first]);
    if (user == nullptr) {
      sh.error_line("id: unknown user " + args[*first]);
      return 1;
    }
    // A user named on the command line is always shown with groups; for the current user this
    // depends on how the shell was started, as su turns it on for its child.
    groups = true;
  }
  // A process whose uid belongs to none of the board's users gets status 1 and no output.
  if (user == nullptr) return 1;
  const bool names = has(seen, 'n');
  std::string out;
  // -u is looked at first, so it wins over -g and -G. -n matters only together with one of these.
  if (has(seen, 'u')) {
    out = names ? std::string(user->name) : std::to_string(user->uid);
  } else if (has(seen, 'g') || has(seen, 'G')) {
    out = names ? std::string(user->group) : std::to_string(user->gid);
  } else {
    const std::string gid = std::to_string(user->gid) + "(" + std::string(user->group) + ")";
    out = "uid=" + std::to_string(user->uid) + "(" + std::string(user->name) + ") gid=" + gid;
    if (groups) out += " groups=" + gid;
  }
  return emit(sh, "id", out + "\n");
}

int cmd_su(Shell &sh, const Args &args) {
  std::optional<std::string> command;
  std::string user_name = "root";
  std::string shell_path = "/bin/sh";
  bool have_user = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Accepted without effect; the child shell is set up the same way with or without them.
    if (a == "-" || a == "-l" || a == "-m" || a == "-p") continue;
    if (a == "-c" || a == "-s") {
      if (i + 1 == args.size()) {
        sh.error_line("su: option requires an argument -- '" + a.substr(1) + "'");
        return 1;
      }
      (a == "-c" ? command.emplace() : shell_path) = args[++i];
      continue;
    }
    if (a.size() > 1 && a[0] == '-') return invalid_option(sh, "su", a[1]);
    if (have_user) break;  // arguments for the command's $0 and on
    user_name = a;
    have_user = true;
  }
  // The arguments are parsed before this check, so a bad option is reported to an unprivileged
  // user too.
  if (!sh.process().credentials().privileged()) {
    sh.error_line("su: must be suid to work properly");
    return 1;
  }
  const User *user = find_user(user_name);
  if (user == nullptr) {
    sh.error_line("su: unknown user " + user_name);
    return 1;
  }
  if (shell_path != "/bin/sh" && shell_path != "sh") {
    sh.error_line("su: can't execute '" + shell_path + "': " + errno_text(-ENOENT));
    return 127;
  }

  // The new identity lives in a process of its own on the same kernel, and the calling shell's
  // credentials stay as they were. It is declared before the child shells that use it, so it
  // outlives them.
  hostkernel::Process process(sh.board().kernel(), credentials_of(*user));
  if (command) {
    Shell child(sh.board(), process, Shell::Mode::command_string, "sh", sh.descriptors());
    child.set_supplementary_groups(true);
    StringSource source(*command);
    return child.run(source);
  }
  const auto mode = sh.mode() == Shell::Mode::interactive ? Shell::Mode::interactive
                                                          : Shell::Mode::standard_input;
  Shell child(sh.board(), process, mode, "sh", sh.descriptors());
  child.set_supplementary_groups(true);
  // The child reads on from this shell's own source, so the lines after su run as the new user
  // until the child ends, and this shell then continues behind them.
  return sh.source() != nullptr ? child.run(*sh.source()) : 0;
}

// ---- the shell's own ----

int cmd_exit(Shell &sh, const Args &args) {
  if (args.size() < 2) {
    // Without an argument the status of the last command is passed on.
    sh.request_exit(sh.last_status());
    return sh.last_status();
  }
  // At most nine digits are let through, as 999999999 fits an int and stoi then cannot overflow.
  // Signs and longer numbers are illegal.
  const auto n = args[1].find_first_not_of("0123456789") == std::string::npos && args[1].size() < 10
                     ? std::optional<int>(std::stoi(args[1]))
                     : std::nullopt;
  if (!n) {
    sh.builtin_error("exit", "Illegal number: " + args[1]);
    // A bad number ends a script with status 2 but leaves an interactive shell running.
    if (sh.mode() != Shell::Mode::interactive) sh.request_exit(2);
    return 2;
  }
  sh.request_exit(*n);
  // An exit status has eight bits, so "exit 256" returns 0.
  return *n & 0xff;
}

int cmd_true(Shell &, const Args &) { return 0; }
int cmd_false(Shell &, const Args &) { return 1; }

int cmd_help(Shell &sh, const Args &) {
  std::string out = "The board's commands (as busybox has them):\n";
  for (const auto &c : commands()) out += "  " + std::string(c.synopsis) + "\n";
  out +=
      "  exec N< FILE, exec N<> FILE, exec N<&-: hold a file open across commands\n"
      "Quoting, ';', '&&', '||', '#' comments, $? and redirections (<, >, >>, <>, N>&M) as in "
      "sh.\n";
  return emit(sh, "help", out);
}

// Adding a command takes a function and an entry here; help and find_command both go through this
// table. It is constant and lives as long as the program, so views of it and pointers into it stay
// valid.
constexpr std::array command_table{
    Command{"cat", cmd_cat, "cat [FILE]..."},
    Command{"devmem", cmd_devmem, "devmem ADDRESS [WIDTH [VALUE]]   e.g. devmem 0xFE8D0006 8"},
    Command{"dmesg", cmd_dmesg, "dmesg [-cr]"},
    Command{"echo", cmd_echo, "echo [-neE] [ARG]..."},
    Command{"exit", cmd_exit, "exit [N]"},
    Command{"false", cmd_false, "false"},
    Command{"help", cmd_help, "help"},
    Command{"id", cmd_id, "id [-ugn] [USER]"},
    Command{"insmod", cmd_insmod,
            "insmod FILE [SYMBOL=VALUE]...   e.g. insmod /lib/modules/2.6.18-host/extra/brezlo.ko"},
    Command{"ls", cmd_ls, "ls [-1alC] [FILE]..."},
    Command{"lsmod", cmd_lsmod, "lsmod"},
    Command{"modinfo", cmd_modinfo, "modinfo [-adlp0] [-F KEYWORD] MODULE"},
    Command{"modprobe", cmd_modprobe,
            "modprobe [-rq] MODULE [SYMBOL=VALUE]...   e.g. modprobe brezlo mask=0"},
    Command{"rmmod", cmd_rmmod, "rmmod MODULE"},
    Command{"su", cmd_su, "su [USER] [-c COMMAND]   users: root, nobody"},
    Command{"true", cmd_true, "true"},
    Command{":", cmd_true, ": (does nothing)"},
};

}  // namespace

std::span<const Command> commands() { return command_table; }

const Command *find_command(std::string_view name) {
  // One leading directory is removed and which one it was is forgotten, so "/sbin/cat" finds cat
  // as well. A path in another directory keeps its slashes and matches no entry.
  for (std::string_view dir : {"/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/"}) {
    if (name.starts_with(dir)) {
      name.remove_prefix(dir.size());
      break;
    }
  }
  for (const auto &c : command_table)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace kestralo
