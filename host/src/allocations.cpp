// mm/slab.c: kmalloc and kfree, each allocation charged to the module that
// it was made for (kernel/module.c's view of a module's memory).
#include "allocations.hpp"

#include <cstdlib>
#include <new>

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

KernelAllocations::KernelAllocations() { charged_.prev = charged_.next = &charged_; }

void *KernelAllocations::allocate(std::size_t size) {
  if (!Kernel::running().faults().allocation_succeeds()) return nullptr;
  void *memory = std::calloc(1, sizeof(Header) + size);
  if (memory == nullptr) return nullptr;
  auto *header = new (memory) Header{nullptr, nullptr, running_module, size};
  if (header->record != nullptr) {
    std::lock_guard guard(lock_);
    header->prev = &charged_;
    header->next = charged_.next;
    charged_.next->prev = header;
    charged_.next = header;
  }
  return header + 1;
}

void KernelAllocations::free(void *ptr) {
  if (ptr == nullptr) return;
  Header *header = static_cast<Header *>(ptr) - 1;
  if (header->record != nullptr) {
    std::lock_guard guard(lock_);
    unlink(header);
  }
  std::free(header);
}

void KernelAllocations::unlink(Header *header) {
  header->prev->next = header->next;
  header->next->prev = header->prev;
  header->prev = header->next = nullptr;
  header->record = nullptr;
}

std::pair<std::size_t, std::size_t> KernelAllocations::release_charges(
    const struct module *record) {
  std::lock_guard guard(lock_);
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (Header *header = charged_.next; header != &charged_;) {
    Header *next = header->next;
    if (header->record == record) {
      count++;
      bytes += header->size;
      unlink(header);
    }
    header = next;
  }
  return {count, bytes};
}

void *kernel_alloc(std::size_t size) { return Kernel::running().allocations().allocate(size); }

void kernel_free(void *ptr) { Kernel::running().allocations().free(ptr); }

}  // namespace hostkernel
