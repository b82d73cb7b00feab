// The names and layout that gdb looks for in a program that loads code
// itself (gdb's manual, "JIT Compilation Interface"): a list of in-memory
// object files, and a function that gdb stops in to read the list when it
// changes.  The host kernel keeps each loaded module's image there.
#pragma once

#include <cstdint>

extern "C" {
struct jit_code_entry {
  jit_code_entry *next_entry;
  jit_code_entry *prev_entry;
  const char *symfile_addr;
  std::uint64_t symfile_size;
};

struct jit_descriptor {
  std::uint32_t version;
  std::uint32_t action_flag;  // 0 nothing, 1 register, 2 unregister
  jit_code_entry *relevant_entry;
  jit_code_entry *first_entry;
};

void __jit_debug_register_code();
extern jit_descriptor __jit_debug_descriptor;
}
