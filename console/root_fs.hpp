// The board's root file system for the console: a tmpfs in the console's
// own mount namespace with busybox and its applet links, the board's users,
// brezlo installed under /lib/modules/<release> with its modules.dep, the
// devices that programs need, /dev/mem with the fan register's page, and
// mount points for the kernel's files.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestralo {

// Where busybox --install puts its applets (bin/cat, sbin/modprobe, ...).
std::vector<std::string> busybox_applets();

// The files that the board's root is made of, each where this process can
// read it.
struct RootFiles {
  std::filesystem::path busybox;
  std::filesystem::path passwd;
  std::filesystem::path group;
  std::filesystem::path module;
};

class RootFileSystem {
 public:
  // Makes it in a new directory `where`; the mount namespace must be the
  // console's own.  Throws std::runtime_error on failure.
  RootFileSystem(const std::filesystem::path &where, const RootFiles &files,
                 const std::vector<std::string> &applets);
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
  std::filesystem::path path_;
  void *page_ = nullptr;
  std::atomic<std::uint8_t> *fan_register_ = nullptr;
};

}  // namespace kestralo
