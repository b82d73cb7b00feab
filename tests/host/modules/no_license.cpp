// A module that declares no license.
#include "kapi/kernel.h"

static int __init no_license_init(void) { return 0; }
static void __exit no_license_exit(void) {}

module_init(no_license_init);
module_exit(no_license_exit);
