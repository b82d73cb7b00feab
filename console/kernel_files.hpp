// The host kernel's files (/proc, /sys) in the console's file system: a FUSE
// file system that hands every file operation to the host kernel's own file
// API, at the size the program asked for.  The real kernel checks
// permissions against each file's mode and owner (default_permissions), and
// nothing is cached (direct I/O, no attribute or name cache), so that the
// module sees each read and write that a program makes, as on the board.
//
// The file's position is the host kernel's, moved by the file's own
// operations only: FUSE keeps one of its own that a write moves and a seek
// changes unseen, so the offsets FUSE sends are not used, and the calls that
// FUSE cannot pass as 2.6.18 makes them (lseek, which runs the file's llseek;
// writev, one write per segment; pread64 and pwrite64, at their offset) are
// stopped on their way in (kernel_calls) and answered here.  What these move
// between the program and the module goes through the console, at most
// 1 MiB in one piece: a read or write returns no more, as through FUSE.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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
  // Mounts the host kernel's directory `directory` at `mountpoint`, served
  // through `device`, a /dev/fuse opened with the caller's rights (the
  // board's root may not open it).  Throws std::runtime_error when the
  // mount fails.
  KernelFiles(hostkernel::Kernel &kernel, Tasks &tasks, std::string directory,
              const std::filesystem::path &mountpoint, int device);
  ~KernelFiles();
  KernelFiles(const KernelFiles &) = delete;
  KernelFiles &operator=(const KernelFiles &) = delete;

  // The device's descriptor: readable when requests wait.
  [[nodiscard]] int fd() const { return fd_; }
  // Answers every request that waits, without blocking.
  void serve_pending();

  // An open file: the host kernel's task and descriptor.
  struct Open {
    hostkernel::Process *task;
    int fd;
  };

  // The id of this mount (mount_id_of), which the calls on its files name.
  [[nodiscard]] int mount_id() const { return mount_id_; }
  void set_mount_id(int id) { mount_id_ = id; }

  // Calls on one of these files, open in a program: `file` is the program's
  // open file, duplicated into the console, which the call closes; `memory`
  // is the program's memory (its /proc/PID/mem, opened while its call was
  // known to wait, so that a process that took its pid since is not read or
  // written), for its buffers.  Each returns what the call returns, or
  // -errno; nullopt when the file is none of the opens here (a directory),
  // which the real kernel serves.
  std::optional<long> seek(int file, std::int64_t offset, int whence);
  std::optional<long> write_vector(int file, int memory, std::uint64_t vector, std::uint64_t count);
  std::optional<long> read_at(int file, int memory, std::uint64_t buffer, std::uint64_t count,
                              std::int64_t offset);
  std::optional<long> write_at(int file, int memory, std::uint64_t buffer, std::uint64_t count,
                               std::int64_t offset);

  hostkernel::Kernel &kernel() { return kernel_; }
  Tasks &tasks() { return tasks_; }
  [[nodiscard]] const std::string &directory() const { return directory_; }
  std::map<std::uint64_t, Open> &opens() { return opens_; }
  std::uint64_t next_handle() { return ++last_handle_; }
  [[nodiscard]] std::int64_t boot_time() const { return boot_time_; }
  [[nodiscard]] std::uint64_t token() const { return token_; }

 private:
  // The open that a duplicated descriptor is of; null when none is.
  Open *open_of(int file);
  // Closes a duplicated descriptor.
  void close_duplicate(int file);
  // Makes a call on the open that a duplicated descriptor is of, and closes
  // the descriptor; nullopt when it is of none.
  std::optional<long> on_open(int file, const std::function<long(Open &)> &call);
  // Runs `work` on a thread of its own while this file system serves what
  // it asks of it (the console's own calls on its files would otherwise wait
  // for the console), and returns when it is done.
  void serve_while(const std::function<void()> &work);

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
  int mount_id_ = -1;
  std::uint64_t token_ = 0;  // what proves that a question comes from the console
};

}  // namespace kestralo
