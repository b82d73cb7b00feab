// The files that the kernel itself provides: /proc/version, /proc/modules,
// and each loaded module's files under /sys/module.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hostkernel/process.hpp"
#include "vfs.hpp"

namespace hostkernel {
namespace {

constexpr std::size_t page_bytes = 4096;

// Produces the whole file in one call, which is why single_open serves it without an iterator.
// release goes in with its length as the precision, so the format needs no terminating NUL.
int show_version(struct seq_file *m, void *) {
  seq_printf(m, "Linux version %.*s (brezlo@host) (hostkernel) #1\n",
             static_cast<int>(Kernel::release.size()), Kernel::release.data());
  return 0;
}

int open_version(struct inode *, struct file *file) {
  return single_open(file, show_version, nullptr);
}

const struct file_operations version_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = open_version, .release = single_release};

// /proc/modules: one record per loaded module.
struct ModulesSnapshot {
  std::vector<ModuleStatus> modules;
};

// Position 0 takes a new list; later positions index the same one, so modules that come or go
// between two reads cannot shift the records. With two modules, positions 0 and 1 return records
// and 2 returns null, which ends the sequence. The pointers stay valid until the next start at 0
// or the release.
void *modules_start(struct seq_file *m, loff_t *pos) {
  auto *snapshot = static_cast<ModulesSnapshot *>(seq_private(m));
  if (*pos == 0) snapshot->modules = Kernel::running().modules().list();
  return static_cast<std::size_t>(*pos) < snapshot->modules.size() ? &snapshot->modules[*pos]
                                                                   : nullptr;
}
// The position is at least 1 after the increment, so this call into modules_start never retakes
// the list.
void *modules_next(struct seq_file *m, void *, loff_t *pos) {
  ++*pos;
  return modules_start(m, pos);
}
// Nothing to undo: list() dropped the loader's lock before it returned, and the snapshot lasts
// until release_modules.
void modules_stop(struct seq_file *, void *) {}
int modules_show(struct seq_file *m, void *v) {
  const auto &status = *static_cast<const ModuleStatus *>(v);
  const char *state = status.state == ModuleState::live     ? "Live"
                      : status.state == ModuleState::coming ? "Loading"
                                                            : "Unloading";
  seq_printf(m, "%s %zu %d - %s 0x%lx\n", status.name.c_str(), status.size, status.refcount, state,
             static_cast<unsigned long>(status.address));
  return 0;
}
const seq_operations modules_ops = {modules_start, modules_stop, modules_next, modules_show};

// The open file owns the snapshot once seq_open succeeds. On failure there is no open whose
// release would free it, so it is deleted here.
int open_modules(struct inode *, struct file *file) {
  auto *snapshot = new ModulesSnapshot;
  const int err = seq_open(file, &modules_ops, snapshot);
  if (err != 0) delete snapshot;
  return err;
}
int release_modules(struct inode *inode, struct file *file) {
  // The snapshot has to go first, since it is reached through the seq_file that seq_release frees.
  delete static_cast<ModulesSnapshot *>(
      seq_private(static_cast<struct seq_file *>(file->private_data)));
  return seq_release(inode, file);
}

const struct file_operations modules_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = open_modules, .release = release_modules};

// A sysfs attribute: a page of text filled by show at the first read of an
// open (and again after a write), and stores handed to store whole.
struct Attribute {
  int (*show)(char *page, const struct inode *node);
  int (*store)(const char *text, const struct inode *node);
};

// One per open file, kept in private_data from attribute_open to attribute_release. count has a
// meaning only while filled is set.
struct AttributeBuffer {
  char page[page_bytes];
  std::size_t count;
  bool filled;
};

int attribute_open(struct inode *, struct file *file) {
  auto *buffer = static_cast<AttributeBuffer *>(kernel_alloc(sizeof(AttributeBuffer)));
  if (buffer == nullptr) return -ENOMEM;
  file->private_data = buffer;
  return 0;
}

int attribute_release(struct inode *, struct file *file) {
  kernel_free(file->private_data);
  return 0;
}

// Declared ahead because the read and write routines need it, while AttributeInode is defined
// after them.
const Attribute *attribute_of(const struct file *file);

// show runs once and its text is kept, so a reader that takes it in small pieces sees one value
// even if the attribute changes meanwhile. An error from show leaves filled unset, and the next
// read tries again.
ssize_t attribute_read(struct file *file, char __user *buf, size_t count, loff_t *ppos) {
  auto *buffer = static_cast<AttributeBuffer *>(file->private_data);
  if (!buffer->filled) {
    const int n = attribute_of(file)->show(buffer->page, file->f_inode.get());
    if (n < 0) return n;
    buffer->count = static_cast<std::size_t>(n);
    buffer->filled = true;
  }
  return read_from_buffer(buf, count, ppos, buffer->page, buffer->count);
}

// Each write is a complete new value: the file position is ignored and nothing is joined to an
// earlier write. An attribute with no store routine gives -EPERM.
ssize_t attribute_write(struct file *file, const char __user *buf, size_t count, loff_t *) {
  const Attribute *attribute = attribute_of(file);
  if (attribute->store == nullptr) return -EPERM;
  auto *buffer = static_cast<AttributeBuffer *>(file->private_data);
  // One byte is kept back so that the zeroed page always ends the text with a NUL for store. A
  // write of 5000 bytes is cut to 4095, and 4095 is what a successful call returns.
  count = std::min(count, page_bytes - 1);
  std::memset(buffer->page, 0, page_bytes);
  if (current_process()->memory().copy_in(buffer->page, buf, count) != count) return -EFAULT;
  // The page now holds the written text rather than show's output. Clearing this before store
  // makes the next read ask show again, even when store refuses the value.
  buffer->filled = false;
  const int err = attribute->store(buffer->page, file->f_inode.get());
  return err != 0 ? err : static_cast<ssize_t>(count);
}

// Each attribute file has its own operations table, since the table names
// the module that an open of it holds.
struct AttributeInode {
  Attribute attribute;
  struct file_operations fops;
  const void *object;
};

// Valid only for inodes from make_attribute_inode, whose i_private is an AttributeInode; the same
// holds for attribute_object.
const Attribute *attribute_of(const struct file *file) {
  return &static_cast<const AttributeInode *>(file->f_inode->i_private)->attribute;
}

// Builds the inode around a holder with the attribute, its operations table and the object shown.
// The inode has only raw pointers into the holder, so keep_alive must own it for as long as the
// inode exists. object itself is not owned.
std::shared_ptr<inode> make_attribute_inode(unsigned int mode, Attribute attribute,
                                            struct module *owner, const void *object) {
  auto holder = std::make_shared<AttributeInode>(AttributeInode{attribute,
                                                                {.owner = owner,
                                                                 .llseek = generic_file_llseek,
                                                                 .read = attribute_read,
                                                                 .write = attribute_write,
                                                                 .open = attribute_open,
                                                                 .release = attribute_release},
                                                                object});
  auto node = Vfs::make_inode(mode_file | mode, &holder->fops, holder.get());
  node->keep_alive = holder;
  return node;
}

const void *attribute_object(const struct inode *node) {
  return static_cast<const AttributeInode *>(node->i_private)->object;
}

// get returns the length of its text, and the newline is added here: "5" gives n = 1, the newline
// goes to page[1], and 2 is returned. Zero or a negative error passes through unchanged.
int show_parameter(char *page, const struct inode *node) {
  auto *param = static_cast<struct kernel_param *>(const_cast<void *>(attribute_object(node)));
  int n = param->get(page, param);
  if (n > 0) page[n++] = '\n';
  return n;
}

// set receives the text as written, including any newline at its end, and its result becomes the
// result of the write.
int store_parameter(const char *text, const struct inode *node) {
  auto *param = static_cast<struct kernel_param *>(const_cast<void *>(attribute_object(node)));
  return param->set(text, param);
}

int show_refcount(char *page, const struct inode *node) {
  const auto *refcount = static_cast<const std::atomic<int> *>(attribute_object(node));
  return std::snprintf(page, page_bytes, "%d\n", refcount->load());
}

// Returning 0 tells the reader it is at end of file.
ssize_t null_read(struct file *, char __user *, size_t, loff_t *) { return 0; }
ssize_t null_write(struct file *, const char __user *, size_t count, loff_t *) {
  return static_cast<ssize_t>(count);
}
const struct file_operations null_fops = {
    .llseek = generic_file_llseek, .read = null_read, .write = null_write};

}  // namespace

void register_kernel_files(Vfs &vfs) {
  vfs.make_directories("/dev");
  vfs.add("/dev", "null", Vfs::make_inode(mode_character_device | 0666, &null_fops));
  vfs.add("/proc", "version", Vfs::make_inode(mode_file | 0444, &version_fops));
  vfs.add("/proc", "modules", Vfs::make_inode(mode_file | 0444, &modules_fops));
}

std::shared_ptr<inode> make_parameter_inode(struct kernel_param *param, struct module *owner) {
  // Only the permission bits are kept, because make_attribute_inode combines them with the file
  // type. A parameter without a set routine gets no store, so writing fails with -EPERM even if
  // its mode has a write bit.
  const unsigned int perm = param->perm & 0777;
  return make_attribute_inode(perm, {show_parameter, param->set ? store_parameter : nullptr}, owner,
                              param);
}

std::shared_ptr<inode> make_refcount_inode(const std::atomic<int> *refcount) {
  // Reading the count must not hold the module, or it would count itself.
  return make_attribute_inode(0444, {show_refcount, nullptr}, nullptr, refcount);
}

}  // namespace hostkernel
