// kernel/module.c: the table of the kernel's exported symbols (the __ksymtab
// that EXPORT_SYMBOL builds), which a module's undefined symbols bind to.
#include "hostkernel/exports.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "kapi/kernel.h"

extern "C" void __stack_chk_fail();

namespace hostkernel {
namespace {

struct Export {
  std::string_view name;
  void *address;
};

// The services of our kernel interface that the host kernel has, by the
// interface's own list, and the compiler's support that modules call.
#define KAPI_HOST_kernel(name) Export{#name, reinterpret_cast<void *>(&(name))},
#define KAPI_HOST_none(name)
#define KAPI_SERVICE(name, host, board, today, type, params, attributes) KAPI_HOST_##host(name)
const auto exports = std::to_array<Export>({
#include "kapi/services.h"
    Export{"__stack_chk_fail", reinterpret_cast<void *>(&__stack_chk_fail)},
    Export{"memcpy", reinterpret_cast<void *>(&memcpy)},
    Export{"memmove", reinterpret_cast<void *>(&memmove)},
    Export{"memset", reinterpret_cast<void *>(&memset)},
});
#undef KAPI_SERVICE

#ifdef HOSTKERNEL_INSTRUMENTED
// An instrumented kernel also exports to modules its sanitizers' and
// coverage's runtime, which instrumented code calls: its interface, by these
// prefixes (each compiler release adds to the calls under them), resolved in
// the runtime that this program runs with.  The coverage's stack-depth
// record among them is thread-local.
constexpr std::array<std::string_view, 7> instrumentation_prefixes = {
    "__asan_", "__ubsan_", "__tsan_", "__sanitizer_", "__msan_", "__lsan_", "__sancov_",
};

bool instrumentation(std::string_view symbol) {
  return std::ranges::any_of(instrumentation_prefixes,
                             [&](std::string_view prefix) { return symbol.starts_with(prefix); });
}
#endif

}  // namespace

void *exported_address(std::string_view symbol) {
  const auto it = std::ranges::find(exports, symbol, &Export::name);
  if (it != exports.end()) return it->address;
#ifdef HOSTKERNEL_INSTRUMENTED
  if (instrumentation(symbol)) return dlsym(RTLD_DEFAULT, std::string(symbol).c_str());
#endif
  return nullptr;
}

bool is_exported_address(const void *address) {
  return std::ranges::find(exports, address, &Export::address) != exports.end();
}

bool is_exported(std::string_view symbol) {
#ifdef HOSTKERNEL_INSTRUMENTED
  if (instrumentation(symbol)) return true;
#endif
  return std::ranges::find(exports, symbol, &Export::name) != exports.end();
}

}  // namespace hostkernel
