// kernel/panic.c: what the compiler's stack protector calls.
#include <cstdio>
#include <cstdlib>

#include "kapi/kernel.h"

extern "C" {

[[noreturn]] void __stack_chk_fail() {
  std::fprintf(stderr, "hostkernel: stack-protector: Kernel stack is corrupted\n");
  std::abort();
}

}  // extern "C"
