// No file of 2.6.18's (its debugger reads a module's sections from
// /sys/module/NAME/sections): gdb's interface for code that a program loads.
#include "module_debug.hpp"

#include <mutex>

#include "hostkernel/gdb_jit.hpp"

extern "C" {
[[gnu::noinline, gnu::used]] void __jit_debug_register_code() { asm volatile("" ::: "memory"); }

[[gnu::used]] jit_descriptor __jit_debug_descriptor = {1, 0, nullptr, nullptr};
}

namespace hostkernel {
namespace {

std::mutex registrations;

}  // namespace

struct DebugRegistration::Entry : jit_code_entry {};

DebugRegistration::DebugRegistration(std::span<const unsigned char> image) : entry_(new Entry{}) {
  entry_->symfile_addr = reinterpret_cast<const char *>(image.data());
  entry_->symfile_size = image.size();
  const std::lock_guard guard(registrations);
  entry_->next_entry = __jit_debug_descriptor.first_entry;
  if (entry_->next_entry != nullptr) entry_->next_entry->prev_entry = entry_;
  __jit_debug_descriptor.first_entry = entry_;
  __jit_debug_descriptor.relevant_entry = entry_;
  __jit_debug_descriptor.action_flag = 1;
  __jit_debug_register_code();
}

DebugRegistration::~DebugRegistration() {
  if (entry_ == nullptr) return;
  {
    const std::lock_guard guard(registrations);
    if (entry_->prev_entry != nullptr)
      entry_->prev_entry->next_entry = entry_->next_entry;
    else
      __jit_debug_descriptor.first_entry = entry_->next_entry;
    if (entry_->next_entry != nullptr) entry_->next_entry->prev_entry = entry_->prev_entry;
    __jit_debug_descriptor.relevant_entry = entry_;
    __jit_debug_descriptor.action_flag = 2;
    __jit_debug_register_code();
  }
  delete entry_;
}

}  // namespace hostkernel
