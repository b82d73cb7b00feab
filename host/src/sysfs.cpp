// fs/sysfs/file.c: a module's attribute files under /sys/module, with the
// parameter attributes of kernel/params.c and the refcnt of kernel/module.c.
#include "sysfs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "allocations.hpp"
#include "hostkernel/process.hpp"
#include "vfs.hpp"

namespace hostkernel {
namespace {

constexpr std::size_t page_bytes = 4096;

// Sysfs attributes, as 2.6.18's sysfs serves them: an open allocates a
// buffer, the first read (and the first after a write) fills its page from
// show, and reads are served from the page at the file position; a write
// copies its bytes into the same page, without clearing what a longer text
// left after them, and hands the page to store.
struct Attribute {
  ssize_t (*show)(const void *object, char *page);
  // Null: the attribute cannot be stored.
  ssize_t (*store)(const void *object, const char *page, std::size_t count);
};

// What an attribute's file stands for: the attribute, the object it shows,
// and the module that an open of it holds.
struct AttributeInode {
  AttributeInode(Attribute attribute_, const void *object_, struct module *owner_,
                 std::string text_)
      : attribute(attribute_), object(object_), owner(owner_), text(std::move(text_)) {}

  Attribute attribute;
  const void *object;
  struct module *owner;
  std::string text;  // what a text attribute shows, then its object
  // Set when the file's directory goes: a file still open then reads and
  // writes -ENODEV instead of reaching the object.
  std::atomic<bool> detached{false};
};

struct SysfsBuffer {
  std::size_t count = 0;
  char *page = nullptr;
  bool needs_read_fill = true;
  std::mutex sem;
};

AttributeInode *attribute_of(const struct file *file) {
  return static_cast<AttributeInode *>(file->f_inode->i_private);
}

int sysfs_open(struct inode *node, struct file *file) {
  AttributeInode *attribute = attribute_of(file);
  if (!Kernel::running().modules().try_get(attribute->owner)) return -ENODEV;
  // The file's mode decides, for root too.
  int error = 0;
  if ((file->f_mode & fmode_write) != 0 && (node->i_mode & 0222) == 0) error = -EACCES;
  if ((file->f_mode & fmode_read) != 0 && (node->i_mode & 0444) == 0) error = -EACCES;
  void *memory = error == 0 ? kernel_alloc(sizeof(SysfsBuffer)) : nullptr;
  if (error == 0 && memory == nullptr) error = -ENOMEM;
  if (error != 0) {
    Kernel::running().modules().put(attribute->owner);
    return error;
  }
  file->private_data = new (memory) SysfsBuffer;
  return 0;
}

int sysfs_release(struct inode *, struct file *file) {
  Kernel::running().modules().put(attribute_of(file)->owner);
  auto *buffer = static_cast<SysfsBuffer *>(file->private_data);
  kernel_free(buffer->page);
  buffer->~SysfsBuffer();
  kernel_free(buffer);
  return 0;
}

ssize_t sysfs_read(struct file *file, char __user *buf, size_t count, loff_t *ppos) {
  auto *buffer = static_cast<SysfsBuffer *>(file->private_data);
  AttributeInode *attribute = attribute_of(file);
  std::lock_guard guard(buffer->sem);
  if (buffer->needs_read_fill) {
    if (buffer->page == nullptr) buffer->page = static_cast<char *>(kernel_alloc(page_bytes));
    if (buffer->page == nullptr) return -ENOMEM;
    if (attribute->detached.load()) return -ENODEV;
    const ssize_t n = attribute->attribute.show(attribute->object, buffer->page);
    buffer->needs_read_fill = false;
    if (n < 0) return n;
    buffer->count = static_cast<std::size_t>(n);
  }
  const loff_t pos = *ppos;
  if (pos > static_cast<loff_t>(buffer->count)) return 0;
  count = std::min(count, buffer->count - static_cast<std::size_t>(pos));
  if (current_process()->memory().copy_out(buf, buffer->page + pos, count) != count) return -EFAULT;
  *ppos += static_cast<loff_t>(count);
  return static_cast<ssize_t>(count);
}

ssize_t sysfs_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos) {
  auto *buffer = static_cast<SysfsBuffer *>(file->private_data);
  AttributeInode *attribute = attribute_of(file);
  std::lock_guard guard(buffer->sem);
  if (buffer->page == nullptr) buffer->page = static_cast<char *>(kernel_alloc(page_bytes));
  if (buffer->page == nullptr) return -ENOMEM;
  // At most a page less one byte: the page's last byte stays zero, so that
  // store always meets the end of a string.
  count = std::min(count, page_bytes - 1);
  const std::size_t copied = current_process()->memory().copy_in(buffer->page, buf, count);
  std::memset(buffer->page + copied, 0, count - copied);
  buffer->needs_read_fill = true;
  if (copied != count) return -EFAULT;
  if (count == 0) return 0;
  if (attribute->detached.load()) return -ENODEV;
  if (attribute->attribute.store == nullptr) return -EIO;
  const ssize_t len = attribute->attribute.store(attribute->object, buffer->page, count);
  if (len > 0) *ppos += len;
  return len;
}

const struct file_operations sysfs_file_operations = {.llseek = generic_file_llseek,
                                                      .read = sysfs_read,
                                                      .write = sysfs_write,
                                                      .open = sysfs_open,
                                                      .release = sysfs_release};

std::shared_ptr<inode> make_attribute_inode(unsigned int mode, Attribute attribute,
                                            struct module *owner, const void *object,
                                            std::string text = {}) {
  auto holder = std::make_shared<AttributeInode>(attribute, object, owner, std::move(text));
  if (holder->object == nullptr) holder->object = &holder->text;
  auto node = Vfs::make_inode(mode_file | (mode & 07777), &sysfs_file_operations, holder.get());
  // Every attribute shows a page's size: the most that show may fill.
  node->i_size = page_bytes;
  node->keep_alive = holder;
  return node;
}

ssize_t show_parameter(const void *object, char *page) {
  auto *param = static_cast<struct kernel_param *>(const_cast<void *>(object));
  if (param->get == nullptr) return -EPERM;
  int n = param->get(page, param);
  if (n > 0) {
    page[n++] = '\n';
    page[n] = '\0';
  }
  return n;
}

// What the page holds is taken as a string: it ends at the first zero byte,
// so it may go on past the count with what an earlier, longer text left.
ssize_t store_parameter(const void *object, const char *page, std::size_t count) {
  auto *param = static_cast<struct kernel_param *>(const_cast<void *>(object));
  if (param->set == nullptr) return -EPERM;
  const int err = param->set(page, param);
  return err == 0 ? static_cast<ssize_t>(count) : err;
}

ssize_t show_refcount(const void *object, char *page) {
  // The open that reads the count holds the module too, and does not count.
  const auto *refcount = static_cast<const std::atomic<int> *>(object);
  return std::snprintf(page, page_bytes, "%u\n", static_cast<unsigned int>(refcount->load() - 1));
}

ssize_t show_text(const void *object, char *page) {
  return std::snprintf(page, page_bytes, "%s\n", static_cast<const std::string *>(object)->c_str());
}

}  // namespace

std::shared_ptr<inode> make_parameter_inode(struct kernel_param *param, struct module *owner) {
  return make_attribute_inode(param->perm, {show_parameter, store_parameter}, owner, param);
}

std::shared_ptr<inode> make_refcount_inode(const std::atomic<int> *refcount, struct module *owner) {
  return make_attribute_inode(0444, {show_refcount, nullptr}, owner, refcount);
}

std::shared_ptr<inode> make_text_inode(std::string text, struct module *owner) {
  return make_attribute_inode(0444, {show_text, nullptr}, owner, nullptr, std::move(text));
}

void detach_attribute(inode &node) {
  static_cast<AttributeInode *>(node.i_private)->detached.store(true);
}

}  // namespace hostkernel
