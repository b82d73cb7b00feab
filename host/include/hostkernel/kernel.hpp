// The host kernel: a small user-space stand-in for the board's Linux 2.6.18,
// in which kernel modules load and run as part of an ordinary program.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hostkernel/fan_register.hpp"
#include "hostkernel/faults.hpp"
#include "hostkernel/log.hpp"
#include "hostkernel/modules.hpp"

namespace hostkernel {

class Vfs;
class KernelAllocations;

// A directory entry as ls shows it.
struct DirEntry {
  std::string name;
  unsigned int mode;  // file type and permission bits
};

class Kernel {
 public:
  // The kernel's release and the version magic that its modules must carry.
  static constexpr std::string_view release = "2.6.18-host";
  static constexpr std::string_view vermagic = "2.6.18-host mod_unload";
  // The board's memory, in kB, as the emulated board has it just booted
  // with the board's MiB (QEMU's -m): what the kernel leaves of it (less
  // the more there is: its page tables), and what of that is free
  // (/proc/meminfo, and the console's sysinfo).
  struct Memory {
    unsigned long total_kb;
    unsigned long free_kb;
  };
  [[nodiscard]] Memory memory() const;
  // The board's MiB: BREZLO_BOARD_MEMORY_MIB, the board's own, until set.
  void set_memory(unsigned int mib) { memory_mib_ = mib; }
  static constexpr unsigned long cached_kb = 2172;

  // Boots: only one kernel runs at a time in a program.
  Kernel();
  // Halts, unloading whatever modules are still loaded.
  ~Kernel();
  Kernel(const Kernel &) = delete;
  Kernel &operator=(const Kernel &) = delete;

  // The kernel that is running; the kernel services modules call act on it.
  static Kernel &running();

  KernelLog &log() { return log_; }
  FanRegister &fan() { return fan_; }
  FaultInjection &faults() { return faults_; }
  ModuleLoader &modules() { return *modules_; }
  Vfs &vfs() { return *vfs_; }
  KernelAllocations &allocations() { return *allocations_; }

  // The entries of a directory, sorted by name; empty when there is none.
  [[nodiscard]] std::vector<DirEntry> list_directory(std::string_view path) const;
  // The mode of a path (type and permissions), or a negative error number.
  [[nodiscard]] long stat_mode(std::string_view path) const;
  // The size that stat shows for a path, or a negative error number.
  [[nodiscard]] long long stat_size(std::string_view path) const;

 private:
  unsigned int memory_mib_ = BREZLO_BOARD_MEMORY_MIB;
  KernelLog log_;
  FanRegister fan_;
  FaultInjection faults_;
  std::unique_ptr<KernelAllocations> allocations_;
  std::unique_ptr<Vfs> vfs_;
  std::unique_ptr<ModuleLoader> modules_;
};

}  // namespace hostkernel
