// The board's commands, each in the words and formats of busybox.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestralo {

class Shell;

struct Command {
  std::string_view name;
  // args[0] is the name as typed; the result is the exit status.
  int (*run)(Shell &shell, const std::vector<std::string> &args);
  std::string_view synopsis;
};

std::span<const Command> commands();
// The command that a name (or a path such as /bin/cat) runs; null if none.
const Command *find_command(std::string_view name);

}  // namespace kestralo
