// The board's root file system for the console, in the console's own mount
// namespace: the root that console/board-root made in the cache once (busybox
// and its applet links, the board's users, the directories), under a tmpfs
// of the run's own that takes every change, as big as the board's memory;
// with brezlo installed under /lib/modules/<release> with its modules.dep,
// the devices that programs need, /dev/mem with the fan register's page, and
// mount points for the kernel's files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kestralo {

// The root that console/board-root made for this build, as a mount of the
// console's mount namespace of its own (open_tree's copy): opened with the
// caller's rights (the cache may be in root's home, which root's board may
// not enter), after enter_namespaces().  Throws std::runtime_error when it
// cannot.
int open_board_tree();

// What the board's root is made of, each where this process can read it.
struct RootFiles {
  int tree;  // open_board_tree()'s
  std::filesystem::path module;
};

class RootFileSystem {
 public:
  // Makes it in a new directory `where`, and its changes' tmpfs of
  // `size_kb` kB beside it; the mount namespace must be the console's own.
  // Throws std::runtime_error on failure.
  RootFileSystem(const std::filesystem::path &where, const RootFiles &files, unsigned long size_kb);
  ~RootFileSystem();
  RootFileSystem(const RootFileSystem &) = delete;
  RootFileSystem &operator=(const RootFileSystem &) = delete;

  [[nodiscard]] const std::filesystem::path &path() const { return path_; }
  // Where a board path is, seen from outside.
  [[nodiscard]] std::filesystem::path host(const std::string &board_path) const;

  // The fan register's byte in the page of /dev/mem that devmem maps.
  std::atomic<std::uint8_t> &fan_register() { return *fan_register_; }

  // Copies a file in at a board path (relative paths are taken from /).
  void add_file(const std::filesystem::path &from, const std::string &board_path);
  // Binds this machine's device `device` (an interactive board's terminal,
  // /dev/pts/N) at the same path in the board, so that ttyname finds it.
  void add_device(const std::filesystem::path &device);

 private:
  std::filesystem::path changes_;
  std::filesystem::path path_;
  void *page_ = nullptr;
  std::atomic<std::uint8_t> *fan_register_ = nullptr;
};

}  // namespace kestralo
