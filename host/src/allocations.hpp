// The kernel's allocations, and which module each was made for: what a
// module's files took and never gave back shows when the module goes.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>

struct module;

namespace hostkernel {

class KernelAllocations {
 public:
  // Zeroed memory, or null when fault injection fails it.  Charged to the
  // module whose code runs on this thread (see ModuleCall), if any.
  void *allocate(std::size_t size);
  void free(void *ptr);
  // Forgets the allocations charged to a module: how many there were and
  // their bytes.  Once the module is gone, those are leaks.
  std::pair<std::size_t, std::size_t> release_charges(const struct module *record);

 private:
  struct Charge {
    const struct module *record;
    std::size_t size;
  };
  std::mutex lock_;
  std::unordered_map<void *, Charge> charged_;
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

}  // namespace hostkernel
