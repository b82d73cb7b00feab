// fs/proc/proc_misc.c: the kernel's own proc files, /proc/version and
// /proc/modules (its records as kernel/module.c shows them), and those that
// busybox's free, top, uptime and mount read (meminfo, stat, uptime,
// loadavg, mounts), worded as 2.6.18 words them for a board of 128 MiB at
// rest: the memory figures are those of the emulated board just booted, the
// clock this kernel's own, every processor's time idle.
#include <chrono>
#include <ctime>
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

// Since this kernel started, on the board's clock (USER_HZ, 100 a second).
const auto started = std::chrono::steady_clock::now();
const std::time_t started_at = std::time(nullptr);
unsigned long long ticks_since_start() {
  using ticks = std::chrono::duration<unsigned long long, std::ratio<1, 100>>;
  return std::chrono::duration_cast<ticks>(std::chrono::steady_clock::now() - started).count();
}

int show_meminfo(struct seq_file *m, void *) {
  // kB: total, free, buffers, cached, active, inactive, anon, mapped, slab,
  // page tables, committed; no high memory, no swap.
  const auto [total, free] = Kernel::running().memory();
  seq_printf(m,
             "MemTotal:     %8lu kB\nMemFree:      %8lu kB\nBuffers:      %8lu kB\n"
             "Cached:       %8lu kB\nSwapCached:   %8lu kB\nActive:       %8lu kB\n"
             "Inactive:     %8lu kB\nHighTotal:    %8lu kB\nHighFree:     %8lu kB\n"
             "LowTotal:     %8lu kB\nLowFree:      %8lu kB\nSwapTotal:    %8lu kB\n"
             "SwapFree:     %8lu kB\nDirty:        %8lu kB\nWriteback:    %8lu kB\n"
             "AnonPages:    %8lu kB\nMapped:       %8lu kB\nSlab:         %8lu kB\n"
             "PageTables:   %8lu kB\nNFS_Unstable: %8lu kB\nBounce:       %8lu kB\n"
             "CommitLimit:  %8lu kB\nCommitted_AS: %8lu kB\nVmallocTotal: %8lu kB\n"
             "VmallocUsed:  %8lu kB\nVmallocChunk: %8lu kB\n",
             total, free, 0UL, Kernel::cached_kb, 0UL, 572UL, 1700UL, 0UL, 0UL, total, free, 0UL,
             0UL, 0UL, 0UL, 112UL, 284UL, 1080UL, 48UL, 0UL, 0UL, total / 2, 732UL, 253952UL, 404UL,
             253544UL);
  return 0;
}

int show_stat(struct seq_file *m, void *) {
  // One processor, idle since the start; the versatile board's 64 lines
  // of interrupts.
  const unsigned long long idle = ticks_since_start();
  seq_printf(m, "cpu  %llu %llu %llu %llu %llu %llu %llu %llu\n", 0ULL, 0ULL, 0ULL, idle, 0ULL,
             0ULL, 0ULL, 0ULL);
  seq_printf(m, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu\n", 0, 0ULL, 0ULL, 0ULL, idle, 0ULL,
             0ULL, 0ULL, 0ULL);
  seq_printf(m, "intr %llu", 0ULL);
  constexpr int irqs = 64;
  for (int i = 0; i < irqs; i++) seq_printf(m, " %u", 0U);
  seq_printf(m, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
             0ULL, static_cast<unsigned long>(started_at), 1UL, 1UL, 0UL);
  return 0;
}

int show_uptime(struct seq_file *m, void *) {
  const unsigned long long ticks = ticks_since_start();
  const auto seconds = static_cast<unsigned long>(ticks / 100);
  const auto hundredths = static_cast<unsigned long>(ticks % 100);
  seq_printf(m, "%lu.%02lu %lu.%02lu\n", seconds, hundredths, seconds, hundredths);
  return 0;
}

int show_loadavg(struct seq_file *m, void *) {
  seq_printf(m, "%d.%02d %d.%02d %d.%02d %ld/%d %d\n", 0, 0, 0, 0, 0, 0, 1L, 1, 1);
  return 0;
}

// The board's file systems, as its root mounts them.
int show_mounts(struct seq_file *m, void *) {
  seq_printf(m, "rootfs / rootfs rw 0 0\nproc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n");
  return 0;
}

template <int (*show)(struct seq_file *, void *)>
int open_shown(struct inode *, struct file *file) {
  return single_open(file, show, nullptr);
}

template <int (*show)(struct seq_file *, void *)>
constexpr struct file_operations shown_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = open_shown<show>, .release = single_release};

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
  vfs.add("/proc", "meminfo", Vfs::make_inode(mode_file | 0444, &shown_fops<show_meminfo>));
  vfs.add("/proc", "stat", Vfs::make_inode(mode_file | 0444, &shown_fops<show_stat>));
  vfs.add("/proc", "uptime", Vfs::make_inode(mode_file | 0444, &shown_fops<show_uptime>));
  vfs.add("/proc", "loadavg", Vfs::make_inode(mode_file | 0444, &shown_fops<show_loadavg>));
  vfs.add("/proc", "mounts", Vfs::make_inode(mode_file | 0444, &shown_fops<show_mounts>));
}

}  // namespace hostkernel
