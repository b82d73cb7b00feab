// The symbols that the host kernel exports to modules.
#pragma once

#include <span>
#include <string_view>

namespace hostkernel {

// Whether a module may link against this symbol.
bool is_exported(std::string_view symbol);
std::span<const std::string_view> exported_symbols();

}  // namespace hostkernel
