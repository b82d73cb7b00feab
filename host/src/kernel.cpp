// init/main.c: the kernel that starts (start_kernel), with its memory
// devices and proc files, and the one a kernel service reaches.
#include "hostkernel/kernel.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "allocations.hpp"
#include "mem.hpp"
#include "proc_fs.hpp"
#include "vfs.hpp"

namespace hostkernel {
namespace {

std::atomic<Kernel *> running_kernel{nullptr};

}  // namespace

Kernel::Kernel()
    : allocations_(std::make_unique<KernelAllocations>()),
      vfs_(std::make_unique<Vfs>()),
      modules_(std::make_unique<ModuleLoader>(*this)) {
  Kernel *expected = nullptr;
  if (!running_kernel.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "hostkernel: a kernel is already running\n");
    std::abort();
  }
  register_mem_devices(*vfs_);
  register_proc_misc(*vfs_);
}

Kernel::~Kernel() {
  // The loader's destructor runs module exit routines and removes their files, so it must finish
  // while the Vfs, the allocations and running() still work.
  modules_.reset();
  running_kernel.store(nullptr);
}

Kernel::Memory Kernel::memory() const {
  // As 2.6.18 on the emulated board counts them, measured from 32 to 256
  // MiB: 2316 kB of its own and 8.8 kB a MiB of page tables; about 5 MiB
  // in use once booted; in pages of 4 kB.
  const auto pages = [](unsigned long kb) { return (kb + 3) / 4 * 4; };
  const unsigned long mib = memory_mib_;
  const unsigned long total = mib * 1024 - pages(2316 + mib * 281 / 32);
  return {total, total - pages(5080 + mib / 4)};
}

Kernel &Kernel::running() {
  Kernel *kernel = running_kernel.load();
  if (kernel == nullptr) {
    std::fprintf(stderr, "hostkernel: a kernel service was called with no kernel running\n");
    std::abort();
  }
  return *kernel;
}

std::vector<DirEntry> Kernel::list_directory(std::string_view path) const {
  return vfs_->list(path);
}

long Kernel::stat_mode(std::string_view path) const {
  const auto node = vfs_->lookup(path);
  return node ? static_cast<long>(node->i_mode) : -ENOENT;
}

long long Kernel::stat_size(std::string_view path) const {
  const auto node = vfs_->lookup(path);
  return node ? node->i_size : -ENOENT;
}

}  // namespace hostkernel
