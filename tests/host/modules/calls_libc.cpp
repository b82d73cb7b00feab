/*
 * A module that calls the C library (printf): the build only warns, and
 * the loader refuses it, as the board's refuses it.
 */
#include "kapi/kernel.h"

KAPI_EXTERN_C int printf(const char *format, ...);

static int __init calls_libc_init(void) {
  printf("calls_libc: %d\n", 1);
  return 0;
}

module_init(calls_libc_init);
MODULE_LICENSE("GPL");
