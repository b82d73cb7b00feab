// A module that declares no license and has no unload routine.
#include "kapi/kernel.h"

static int __init no_license_init(void) { return 0; }

module_init(no_license_init);
