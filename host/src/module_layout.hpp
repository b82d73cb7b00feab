// A module laid out in memory, as 2.6.18's load_module lays one out: its
// loaded sections copied into core and init memory, its symbols resolved
// against the kernel's exports (simplify_symbols), its relocations applied
// (apply_relocate_add) and its text made executable and read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "module_image.hpp"

struct module;
struct kernel_param;

namespace hostkernel {

class ModuleLayout {
 public:
  ModuleLayout() = default;
  ~ModuleLayout();
  ModuleLayout(const ModuleLayout &) = delete;
  ModuleLayout &operator=(const ModuleLayout &) = delete;

  // Lays the checked image out: 0, or -ENOEXEC, -ENOENT (an unknown
  // symbol), -ENOSYS (a relocation without addend) or -ENOMEM, with the
  // reason in the kernel's log.  Nothing is left mapped by a failure.
  int lay_out(const ModuleImage &image);
  // After the module's init routine: its init sections go, as 2.6.18 frees
  // them; what still reaches them faults.
  void free_init();

  [[nodiscard]] std::uintptr_t core() const { return reinterpret_cast<std::uintptr_t>(base_); }
  [[nodiscard]] std::size_t core_size() const { return core_size_; }
  [[nodiscard]] bool contains(std::uintptr_t address) const {
    return address >= core() && address - core() < core_size_ + init_size_;
  }

  struct module *record = nullptr;
  kernel_param *params = nullptr;
  std::size_t param_count = 0;
  // The loaded sections and where they are, as /sys/module/NAME/sections
  // shows them.
  std::vector<std::pair<std::string, std::uintptr_t>> sections;
  // The instrumentation's constructors and destructors, in the order they
  // run; the module itself has none (2.6.18 runs none).
  std::vector<void (*)()> constructors;
  std::vector<void (*)()> destructors;
  // The module file with each loaded section's address in its header: what
  // a debugger reads the module's symbols and line tables from.
  std::span<const unsigned char> debug_image;

 private:
  unsigned char *base_ = nullptr;  // core memory, then init memory
  std::size_t core_size_ = 0;
  std::size_t init_size_ = 0;
  bool init_freed_ = false;
};

}  // namespace hostkernel
