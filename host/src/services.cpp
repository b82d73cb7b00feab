// The kernel services that modules call, with the board kernel's meanings.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hostkernel/kernel.hpp"
#include "hostkernel/process.hpp"
#include "vfs.hpp"

using hostkernel::Kernel;

namespace {

constexpr std::string_view proc_root = "/proc";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_xdigit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The board's long and unsigned long have 32 bits: conversions wrap there,
// and so they do here.
std::uint32_t convert_unsigned(const char *cp, char **endp, unsigned int base) {
  // Base 0 lets the prefix choose: "0x1f" is read in base 16, "017" in base 8 and "19" in base 10.
  // An "0x" with no hex digit after it stays octal, so "0xg" gives 0 and leaves endp on the 'x'.
  if (base == 0) {
    base = 10;
    if (*cp == '0') {
      base = 8;
      cp++;
      if (to_upper(*cp) == 'X' && is_xdigit(cp[1])) {
        cp++;
        base = 16;
      }
    }
  } else if (base == 16 && cp[0] == '0' && to_upper(cp[1]) == 'X') {
    // With base 16 given, the prefix is skipped whatever follows it, so here "0xg" gives 0 with
    // endp on the 'g'.
    cp += 2;
  }
  std::uint32_t result = 0;
  while (is_xdigit(*cp)) {
    const unsigned int digit = is_digit(*cp) ? static_cast<unsigned int>(*cp - '0')
                                             : static_cast<unsigned int>(to_upper(*cp) - 'A' + 10);
    // A digit too large for the base ends the number as any other character would: "19" in base 8
    // gives 1 with endp on the '9'.
    if (digit >= base) break;
    result = result * base + digit;
    cp++;
  }
  if (endp != nullptr) *endp = const_cast<char *>(cp);
  return result;
}

[[noreturn]] void oops(const char *what, const volatile void *addr) {
  std::fprintf(stderr, "hostkernel: Unable to handle kernel %s at virtual address %08lx\n", what,
               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(addr)));
  std::abort();
}

hostkernel::FanRegister &io_register(const volatile void *addr, const char *what) {
  // Exactly one address is a register. Since oops never returns, the reference below is handed out
  // for that address alone.
  if (reinterpret_cast<std::uintptr_t>(addr) != hostkernel::FanRegister::address) oops(what, addr);
  return Kernel::running().fan();
}

}  // namespace

extern "C" {

int printk(const char *fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above
  const int len = std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  if (len < 0) return 0;
  // vsnprintf returns the length the whole text would need, not what it stored. A text of 2000
  // characters is therefore cut to 1023, and both the log and the caller get that number.
  const auto n = std::min(static_cast<std::size_t>(len), sizeof(text) - 1);
  Kernel::running().log().append(std::string_view(text, n));
  return static_cast<int>(n);
}

void memzero(void *ptr, size_t n) {
  // A count of 0 leaves ptr untouched, so it may then be null; copy_from_user comes here with 0
  // after every full copy.
  if (n != 0) std::memset(ptr, 0, n);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
  auto *process = hostkernel::current_process();
  if (process == nullptr) std::abort();  // a user copy outside any task
  auto &memory = process->memory();
  // The result counts the bytes not copied, so 0 means success and a refused range returns n. The
  // destination is zeroed even then, so that the caller never works on what it held before.
  if (!memory.access_ok(from, n)) {
    memzero(to, n);
    return n;
  }
  const std::size_t copied = memory.copy_in(to, from, n);
  // If 60 of 100 bytes arrive, the last 40 are zeroed and 40 is returned.
  memzero(static_cast<char *>(to) + copied, n - copied);
  return n - copied;
}

long simple_strtol(const char *cp, char **endp, unsigned int base) {
  // The sign is applied modulo 2^32: "-1" becomes 0xffffffff, which the cast turns into -1.
  // Without a sign the cast matters too: "2147483648" comes out as -2147483648.
  if (*cp == '-') return static_cast<std::int32_t>(0U - convert_unsigned(cp + 1, endp, base));
  return static_cast<std::int32_t>(convert_unsigned(cp, endp, base));
}

struct proc_dir_entry *create_proc_entry(const char *name, umode_t mode,
                                         struct proc_dir_entry *parent) {
  auto &kernel = Kernel::running();
  if (kernel.faults().proc_entry_fails()) return nullptr;

  std::string directory(proc_root);
  if (parent != nullptr) directory = std::string(proc_root) + "/" + parent->name;
  // The type and the permissions default separately, so a mode of 0 ends as 0100444, a regular
  // file that all may read.
  if ((mode & mode_type_mask) == 0) mode |= mode_file;
  if ((mode & 07777) == 0) mode |= 0444;

  auto entry = std::make_shared<hostkernel::ProcEntry>();
  entry->name = name;
  entry->directory = directory;
  // This points into entry->name, so that string must not change while the entry is in use.
  entry->de.name = entry->name.c_str();
  entry->de.namelen = static_cast<unsigned short>(entry->name.size());
  entry->de.mode = mode;
  entry->de.nlink = 1;
  entry->de.parent = parent;
  // A regular file gets the default proc operations until the module
  // attaches its own.
  if ((mode & mode_type_mask) == mode_file) entry->de.proc_fops = &hostkernel::proc_file_operations;

  auto node = hostkernel::Vfs::make_inode(mode, nullptr);
  // The inode shares ownership of the entry, which is what keeps the returned pointer valid after
  // this function ends. If add fails, both are freed on return.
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
  // This reference keeps the inode and its entry alive once the tree has dropped them, so that
  // removed() can still be called on the entry. A node that is not a proc entry is left in place.
  const auto node = vfs.lookup(path);
  if (!node || !node->proc || !vfs.remove(path)) return;
  node->proc->removed();
}

struct proc_dir_entry *PDE(const struct inode *inode) {
  return inode->proc ? &inode->proc->de : nullptr;
}

u8 __raw_readb(const volatile void __iomem *addr) { return io_register(addr, "read").load(); }

void __raw_writeb(u8 value, volatile void __iomem *addr) {
  io_register(addr, "write").store(value);
}

[[noreturn]] void __stack_chk_fail() {
  std::fprintf(stderr, "hostkernel: stack-protector: Kernel stack is corrupted\n");
  std::abort();
}

}  // extern "C"
