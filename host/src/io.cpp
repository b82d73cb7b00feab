// include/asm-arm/io.h: the byte accesses of the board's I/O mapping, whose
// one register is the fan's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hostkernel/fan_register.hpp"
#include "hostkernel/kernel.hpp"
#include "kapi/kernel.h"

namespace {

// Both failure paths below end here: the message names the access and the address, and then the
// process stops.
[[noreturn]] void oops(const char *what, const volatile void *addr) {
  std::fprintf(stderr, "hostkernel: Unable to handle kernel %s at virtual address %08lx\n", what,
               static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(addr)));
  std::abort();
}

// Maps an I/O address to the running kernel's fan register. The address is only compared as a
// number, never dereferenced; any value but FanRegister::address aborts before the kernel is
// looked up.
hostkernel::FanRegister &io_register(const volatile void *addr, const char *what) {
  if (reinterpret_cast<std::uintptr_t>(addr) != hostkernel::FanRegister::address) oops(what, addr);
  return hostkernel::Kernel::running().fan();
}

}  // namespace

extern "C" {

u8 __raw_readb(const volatile void __iomem *addr) { return io_register(addr, "read").load(); }

void __raw_writeb(u8 value, volatile void __iomem *addr) {
  io_register(addr, "write").store(value);
}

}  // extern "C"
