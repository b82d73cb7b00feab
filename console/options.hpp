// What the console was asked to run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestralo {

struct Options {
  std::filesystem::path module = KESTRALO_MODULE_FILE;
  std::vector<std::string> shell_args;
  std::optional<std::string> script;
  bool commands = false;  // -c: the first operand is the commands
};

}  // namespace kestralo
