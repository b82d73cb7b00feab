// drivers/char/mem.c: /dev/null.
#include "mem.hpp"

#include "vfs.hpp"

namespace hostkernel {
namespace {

// Zero bytes means end of file, whatever size was asked for.
ssize_t null_read(struct file *, char __user *, size_t, loff_t *) { return 0; }
// Reports the full count without touching buf, so the writer sees a complete write and has nothing
// left to retry.
ssize_t null_write(struct file *, const char __user *, size_t count, loff_t *) {
  return static_cast<ssize_t>(count);
}
const struct file_operations null_fops = {
    .llseek = generic_file_llseek, .read = null_read, .write = null_write};

}  // namespace

void register_mem_devices(Vfs &vfs) {
  vfs.make_directories("/dev");
  vfs.add("/dev", "null", Vfs::make_inode(mode_character_device | 0666, &null_fops));
}

}  // namespace hostkernel
