/* A module whose load routine reads through a null pointer. */
#include "kapi/kernel.h"

static int *volatile nowhere;

static int __init null_deref_init(void) { return *nowhere; }

module_init(null_deref_init);
MODULE_LICENSE("GPL");
