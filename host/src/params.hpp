// Module parameters: the parsing of load-time settings.
#pragma once

#include "kapi/kernel.h"

namespace hostkernel {

// Parses "name=value name2 ..." and hands each value to its parameter's set
// routine, stopping at the first failure, which it logs.  args is changed in
// place.  0, -ENOENT for a setting of no parameter, or the set routine's
// error.
int parse_args(const char *name, char *args, struct kernel_param *params, unsigned int num);

}  // namespace hostkernel
