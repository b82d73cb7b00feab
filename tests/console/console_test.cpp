// The console as its users drive it: a script in, what it prints on standard
// output and standard error and its exit status out.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Spawns the console as a child process with a short script and compares what it prints on both
// output streams, and its exit status, with expected values. The table of cases feeds one
// parameterized test, which fills in the paths known only at build or run time, hands the script
// over in the way the case asks for and checks the three results. Input and output pass through
// temporary files that live for one run, so a case starts a console of its own. The build has to
// define KESTRALO_CONSOLE and BREZLO_MODULE as path strings. The child gets this process's
// environment through environ.
extern char **environ;

namespace {

// How the script reaches the console.
enum class Via { command_string, standard_input, script_file };

// The name becomes part of the test's name, so it has to be unique in the table and made of
// letters and digits. "$MODULE" in the script stands for the path of the built module and is
// replaced before the console sees it.
struct Case {
  const char *name;
  Via via;
  std::string script;
  std::string out;  // a regular expression when it starts with "re:"
  // Compared literally, even when out is a regular expression; "$SCRIPT" in it stands for the
  // temporary path of the script file.
  std::string err;
  int status;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// A failing case is then shown by its name rather than as a dump of its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Result {
  std::string out;
  std::string err;
  // The exit status, 0 to 255, if the console exited; the negated signal number if a signal ended
  // it, such as -9 for SIGKILL; -1000 if it could not be started.
  int status;
};

// Binary mode and the stream buffer keep zero bytes and newlines as they are. A file that cannot
// be opened gives an empty string.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file exists, empty, when this returns, and the caller has to unlink it.
std::string temp_path(const char *what) {
  const char *dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/kestralo-" + what + "-XXXXXX";
  // mkstemp writes the unique name over the six X's in place, hence the writable data().
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

// Runs the console with the arguments and standard input; waits for it.
Result run_console(std::vector<std::string> args, const std::string &input) {
  // Files take output of any length, so the child cannot block on a full pipe while the parent
  // sits in waitpid without reading.
  const std::string in = temp_path("in");
  const std::string out = temp_path("out");
  const std::string err = temp_path("err");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(in, std::ios::binary) << input;

  // This has to come before the pointers are collected: inserting moves the strings and would
  // leave earlier pointers dangling.
  args.insert(args.begin(), KESTRALO_CONSOLE);
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  // The pointers refer to the strings in args, which must stay unchanged until the spawn below.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opens take place in the child and put the files on descriptors 0, 1 and 2. No O_CREAT is
  // needed, since temp_path has already created them.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_TRUNC, 0);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the console has to be given as a path. It returns an
  // error number, 0 on success, instead of setting errno.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int wait_status = 0;
  // Without a child pid would still be 0, and waitpid would then wait for any child in the process
  // group.
  if (spawned == 0) waitpid(pid, &wait_status, 0);

  // The files are read only after the wait, when the console has written all it will, and before
  // they are unlinked.
  Result result{slurp(out), slurp(err),
                spawned != 0             ? -1000
                : WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                         : -WTERMSIG(wait_status)};
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(err.c_str());
  return result;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa". from must not be empty, as an empty
// string is found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// With the mask at its default, 1 reads back as 01; once the mask is 0, 0x5a reads back in full as
// 5a.
const std::string session =
    "modprobe brezlo\n"
    "echo 1 > /proc/brezlo\n"
    "cat /proc/brezlo\n"
    "echo 0 > /sys/module/brezlo/parameters/mask\n"
    "echo 0x5a > /proc/brezlo\n"
    "cat /proc/brezlo\n"
    "dmesg\n";

// Compared byte for byte, so the spaces after "depends:" count.
const std::string modinfo =
    "filename:       /lib/modules/2.6.18-host/extra/brezlo.ko\n"
    "author:         The brezlo developers\n"
    "description:    KESTRALO Case Fan Control Driver\n"
    "license:        GPL\n"
    "version:        1.99\n"
    "depends:        \n"
    "vermagic:       2.6.18-host mod_unload\n";

// Like session and modinfo, this has to be defined above cases: globals of one source file are
// initialized in order of definition, and the table copies them.
const std::string huge_line(100000, 'x');

// Where a script goes on after an error, the status is that of its last command: WriteTooLong
// expects 0 although one write fails. Lsmod uses a pattern because the module's size may vary.
// BinaryLine gives its length, 5, so that the zero byte does not cut the string short; the
// expected message shows the line without that byte.
const Case cases[] = {
    // The README's session.
    {"Session", Via::standard_input, session,
     "status: 01\nstatus: 5a\nFAN control driver initialized.\n", "", 0},
    {"BootsUnloadedWithEmptyLog", Via::command_string, "dmesg; ls /proc; cat /proc/brezlo",
     "modules\nversion\n", "cat: can't open '/proc/brezlo': No such file or directory\n", 1},
    {"MaskAtLoad", Via::command_string,
     "modprobe brezlo mask=0; cat /sys/module/brezlo/parameters/mask; echo 255 > /proc/brezlo; "
     "cat /proc/brezlo; ls /sys/module/brezlo/parameters",
     "0\nstatus: ff\nmask\n", "", 0},
    {"MaskedWrite", Via::command_string,
     "modprobe brezlo; echo -n 200 > /proc/brezlo; cat /proc/brezlo", "status: 01\n", "", 0},
    {"WriteTooLong", Via::command_string,
     "modprobe brezlo; echo 1 > /proc/brezlo; echo 0123456789abcdef > /proc/brezlo; echo $?; "
     "cat /proc/brezlo",
     "1\nstatus: 01\n", "sh: write error: Invalid argument\n", 0},
    {"BadParameterValue", Via::command_string,
     "modprobe brezlo; echo x > /sys/module/brezlo/parameters/mask", "",
     "sh: write error: Invalid argument\n", 1},
    {"Unload", Via::command_string, "modprobe brezlo; rmmod brezlo; dmesg; cat /proc/brezlo",
     "FAN control driver initialized.\nFAN control driver cleanup.\n",
     "cat: can't open '/proc/brezlo': No such file or directory\n", 1},
    {"LogCleared", Via::command_string, "modprobe brezlo; dmesg -c; dmesg; echo end",
     "FAN control driver initialized.\nend\n", "", 0},

    // Users.
    {"NobodyCannotWrite", Via::command_string,
     "modprobe brezlo; su nobody -c 'echo 1 > /proc/brezlo'; echo $?; su nobody -c 'cat "
     "/proc/brezlo'",
     "1\nstatus: 00\n", "sh: can't create /proc/brezlo: Permission denied\n", 0},
    {"Ids", Via::command_string, "id; su nobody -c id; su nobody -c 'exit 7'",
     "uid=0(root) gid=0(root)\nuid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)\n", "",
     7},
    {"NobodyCannotLoad", Via::command_string,
     "su nobody -c 'modprobe brezlo'; modprobe brezlo; su nobody -c 'rmmod brezlo'", "",
     "modprobe: can't load module brezlo (extra/brezlo.ko): Operation not permitted\n"
     "rmmod: can't unload module 'brezlo': Operation not permitted\n",
     1},
    {"UnknownUser", Via::command_string, "su admin -c id", "", "su: unknown user admin\n", 1},

    // Holding the file open.
    {"OpenFileHoldsModule", Via::standard_input,
     "modprobe brezlo\nexec 3< /proc/brezlo\nrmmod brezlo\necho $?\nexec 3<&-\nrmmod brezlo\n"
     "lsmod\n",
     "1\nModule                  Size  Used by    Not tainted\n",
     "rmmod: can't unload module 'brezlo': Resource temporarily unavailable\n", 0},
    {"OpenRefcntHoldsModule", Via::command_string,
     "modprobe brezlo; exec 4< /sys/module/brezlo/refcnt; rmmod brezlo; cat <&4", "0\n",
     "rmmod: can't unload module 'brezlo': Resource temporarily unavailable\n", 0},
    {"ParameterWriteMovesThePosition", Via::command_string,
     "modprobe brezlo; exec 3<> /sys/module/brezlo/parameters/mask; echo 0 >&3; cat <&3; "
     "exec 3<&-; cat /sys/module/brezlo/parameters/mask",
     "0\n", "", 0},
    {"WriteToProcVersion", Via::command_string, "echo 1 > /proc/version", "",
     "sh: write error: Input/output error\n", 1},
    {"ReadWriteDescriptor", Via::command_string,
     "modprobe brezlo; exec 3<> /proc/brezlo; echo 1 >&3; cat <&3; cat <&3; exec 3<&-; cat <&3",
     "status: 01\n", "sh: 3: Bad file descriptor\n", 1},

    // Module tools.
    {"Lsmod", Via::command_string, "modprobe brezlo; lsmod",
     "re:Module                  Size  Used by    Not tainted\nbrezlo {10,}[0-9]+  0 \n", "", 0},
    {"Modinfo", Via::command_string, "modinfo brezlo", modinfo, "", 0},
    {"ModinfoField", Via::command_string, "modinfo -F parmtype brezlo; modinfo -d brezlo",
     "mask:int\nKESTRALO Case Fan Control Driver\n", "", 0},
    {"ModinfoUnknown", Via::command_string, "modinfo fan", "",
     "modinfo: module '/lib/modules/2.6.18-host/fan' not found\n", 1},
    {"ModprobeTwiceAndRemoveTwice", Via::command_string,
     "modprobe brezlo; modprobe brezlo; modprobe -r brezlo; modprobe -r brezlo; dmesg",
     "FAN control driver initialized.\nFAN control driver cleanup.\n", "", 0},
    {"ModprobeUnknown", Via::command_string, "modprobe fan", "",
     "modprobe: module fan not found in modules.dep\n", 1},
    {"InsmodInstalled", Via::command_string,
     "insmod /lib/modules/2.6.18-host/extra/brezlo.ko mask=0; echo 0x1f > /proc/brezlo; "
     "cat /proc/brezlo; insmod /lib/modules/2.6.18-host/brezlo.ko",
     "status: 1f\n", "insmod: can't insert '/lib/modules/2.6.18-host/brezlo.ko': File exists\n",
     17},
    {"InsmodBuilt", Via::command_string, "insmod $MODULE; lsmod", "re:(.|\n)*\nbrezlo .*\n", "", 0},
    {"InsmodUnknownParameter", Via::command_string,
     "insmod /lib/modules/2.6.18-host/extra/brezlo.ko speed=3; echo $?; dmesg; lsmod",
     "2\nbrezlo: Unknown parameter `speed'\nModule                  Size  Used by    Not tainted\n",
     "insmod: can't insert '/lib/modules/2.6.18-host/extra/brezlo.ko': unknown symbol in module, "
     "or unknown parameter\n",
     0},
    {"InsmodNoFile", Via::command_string, "insmod /tmp/brezlo.ko", "",
     "insmod: can't insert '/tmp/brezlo.ko': No such file or directory\n", 254},
    {"RmmodNotLoaded", Via::command_string, "rmmod brezlo", "",
     "rmmod: can't unload module 'brezlo': No such file or directory\n", 1},

    // The fan register.
    {"Devmem", Via::command_string,
     "devmem 0xFE8D0006 8; modprobe brezlo mask=0; echo 0x5a > /proc/brezlo; devmem 0xFE8D0006 8; "
     "devmem 0xFE8D0006 8 0xA5; cat /proc/brezlo; devmem 0xfe8d0006 16",
     "0x00\n0x5A\nstatus: a5\n0x00A5\n", "", 0},
    {"DevmemElsewhere", Via::command_string, "devmem 0x1000 8", "",
     "devmem: mmap: Invalid argument\n", 1},
    {"DevmemBadWidth", Via::command_string, "devmem 0xFE8D0006 7", "", "devmem: bad width\n", 1},
    {"DevmemNobody", Via::command_string, "su nobody -c 'devmem 0xFE8D0006 8'", "",
     "devmem: can't open '/dev/mem': Permission denied\n", 1},

    // The shell.
    {"Quoting", Via::command_string, "echo 'a  b' \"c  $?\" \\; d\\ e '$?' # a comment; echo no",
     "a  b c  0 ; d e $?\n", "", 0},
    {"Status", Via::command_string, "false; echo $?; true && echo yes || echo no; false || echo $?",
     "1\nyes\n1\n", "", 0},
    {"Variables", Via::command_string, "v='0x1 0x2'; echo $v \"[$v]\" ${v}",
     "0x1 0x2 [0x1 0x2] 0x1 0x2\n", "", 0},
    {"NotFound", Via::command_string, "fan on; echo $?", "127\n", "sh: fan: not found\n", 0},
    {"BadRedirections", Via::command_string,
     "cat < /nope; echo 1 > /nope/x; echo x > /proc; echo after", "after\n",
     "sh: can't open /nope: no such file\nsh: can't create /nope/x: nonexistent directory\n"
     "sh: can't create /proc: Is a directory\n",
     0},
    {"ExecFailureEndsScript", Via::standard_input, "exec 3< /nope\necho never\n", "",
     "sh: can't open /nope: no such file\n", 1},
    {"SyntaxErrorEndsScript", Via::command_string, "echo a; ; echo b", "",
     "sh: syntax error: unexpected \";\"\n", 2},
    {"UnterminatedQuote", Via::command_string, "echo \"a", "",
     "sh: syntax error: unterminated quoted string\n", 2},
    {"QuoteAcrossLines", Via::standard_input, "echo \"a\nb\"\n", "a\nb\n", "", 0},
    {"Unsupported", Via::standard_input, "echo a | cat\necho b\n", "b\n",
     "sh: '|' is not supported by this console\n", 0},
    {"Exit", Via::command_string, "exit 3; echo no", "", "", 3},
    {"ExitBadNumber", Via::standard_input, "exit foo\necho no\n", "",
     "sh: exit: line 1: Illegal number: foo\n", 2},
    {"StatusOfLastCommand", Via::standard_input, "cat /proc/nothing\n", "",
     "cat: can't open '/proc/nothing': No such file or directory\n", 1},
    {"ScriptFile", Via::script_file, "echo a\nfoo\nexit foo\n", "a\n",
     "$SCRIPT: line 2: foo: not found\n$SCRIPT: exit: line 3: Illegal number: foo\n", 2},

    // Nothing gets out of the board.
    {"HostFilesAreNotThere", Via::command_string, "cat /etc/passwd; ls /etc; insmod /etc/passwd",
     "",
     "cat: can't open '/etc/passwd': No such file or directory\n"
     "ls: /etc: No such file or directory\n"
     "insmod: can't insert '/etc/passwd': No such file or directory\n",
     254},
    {"HugeLine", Via::standard_input, "echo " + huge_line + "\necho ok\n", "ok\n",
     "sh: line too long\n", 0},
    {"BinaryLine", Via::standard_input, std::string("\x01\x02\0x\n", 5) + "echo ok\n", "ok\n",
     "sh: \x01\x02x: not found\n", 0},
};

// Adds nothing to the base class; it ties the parameter type Case to the test's name.
class Console : public testing::TestWithParam<Case> {};

TEST_P(Console, Prints) {
  const Case &c = GetParam();
  // Done here because the console's shell would otherwise expand $MODULE as a variable of its own.
  const std::string script = replace_all(c.script, "$MODULE", BREZLO_MODULE);
  Result result{};
  std::string script_path;
  switch (c.via) {
    case Via::command_string:
      result = run_console({"-c", script}, "");
      break;
    case Via::standard_input:
      // With no arguments the console takes its commands from standard input and stops at the end
      // of the file.
      result = run_console({}, script);
      break;
    case Via::script_file:
      // The path is kept beyond the switch, because the console's messages name the script and the
      // check of err needs it.
      script_path = temp_path("script");
      std::ofstream(script_path) << script;
      result = run_console({script_path}, "");
      unlink(script_path.c_str());
      break;
  }
  // regex_match has to cover the whole output, not just part of it. In the default grammar a dot
  // does not match a newline, which is why InsmodBuilt spells out (.|\n)* for the lines before the
  // last.
  if (c.out.starts_with("re:"))
    EXPECT_TRUE(std::regex_match(result.out, std::regex(c.out.substr(3)))) << result.out;
  else
    EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, replace_all(c.err, "$SCRIPT", script_path));
  EXPECT_EQ(result.status, c.status);
}

// The function names each test after its case instead of its index, as in
// Scripts/Console.Prints/Session.
INSTANTIATE_TEST_SUITE_P(Scripts, Console, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Arguments after the commands or the script are $0 (with -c) and $1...
TEST(ConsoleArguments, PositionalParameters) {
  // The first argument after the commands becomes $0 and is not counted, so "name", "a" and "b"
  // give a $# of 2.
  const Result with_c = run_console({"-c", "echo $0 $1 $2 $#", "name", "a", "b"}, "");
  EXPECT_EQ(with_c.out, "name a b 2\n");
  EXPECT_EQ(with_c.status, 0);

  const std::string script = temp_path("args");
  std::ofstream(script) << "echo \"$1\" $#\n";
  // The argument holds a space and has to arrive as one word: $1 is "one two" and $# is 1.
  const Result with_script = run_console({script, "one two"}, "");
  unlink(script.c_str());
  EXPECT_EQ(with_script.out, "one two 1\n");
  EXPECT_EQ(with_script.err, "");
}

}  // namespace
