// fs/open.c and fs/read_write.c: a process's open files and the system
// calls on them, with the permission check of fs/namei.c.
#include "hostkernel/process.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "allocations.hpp"
#include "hostkernel/kernel.hpp"
#include "proc_fs.hpp"
#include "vfs.hpp"

namespace hostkernel {
namespace {

thread_local Process *current = nullptr;

// Makes a process the current task for the length of one system call.
class EnterTask {
 public:
  explicit EnterTask(Process *process) : saved_(current) { current = process; }
  ~EnterTask() { current = saved_; }
  EnterTask(const EnterTask &) = delete;
  EnterTask &operator=(const EnterTask &) = delete;

 private:
  Process *saved_;
};

// Leaves digits in the stack where the module's write will have its frame, as
// a real kernel stack holds what earlier calls left there: a write that
// converts its buffer without zeroing it first then reads them as part of
// the number.  Not instrumented: AddressSanitizer would put a redzone
// between the digits and the top of the frame, where the module's buffer
// lies.
[[gnu::noinline, gnu::no_sanitize_address]] void fill_stack_with_digits() {
  std::array<char, 4096> digits;
  std::ranges::fill(digits, '7');
  // The stores must stay although nothing here reads them.
  asm volatile("" : : "r"(digits.data()) : "memory");
}

constexpr unsigned int may_read = 4;
constexpr unsigned int may_write = 2;

// Permission bits that apply to the caller: owner, group or others.
bool permitted(const inode &node, const Credentials &cred, unsigned int want) {
  if (cred.privileged()) return true;
  unsigned int bits = node.i_mode;
  if (cred.uid == node.i_uid)
    bits >>= 6;
  else if (cred.gid == node.i_gid)
    bits >>= 3;
  return (bits & want) == want;
}

void release_file(Kernel &kernel, struct file *file) {
  if (file->f_count.fetch_sub(1) != 1) return;
  if (file->f_op != nullptr && file->f_op->release != nullptr) {
    const ModuleCall call(file->f_module);
    file->f_op->release(file->f_inode.get(), file);
  }
  // The proc entry is let go before the module: 2.6.18 does it after, but
  // an unload waiting for the module would then race with it here.
  if (file->f_inode->proc) file->f_inode->proc->closed();
  if (file->f_op != nullptr) kernel.modules().put(file->f_op->owner);
  delete file;
}

}  // namespace

Process *current_process() { return current; }

Process::Process(Kernel &kernel, Credentials credentials, std::size_t pages)
    : kernel_(kernel), credentials_(credentials), memory_(pages) {}

Process::~Process() {
  for (;;) {
    int fd = 0;
    {
      const std::lock_guard guard(files_lock_);
      if (files_.empty()) break;
      fd = files_.begin()->first;
    }
    close(fd);
  }
}

struct file *Process::get_file(int fd) const {
  const std::lock_guard guard(files_lock_);
  const auto it = files_.find(fd);
  if (it == files_.end()) return nullptr;
  it->second->f_count.fetch_add(1);
  return it->second;
}

namespace {

// A call's hold on the open file of a descriptor (fget to fput).
class HeldFile {
 public:
  HeldFile(Kernel &kernel, struct file *file) : kernel_(kernel), file_(file) {}
  ~HeldFile() {
    if (file_ != nullptr) release_file(kernel_, file_);
  }
  HeldFile(const HeldFile &) = delete;
  HeldFile &operator=(const HeldFile &) = delete;
  struct file *operator->() const {
    return file_;
  }
  struct file *get() const {
    return file_;
  }
  explicit operator bool() const { return file_ != nullptr; }

 private:
  Kernel &kernel_;
  struct file *file_;
};

}  // namespace

int Process::open(std::string_view path, int flags) {
  EnterTask task(this);
  auto node = kernel_.vfs().lookup(path);
  if (!node) return -ENOENT;
  // A proc file's inode holds the entry's owner from the lookup on; an open
  // that fails lets go of it.
  if (node->proc && !node->proc->opened()) return -EINVAL;
  const int fd = open_node(node, flags);
  if (fd < 0 && node->proc) node->proc->closed();
  return fd;
}

int Process::open_node(const std::shared_ptr<inode> &node, int flags) {
  const int access = flags & O_ACCMODE;
  unsigned int mode = fmode_pread;
  unsigned int want = 0;
  if (access == O_RDONLY || access == O_RDWR) {
    mode |= fmode_read;
    want |= may_read;
  }
  if (access == O_WRONLY || access == O_RDWR) {
    mode |= fmode_write;
    want |= may_write;
  }
  if (node->is_directory() && (mode & fmode_write) != 0) return -EISDIR;
  if (!permitted(*node, credentials_, want)) return -EACCES;

  // The operations hold their module.  A module that is going gives none:
  // the open succeeds, as on 2.6.18, with a file that cannot be read or
  // written.
  const struct file_operations *fops = node->operations();
  if (fops != nullptr && !kernel_.modules().try_get(fops->owner)) fops = nullptr;

  auto *file = new struct file;
  file->f_inode = node;
  file->f_op = fops;
  file->f_mode = mode;
  file->f_flags = static_cast<unsigned int>(flags);
  file->f_module = kernel_.modules().owner_of(fops);
  if (fops != nullptr && fops->open != nullptr) {
    const ModuleCall call(file->f_module);
    const int err = fops->open(node.get(), file);
    if (err != 0) {
      kernel_.modules().put(fops->owner);
      delete file;
      return err;
    }
  }
  const std::lock_guard guard(files_lock_);
  int fd = 0;
  while (files_.contains(fd)) fd++;
  files_.emplace(fd, file);
  return fd;
}

ssize_t Process::read(int fd, void *buf, std::size_t count) {
  return read_at(fd, buf, count, nullptr);
}

bool Process::takes_offsets(int fd) const {
  const std::lock_guard guard(files_lock_);
  const auto it = files_.find(fd);
  return it != files_.end() && (it->second->f_mode & fmode_pread) != 0;
}

ssize_t Process::pread(int fd, void *buf, std::size_t count, off_t offset) {
  if (offset < 0) return -EINVAL;
  std::int64_t at = offset;
  return read_at(fd, buf, count, &at);
}

ssize_t Process::read_at(int fd, void *buf, std::size_t count, std::int64_t *at) {
  EnterTask task(this);
  const HeldFile file(kernel_, get_file(fd));
  if (at != nullptr && file && (file->f_mode & fmode_pread) == 0) return -ESPIPE;
  if (!file || (file->f_mode & fmode_read) == 0) return -EBADF;
  if (file->f_inode->is_directory()) return -EISDIR;
  if (file->f_op == nullptr || file->f_op->read == nullptr) return -EINVAL;
  if (!memory_.access_ok(buf, count)) return -EFAULT;
  if (static_cast<ssize_t>(count) < 0) return -EINVAL;
  const std::unique_lock position =
      at == nullptr ? std::unique_lock(file->f_pos_lock) : std::unique_lock<std::mutex>();
  loff_t pos = at != nullptr ? *at : file->f_pos;
  const ModuleCall call(file->f_module);
  const ssize_t result = file->f_op->read(file.get(), static_cast<char *>(buf), count, &pos);
  if (at == nullptr) file->f_pos = pos;
  return result;
}

ssize_t Process::write(int fd, const void *buf, std::size_t count) {
  return write_at(fd, buf, count, nullptr);
}

ssize_t Process::pwrite(int fd, const void *buf, std::size_t count, off_t offset) {
  if (offset < 0) return -EINVAL;
  std::int64_t at = offset;
  return write_at(fd, buf, count, &at);
}

ssize_t Process::write_at(int fd, const void *buf, std::size_t count, std::int64_t *at) {
  EnterTask task(this);
  const HeldFile file(kernel_, get_file(fd));
  if (at != nullptr && file && (file->f_mode & fmode_pread) == 0) return -ESPIPE;
  if (!file || (file->f_mode & fmode_write) == 0) return -EBADF;
  if (file->f_op == nullptr || file->f_op->write == nullptr) return -EINVAL;
  if (!memory_.access_ok(buf, count)) return -EFAULT;
  if (static_cast<ssize_t>(count) < 0) return -EINVAL;
  const std::unique_lock position =
      at == nullptr ? std::unique_lock(file->f_pos_lock) : std::unique_lock<std::mutex>();
  loff_t pos = at != nullptr ? *at : file->f_pos;
  const ModuleCall call(file->f_module);
  if (kernel_.faults().stack_digits()) fill_stack_with_digits();
  const ssize_t result = file->f_op->write(file.get(), static_cast<const char *>(buf), count, &pos);
  if (at == nullptr) file->f_pos = pos;
  return result;
}

off_t Process::lseek(int fd, off_t offset, int whence) {
  EnterTask task(this);
  const HeldFile file(kernel_, get_file(fd));
  if (!file) return -EBADF;
  if (whence < SEEK_SET || whence > SEEK_END) return -EINVAL;
  const std::lock_guard position(file->f_pos_lock);
  if (file->f_op != nullptr && file->f_op->llseek != nullptr) {
    const ModuleCall call(file->f_module);
    return file->f_op->llseek(file.get(), offset, whence);
  }
  return default_llseek(file.get(), offset, whence);
}

int Process::close(int fd) {
  EnterTask task(this);
  struct file *file = nullptr;
  {
    const std::lock_guard guard(files_lock_);
    const auto it = files_.find(fd);
    if (it == files_.end()) return -EBADF;
    file = it->second;
    files_.erase(it);
  }
  release_file(kernel_, file);
  return 0;
}

int Process::init_module(const std::filesystem::path &image, std::string_view args) {
  EnterTask task(this);
  if (!credentials_.privileged()) return -EPERM;
  return kernel_.modules().load(image, args);
}

int Process::delete_module(std::string_view name, int flags) {
  EnterTask task(this);
  if (!credentials_.privileged()) return -EPERM;
  return kernel_.modules().unload(name, flags);
}

ssize_t Process::write(int fd, std::string_view bytes) {
  std::byte *buf = memory_.scratch(std::max<std::size_t>(bytes.size(), 1));
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  return write(fd, buf, bytes.size());
}

ReadResult Process::read_to_end(int fd, std::size_t chunk) {
  ReadResult result;
  auto *buf = reinterpret_cast<char *>(memory_.scratch(chunk));
  for (;;) {
    const ssize_t n = read(fd, buf, chunk);
    if (n < 0) {
      result.error = n;
      break;
    }
    if (n == 0) break;
    result.data.append(buf, static_cast<std::size_t>(n));
  }
  return result;
}

ReadResult Process::read_file(std::string_view path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return {{}, fd};
  ReadResult result = read_to_end(fd);
  close(fd);
  return result;
}

long Process::write_file(std::string_view path, std::string_view bytes) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return fd;
  const long result = write(fd, bytes);
  close(fd);
  return result;
}

}  // namespace hostkernel
