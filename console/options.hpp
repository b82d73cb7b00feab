// What the console was asked to run: its command line (main.cpp's usage),
// which ./kestralo makes from its own (scripts/console-options.sh checks
// sh's options there; the console passes them on unread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestralo {

struct Options {
  std::filesystem::path module = KESTRALO_MODULE_FILE;
  // The board's memory (and its root file system's size).
  unsigned int memory_mib = BREZLO_BOARD_MEMORY_MIB;
  // A file that sh's arguments name, copied into the board at that path.
  std::optional<std::string> script;
  // The board has a terminal of its own, relayed to the caller's.
  bool interactive = false;
  std::vector<std::string> shell_args;
};

}  // namespace kestralo
