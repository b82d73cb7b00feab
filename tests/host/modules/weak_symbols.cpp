/*
 * A module with weak undefined symbols: one that the kernel exports
 * (memmove), which the loader binds, and one that it does not (getpid, the
 * C library's), which stays 0, as on 2.6.18.  Its load says which is which.
 */
#include "kapi/kernel.h"

KAPI_EXTERN_C void *memmove(void *to, const void *from, unsigned long size) __attribute__((weak));
KAPI_EXTERN_C int getpid(void) __attribute__((weak));

static int __init weak_symbols_init(void) {
  printk(KERN_INFO "weak_symbols: memmove %s, getpid %s\n", memmove != NULL ? "bound" : "0",
         getpid != NULL ? "bound" : "0");
  return 0;
}

static void __exit weak_symbols_exit(void) {}

module_init(weak_symbols_init);
module_exit(weak_symbols_exit);
MODULE_LICENSE("GPL");
