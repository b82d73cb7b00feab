// drivers/char/mem.c: the memory devices, /dev/null.
#pragma once

namespace hostkernel {

class Vfs;

void register_mem_devices(Vfs &vfs);

}  // namespace hostkernel
