// A module that calls a service the kernel does not export.
#include "kapi/kernel.h"

KAPI_EXTERN_C int not_a_kernel_service(void);

static int __init unknown_symbol_init(void) { return not_a_kernel_service(); }

module_init(unknown_symbol_init);
MODULE_LICENSE("GPL");
