// fs/proc/generic.c: proc entries, as create_proc_entry makes them and
// remove_proc_entry removes them, the operations of an entry that brings
// none, and PDE (include/linux/proc_fs.h).
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "hostkernel/kernel.hpp"
#include "proc_fs.hpp"
#include "vfs.hpp"

using hostkernel::Kernel;

namespace {

constexpr std::string_view proc_root = "/proc";

// 2.6.18's operations for a proc file that brings none: it has nothing to
// read, and refuses writes with EIO.
ssize_t proc_file_read(struct file *, char __user *, size_t, loff_t *) { return 0; }
loff_t proc_file_lseek(struct file *file, loff_t offset, int origin) {
  if (origin == 1) offset += file->f_pos;
  if ((origin != 0 && origin != 1) || offset < 0 || offset > 0x7fffffff) return -EINVAL;
  file->f_pos = offset;
  return offset;
}

}  // namespace

namespace hostkernel {

ssize_t proc_file_write(struct file *, const char __user *, size_t, loff_t *) { return -EIO; }

const struct file_operations proc_file_operations = {
    .llseek = proc_file_lseek, .read = proc_file_read, .write = proc_file_write};

bool ProcEntry::opened() {
  struct module *owner = nullptr;
  {
    std::lock_guard guard(lock_);
    if (users_++ != 0) return true;
    owner = held_ = de.owner;
  }
  // The module is reached without the entry's lock: an unload may hold the
  // loader's lock and remove this entry.
  if (Kernel::running().modules().try_get(owner)) return true;
  std::lock_guard guard(lock_);
  users_--;
  held_ = nullptr;
  return false;
}

void ProcEntry::closed() {
  struct module *owner = nullptr;
  {
    std::lock_guard guard(lock_);
    if (--users_ != 0) return;
    if (deleted_) printk("de_put: deferred delete of %s\n", name.c_str());
    owner = std::exchange(held_, nullptr);
  }
  Kernel::running().modules().put(owner);
}

void ProcEntry::removed() {
  std::lock_guard guard(lock_);
  if (users_ == 0) return;
  deleted_ = true;
  // The count is of inodes, and an entry has one, however many opens share it.
  printk("remove_proc_entry: %s/%s busy, count=%d\n", de.parent ? de.parent->name : "/proc",
         name.c_str(), 1);
}

}  // namespace hostkernel

extern "C" {

struct proc_dir_entry *create_proc_entry(const char *name, umode_t mode,
                                         struct proc_dir_entry *parent) {
  auto &kernel = Kernel::running();
  if (kernel.faults().proc_entry_fails()) return nullptr;

  std::string directory(proc_root);
  if (parent != nullptr) directory = std::string(proc_root) + "/" + parent->name;
  if ((mode & mode_type_mask) == 0) mode |= mode_file;
  if ((mode & 07777) == 0) mode |= 0444;

  auto entry = std::make_shared<hostkernel::ProcEntry>();
  entry->name = name;
  entry->directory = directory;
  entry->de.name = entry->name.c_str();
  entry->de.namelen = static_cast<unsigned short>(entry->name.size());
  entry->de.mode = mode;
  entry->de.nlink = 1;
  entry->de.parent = parent;
  // A regular file gets the default proc operations until the module
  // attaches its own.
  if ((mode & mode_type_mask) == mode_file) entry->de.proc_fops = &hostkernel::proc_file_operations;

  auto node = hostkernel::Vfs::make_inode(mode, nullptr);
  node->proc = entry;
  // 2.6.18 does not refuse a name that is taken: the new entry hides the
  // older one until it is removed.
  if (!kernel.vfs().add(directory, entry->name, node, hostkernel::Vfs::Taken::shadow))
    return nullptr;
  return &entry->de;
}

// Removes the newest entry of the name.
void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {
  std::string path = std::string(proc_root) + "/";
  if (parent != nullptr) path += std::string(parent->name) + "/";
  path += name;
  auto &vfs = Kernel::running().vfs();
  const auto node = vfs.lookup(path);
  if (!node || !node->proc || !vfs.remove(path)) return;
  node->proc->removed();
}

struct proc_dir_entry *PDE(const struct inode *inode) {
  return inode->proc ? &inode->proc->de : nullptr;
}

}  // extern "C"
