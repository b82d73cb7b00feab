// A user process of the host kernel: credentials, user memory, open files,
// and the system calls that user programs make on them.
//
// Its threads may make calls at once, as a multi-threaded process does on
// 2.6.18 on SMP: the descriptor table has its lock, a call holds the file it
// works on (fget and fput), and each open file's position is moved by one
// call at a time.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hostkernel/user_memory.hpp"

struct file;
struct inode;

namespace hostkernel {

class Kernel;

struct Credentials {
  unsigned int uid = 0;
  unsigned int gid = 0;

  static Credentials root() { return {0, 0}; }
  static Credentials nobody() { return {65534, 65534}; }
  // Root overrides file permissions (CAP_DAC_OVERRIDE) and may load modules.
  [[nodiscard]] bool privileged() const { return uid == 0; }
};

// A read of a whole file, or the error that stopped it.
struct ReadResult {
  std::string data;
  long error = 0;  // 0, or the negative error number of the failing read
};

class Process {
 public:
  // `pages`: the size of its user memory.
  explicit Process(Kernel &kernel, Credentials credentials = Credentials::root(),
                   std::size_t pages = UserMemory::default_pages);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  [[nodiscard]] const Credentials &credentials() const { return credentials_; }
  UserMemory &memory() { return memory_; }

  // System calls: results and errors as the kernel returns them (a negative
  // error number on failure).  Buffers are user addresses (see memory()).
  int open(std::string_view path, int flags);
  ssize_t read(int fd, void *buf, std::size_t count);
  ssize_t write(int fd, const void *buf, std::size_t count);
  // At `offset`, leaving the file's position as it is.
  ssize_t pread(int fd, void *buf, std::size_t count, off_t offset);
  ssize_t pwrite(int fd, const void *buf, std::size_t count, off_t offset);
  off_t lseek(int fd, off_t offset, int whence);
  // Whether pread and pwrite take an offset on the open (a sequential
  // file's take none: ESPIPE).
  [[nodiscard]] bool takes_offsets(int fd) const;
  int close(int fd);
  int init_module(const std::filesystem::path &image, std::string_view args);
  int delete_module(std::string_view name, int flags);

  // Conveniences on top of the calls: bytes copied through user memory.
  ssize_t write(int fd, std::string_view bytes);
  // Reads until end of file in reads of at most `chunk` bytes.
  ReadResult read_to_end(int fd, std::size_t chunk = 4096);
  // open, read_to_end, close.
  ReadResult read_file(std::string_view path);
  // open for writing, one write of the bytes, close: the write's result.
  long write_file(std::string_view path, std::string_view bytes);

 private:
  friend class Kernel;
  // The open file of a descriptor, held (f_count) for the call; null for
  // none.
  struct file *get_file(int fd) const;
  // A read or write at `*at`, or at the file's position when null.
  ssize_t read_at(int fd, void *buf, std::size_t count, std::int64_t *at);
  ssize_t write_at(int fd, const void *buf, std::size_t count, std::int64_t *at);
  int open_node(const std::shared_ptr<struct inode> &node, int flags);

  Kernel &kernel_;
  Credentials credentials_;
  UserMemory memory_;
  mutable std::mutex files_lock_;  // files_
  std::map<int, struct file *> files_;
};

}  // namespace hostkernel
