#include "allocations.hpp"

#include <cstdlib>

#include "hostkernel/kernel.hpp"

namespace hostkernel {
namespace {

thread_local const struct module *running_module = nullptr;

}  // namespace

ModuleCall::ModuleCall(const struct module *record) : saved_(running_module) {
  running_module = record;
}
ModuleCall::~ModuleCall() { running_module = saved_; }
const struct module *ModuleCall::current() { return running_module; }

void *KernelAllocations::allocate(std::size_t size) {
  if (!Kernel::running().faults().allocation_succeeds()) return nullptr;
  void *ptr = std::calloc(1, size);
  if (ptr != nullptr && running_module != nullptr) {
    std::lock_guard guard(lock_);
    charged_.emplace(ptr, Charge{running_module, size});
  }
  return ptr;
}

void KernelAllocations::free(void *ptr) {
  if (ptr == nullptr) return;
  {
    std::lock_guard guard(lock_);
    charged_.erase(ptr);
  }
  std::free(ptr);
}

std::pair<std::size_t, std::size_t> KernelAllocations::release_charges(
    const struct module *record) {
  std::lock_guard guard(lock_);
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (auto it = charged_.begin(); it != charged_.end();) {
    if (it->second.record != record) {
      ++it;
      continue;
    }
    count++;
    bytes += it->second.size;
    it = charged_.erase(it);
  }
  return {count, bytes};
}

}  // namespace hostkernel
