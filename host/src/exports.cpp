// kernel/module.c: the table of the kernel's exported symbols (the __ksymtab
// that EXPORT_SYMBOL builds), which a module's undefined symbols bind to.
#include "hostkernel/exports.hpp"

#include <algorithm>
#include <array>

namespace hostkernel {
namespace {

// The services of our kernel interface that the host kernel has, by the
// interface's own list, and the compiler's support that modules call.
#define KAPI_HOST_kernel(name) #name,
#define KAPI_HOST_none(name)
#define KAPI_SERVICE(name, host, board, today, type, params, attributes) KAPI_HOST_##host(name)
constexpr auto exports = std::to_array<std::string_view>({
#include "kapi/services.h"
    "__stack_chk_fail",
    "memcpy",
    "memmove",
    "memset",
});
#undef KAPI_SERVICE

#ifdef HOSTKERNEL_INSTRUMENTED
// An instrumented kernel also exports its sanitizers' and coverage hooks,
// which instrumented modules call, and the coverage's stack-depth record.
constexpr std::array<std::string_view, 7> instrumentation_prefixes = {
    "__asan_", "__ubsan_", "__tsan_", "__sanitizer_", "__msan_", "__lsan_", "__sancov_",
};
#endif

}  // namespace

std::span<const std::string_view> exported_symbols() { return exports; }

bool is_exported(std::string_view symbol) {
  const bool exported = std::ranges::find(exports, symbol) != exports.end();
#ifdef HOSTKERNEL_INSTRUMENTED
  return exported || std::ranges::any_of(instrumentation_prefixes, [&](std::string_view prefix) {
           return symbol.starts_with(prefix);
         });
#else
  return exported;
#endif
}

}  // namespace hostkernel
