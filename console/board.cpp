#include "board.hpp"

#include <array>
#include <system_error>
#include <vector>

namespace kestralo {
namespace {

constexpr std::array users{
    User{"root", 0, 0, "root", "/bin/sh"},
    User{"nobody", 65534, 65534, "nogroup", "/bin/sh"},
};

}  // namespace

const User *find_user(std::string_view name) {
  for (const auto &user : users)
    if (user.name == name) return &user;
  return nullptr;
}

const User *find_user(unsigned int uid) {
  for (const auto &user : users)
    if (user.uid == uid) return &user;
  return nullptr;
}

hostkernel::Credentials credentials_of(const User &user) { return {user.uid, user.gid}; }

std::filesystem::path built_module_file() { return KESTRALO_MODULE_FILE; }

Board::Board(std::filesystem::path module_file) : module_file_(std::move(module_file)) {}

std::string Board::installed_file() { return "extra/" + std::string(installed_module) + ".ko"; }

std::string Board::installed_path() {
  return std::string(module_directory) + "/" + installed_file();
}

std::optional<std::filesystem::path> Board::module_file(std::string_view path) const {
  if (path.empty()) return std::nullopt;
  const std::string board = normalize_path(path);
  if (board == installed_path() ||
      board == std::string(module_directory) + "/" + std::string(installed_module) + ".ko")
    return module_file_;
  // The built file by its host path, relative to where the console started.
  std::error_code error;
  if (std::filesystem::equivalent(std::filesystem::path(path), module_file_, error))
    return module_file_;
  return std::nullopt;
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const auto start = path.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    path.remove_prefix(start);
    const auto end = std::min(path.find('/'), path.size());
    const auto name = path.substr(0, end);
    path.remove_prefix(end);
    if (name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string out;
  for (auto name : names) {
    out += '/';
    out += name;
  }
  return out.empty() ? "/" : out;
}

}  // namespace kestralo
