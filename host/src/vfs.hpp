// The host kernel's file system objects (include/linux/fs.h, fs/namei.c):
// inodes, open files, the directory tree that paths resolve in, and the
// generic seeks (fs/read_write.c).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hostkernel/kernel.hpp"
#include "kapi/kernel.h"

namespace hostkernel {
struct ProcEntry;
}

// Regular-file and directory mode bits, as stat(2) has them.
inline constexpr unsigned int mode_file = 0100000;
inline constexpr unsigned int mode_directory = 0040000;
inline constexpr unsigned int mode_character_device = 0020000;
inline constexpr unsigned int mode_type_mask = 0170000;

inline constexpr unsigned int fmode_read = 1;
inline constexpr unsigned int fmode_write = 2;
// pread64 and pwrite64 may name an offset: every open has it, a sequential
// file's takes it away (seq_open), as on 2.6.18.
inline constexpr unsigned int fmode_pread = 8;

struct inode {
  unsigned int i_mode = 0;
  unsigned int i_uid = 0;
  unsigned int i_gid = 0;
  loff_t i_size = 0;
  // The operations an open of this inode gets; proc entries take theirs from
  // the entry at each open instead, since they may be attached late.
  const struct file_operations *i_fop = nullptr;
  std::shared_ptr<hostkernel::ProcEntry> proc;
  void *i_private = nullptr;
  std::shared_ptr<void> keep_alive;  // what i_private points into

  [[nodiscard]] bool is_directory() const { return (i_mode & mode_type_mask) == mode_directory; }
  [[nodiscard]] const struct file_operations *operations() const;
};

struct file {
  std::shared_ptr<inode> f_inode;
  const struct file_operations *f_op = nullptr;
  unsigned int f_mode = 0;
  unsigned int f_flags = 0;
  loff_t f_pos = 0;
  // Held by the read, write or seek that moves f_pos (a later kernel's
  // f_pos_lock; 2.6.18 lets them race, and its seq_read locks the rest).
  std::mutex f_pos_lock;
  void *private_data = nullptr;
  std::atomic<int> f_count{1};
  // The module whose operations the file has (null for the kernel's own):
  // what they allocate is charged to it.
  const struct module *f_module = nullptr;
};

namespace hostkernel {

class Vfs {
 public:
  Vfs();

  [[nodiscard]] std::shared_ptr<inode> lookup(std::string_view path) const;
  // What adding a name that is taken does: fail, or hide the node that has
  // it until the new one is removed.
  enum class Taken { refuse, shadow };
  // Adds a node; false when the directory is missing or the name is taken
  // (and not to be shadowed).
  bool add(std::string_view directory, std::string_view name, std::shared_ptr<inode> node,
           Taken taken = Taken::refuse);
  // Creates a directory and its missing parents.
  void make_directories(std::string_view path);
  // Removes a node and everything below it, bringing back the node it hid if
  // any; false when there is none.
  bool remove(std::string_view path);
  [[nodiscard]] std::vector<DirEntry> list(std::string_view path) const;

  static std::shared_ptr<inode> make_inode(unsigned int mode, const struct file_operations *fops,
                                           void *private_data = nullptr);

 private:
  struct Node {
    std::shared_ptr<inode> ino;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::vector<std::shared_ptr<inode>> hidden;  // older nodes of the name, the newest last
  };
  [[nodiscard]] Node *find(std::string_view path) const;

  mutable std::shared_mutex lock_;
  std::unique_ptr<Node> root_;
};

// The generic operations that host-kernel files are built from.
loff_t generic_file_llseek(struct file *file, loff_t offset, int origin);
// The seek of a file whose operations have none.
loff_t default_llseek(struct file *file, loff_t offset, int origin);

// The task that the running system call belongs to: null outside one.
class Process *current_process();

}  // namespace hostkernel
