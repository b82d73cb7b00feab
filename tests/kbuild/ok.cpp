// accepted: our kernel interface, unwind tables and the stack protector
#include "kapi/kernel.h"

extern "C" int ok(void);
extern "C" int ok(void) {
  char b[32];
  memzero(b, sizeof(b));
  return printk("%s", b);
}
