// The symbols that the host kernel exports to modules.
#pragma once

#include <string_view>

namespace hostkernel {

// Whether a module may link against this symbol.
bool is_exported(std::string_view symbol);
// Where an exported symbol is (for a thread-local one, this thread's copy),
// or null where the kernel exports none of the name.
void *exported_address(std::string_view symbol);
// Whether an address is that of one of the kernel's own exports (not the
// instrumentation's).
bool is_exported_address(const void *address);

}  // namespace hostkernel
