// The host kernel's files (/proc, /sys) in the console's file system: a FUSE
// file system that hands every file operation to the host kernel's own file
// API, at the size and offset the program asked for.  The real kernel checks
// permissions against each file's mode and owner (default_permissions), and
// nothing is cached (direct I/O, no attribute or name cache), so that the
// module sees each read and write that a program makes, as on the board.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "hostkernel/kernel.hpp"
#include "tasks.hpp"

struct fuse;
struct fuse_session;
struct fuse_buf;

namespace kestralo {

// The id of the mount at `mountpoint` as process `pid` sees it (from its
// root), as /proc/PID/fdinfo shows it for the files opened on it; -1 when
// there is none.
int mount_id_of(pid_t pid, const std::string &mountpoint);

class KernelFiles {
 public:
  // Mounts the host kernel's directory `directory` at `mountpoint`.  Throws
  // std::runtime_error when the mount fails.
  KernelFiles(hostkernel::Kernel &kernel, Tasks &tasks, std::string directory,
              const std::filesystem::path &mountpoint);
  ~KernelFiles();
  KernelFiles(const KernelFiles &) = delete;
  KernelFiles &operator=(const KernelFiles &) = delete;

  // The device's descriptor: readable when requests wait.
  [[nodiscard]] int fd() const { return fd_; }
  // Answers every request that waits, without blocking.
  void serve_pending();

  // An open file: the host kernel's task and descriptor, and where the host
  // kernel's file position stands.
  struct Open {
    hostkernel::Process *task;
    int fd;
    std::int64_t position;
  };

  hostkernel::Kernel &kernel() { return kernel_; }
  Tasks &tasks() { return tasks_; }
  [[nodiscard]] const std::string &directory() const { return directory_; }
  std::map<std::uint64_t, Open> &opens() { return opens_; }
  std::uint64_t next_handle() { return ++last_handle_; }
  [[nodiscard]] std::int64_t boot_time() const { return boot_time_; }

 private:
  hostkernel::Kernel &kernel_;
  Tasks &tasks_;
  std::string directory_;
  std::filesystem::path mountpoint_;
  struct fuse *fuse_ = nullptr;
  struct fuse_session *session_ = nullptr;
  struct fuse_buf *buffer_ = nullptr;
  int fd_ = -1;
  std::map<std::uint64_t, Open> opens_;
  std::uint64_t last_handle_ = 0;
  std::int64_t boot_time_ = 0;
};

}  // namespace kestralo
