// The kernel's allocations, and which module each was made for: what a
// module's files took and never gave back shows when the module goes.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>

struct module;

namespace hostkernel {

class KernelAllocations {
 public:
  KernelAllocations();
  KernelAllocations(const KernelAllocations &) = delete;
  KernelAllocations &operator=(const KernelAllocations &) = delete;

  // Zeroed memory, or null when fault injection fails it.  Charged to the
  // module whose code runs on this thread (see ModuleCall), if any.
  void *allocate(std::size_t size);
  void free(void *ptr);
  // Forgets the allocations charged to a module: how many there were and
  // their bytes.  Once the module is gone, those are leaks.
  std::pair<std::size_t, std::size_t> release_charges(const struct module *record);

  // What precedes each allocation: a charged one is linked into the list of
  // charged allocations, so that counting them costs no allocation of its own.
  struct alignas(std::max_align_t) Header {
    Header *prev;
    Header *next;
    const struct module *record;
    std::size_t size;
  };

 private:
  static void unlink(Header *header);

  std::mutex lock_;
  Header charged_{};  // the head of the list
};

// Marks the code of a module as running on this thread, for the length of a
// call into it (its init and exit routines, its file operations).
class ModuleCall {
 public:
  explicit ModuleCall(const struct module *record);
  ~ModuleCall();
  ModuleCall(const ModuleCall &) = delete;
  ModuleCall &operator=(const ModuleCall &) = delete;

  static const struct module *current();

 private:
  const struct module *saved_;
};

// A kernel allocation (kmalloc, mm/slab.c) that fault injection can make
// fail.
void *kernel_alloc(std::size_t size);
void kernel_free(void *ptr);

}  // namespace hostkernel
