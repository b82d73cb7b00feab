#include "hostkernel/exports.hpp"

#include <algorithm>
#include <array>

namespace hostkernel {
namespace {

constexpr std::array<std::string_view, 21> exports = {
    "PDE",
    "__raw_readb",
    "__raw_writeb",
    "__stack_chk_fail",
    "copy_from_user",
    "create_proc_entry",
    "memcpy",
    "memmove",
    "memset",
    "memzero",
    "param_get_int",
    "param_set_int",
    "printk",
    "remove_proc_entry",
    "seq_lseek",
    "seq_printf",
    "seq_read",
    "simple_strtol",
    "simple_strtoul",
    "single_open",
    "single_release",
};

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
