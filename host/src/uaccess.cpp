// The user copy of the board's kernel (include/asm-arm/uaccess.h,
// arch/arm/lib/uaccess.S) and its memzero (arch/arm/lib/memzero.S), on the
// host kernel's model of a process's memory.
#include <cstdlib>
#include <cstring>

#include "hostkernel/process.hpp"
#include "hostkernel/user_memory.hpp"
#include "kapi/kernel.h"
#include "vfs.hpp"

extern "C" {

void memzero(void *ptr, size_t n) {
  if (n != 0) std::memset(ptr, 0, n);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
  auto *process = hostkernel::current_process();
  if (process == nullptr) std::abort();  // a user copy outside any task
  auto &memory = process->memory();
  if (!memory.access_ok(from, n)) {
    memzero(to, n);
    return n;
  }
  const std::size_t copied = memory.copy_in(to, from, n);
  memzero(static_cast<char *>(to) + copied, n - copied);
  return n - copied;
}

}  // extern "C"
