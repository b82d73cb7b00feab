// The emulated KESTRALO: the host kernel booted with brezlo installed but not
// loaded, and what the board's root file system adds to it (the installed
// module file, the users).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hostkernel/kernel.hpp"
#include "hostkernel/process.hpp"

namespace kestralo {

struct User {
  std::string_view name;
  unsigned int uid;
  unsigned int gid;
  std::string_view group;
  std::string_view shell;
};

// The board's users: root and the unprivileged nobody.
const User *find_user(std::string_view name);
const User *find_user(unsigned int uid);
hostkernel::Credentials credentials_of(const User &user);

class Board {
 public:
  // Where the board has its modules, and the one installed there.
  static constexpr std::string_view module_directory = "/lib/modules/2.6.18-host";
  static constexpr std::string_view installed_module = "brezlo";

  // Boots the host kernel, with the module built at `module_file` installed.
  explicit Board(std::filesystem::path module_file);

  hostkernel::Kernel &kernel() { return kernel_; }

  // The installed module file, as modules_install places an external
  // module: its path under module_directory, and its full board path.
  [[nodiscard]] static std::string installed_file();
  [[nodiscard]] static std::string installed_path();
  // The module file that a path given on the board names: the installed
  // path (or the module directory's own brezlo.ko), or the host path of the
  // built module.  Nothing else is a file
  // that the console can hand to the kernel.
  [[nodiscard]] std::optional<std::filesystem::path> module_file(std::string_view path) const;

 private:
  hostkernel::Kernel kernel_;
  std::filesystem::path module_file_;
};

// The module file that this console was built with.
std::filesystem::path built_module_file();

// "/a/./b//c/../d" as "/a/b/d"; relative paths are taken from "/".
std::string normalize_path(std::string_view path);

}  // namespace kestralo
