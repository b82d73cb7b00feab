/*
 * The module record as the host kernel's loader reads it.  The module build
 * generates one per module, in the section .gnu.linkonce.this_module.
 */
#ifndef HOSTKERNEL_MODULE_RECORD_H
#define HOSTKERNEL_MODULE_RECORD_H

#define MODULE_NAME_LEN 56

struct module {
  char name[MODULE_NAME_LEN];
  int (*init)(void);
  void (*exit)(void);
};

#endif
