// The supervisor: the board's first process (1 in its process namespace),
// behind pivot_root, with nothing of this machine but the board's root and
// a procfs of the board's processes; it holds the host kernel and the
// modules it loads, and drops what it does not need before the board runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "namespaces.hpp"
#include "options.hpp"

namespace kestralo {

// The supervisor, the first process of the board's process namespace.
// Builds the board in a mount namespace of its own, enters it, starts the
// shell and serves it.  Returns the shell's status, once everything of the
// board has ended.
int supervisor(const Options &options, const std::vector<std::string> &applets,
               const Namespaces &namespaces, const std::filesystem::path &dir, int control,
               std::optional<int> terminal);

}  // namespace kestralo
