// fs/proc/proc_misc.c: the kernel's own proc files, /proc/version and
// /proc/modules (its records as kernel/module.c shows them).
#include <vector>

#include "proc_fs.hpp"
#include "seq_file.hpp"
#include "vfs.hpp"

namespace hostkernel {
namespace {

int show_version(struct seq_file *m, void *) {
  seq_printf(m, "Linux version %.*s (brezlo@host) (hostkernel) #1\n",
             static_cast<int>(Kernel::release.size()), Kernel::release.data());
  return 0;
}

int open_version(struct inode *, struct file *file) {
  return single_open(file, show_version, nullptr);
}

const struct file_operations version_fops = {.llseek = seq_lseek,
                                             .read = seq_read,
                                             .write = proc_file_write,
                                             .open = open_version,
                                             .release = single_release};

// /proc/modules: one record per loaded module.
struct ModulesSnapshot {
  std::vector<ModuleStatus> modules;
};

void *modules_start(struct seq_file *m, loff_t *pos) {
  auto *snapshot = static_cast<ModulesSnapshot *>(seq_private(m));
  if (*pos == 0) snapshot->modules = Kernel::running().modules().list();
  return static_cast<std::size_t>(*pos) < snapshot->modules.size() ? &snapshot->modules[*pos]
                                                                   : nullptr;
}
void *modules_next(struct seq_file *m, void *, loff_t *pos) {
  ++*pos;
  return modules_start(m, pos);
}
void modules_stop(struct seq_file *, void *) {}
int modules_show(struct seq_file *m, void *v) {
  const auto &status = *static_cast<const ModuleStatus *>(v);
  const char *state = status.state == ModuleState::live     ? "Live"
                      : status.state == ModuleState::coming ? "Loading"
                                                            : "Unloading";
  // Who uses the module (no module uses another here) and whether it stays,
  // "-" for neither; the address as %p prints it, zero-padded.
  seq_printf(m, "%s %zu %u %s %s 0x%0*lx\n", status.name.c_str(), status.size,
             static_cast<unsigned int>(status.refcount), status.permanent ? "[permanent]," : "-",
             state, static_cast<int>(2 * sizeof(void *)),
             static_cast<unsigned long>(status.address));
  return 0;
}
const seq_operations modules_ops = {modules_start, modules_stop, modules_next, modules_show};

int open_modules(struct inode *, struct file *file) {
  auto *snapshot = new ModulesSnapshot;
  const int err = seq_open(file, &modules_ops, snapshot);
  if (err != 0) delete snapshot;
  return err;
}
int release_modules(struct inode *inode, struct file *file) {
  delete static_cast<ModulesSnapshot *>(
      seq_private(static_cast<struct seq_file *>(file->private_data)));
  return seq_release(inode, file);
}

const struct file_operations modules_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = open_modules, .release = release_modules};

}  // namespace

void register_proc_misc(Vfs &vfs) {
  vfs.add("/proc", "version", Vfs::make_inode(mode_file | 0444, &version_fops));
  vfs.add("/proc", "modules", Vfs::make_inode(mode_file | 0444, &modules_fops));
}

}  // namespace hostkernel
