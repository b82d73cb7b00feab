// The host kernel's proc file system (fs/proc/): its entries and the files
// that the kernel itself has there.
#pragma once

#include <mutex>
#include <string>

#include "vfs.hpp"

namespace hostkernel {

// A proc entry: what create_proc_entry hands the module, and where it sits.
struct ProcEntry {
  proc_dir_entry de{};
  std::string name;
  std::string directory;

  // Open files of the entry.  While there is one, the entry's inode exists
  // and holds the entry's owner, if it names one: false when that module is
  // going.  As on 2.6.18, an entry removed while a file of it is open is
  // freed at the last close, and the log says so.
  bool opened();
  void closed();
  void removed();

 private:
  std::mutex lock_;
  int users_ = 0;
  bool deleted_ = false;
  struct module *held_ = nullptr;  // the owner that the inode holds
};

// The operations of a proc file that has none of its own: nothing to read,
// and writes fail with EIO.
ssize_t proc_file_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
extern const struct file_operations proc_file_operations;

// /proc/version and /proc/modules (fs/proc/proc_misc.c).
void register_proc_misc(Vfs &vfs);

}  // namespace hostkernel
