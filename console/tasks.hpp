// The console's programs as tasks of the host kernel: one task for each user
// and group that makes calls into it, so that the host kernel sees the
// caller's credentials, as the board's kernel would.
//
// The console enters the host kernel from several threads at once (those
// that serve the kernel's files, the one that answers calls), as the
// board's processes enter 2.6.18 on SMP: the host kernel has the locks it
// needs, and a task's threads each have user memory of their own
// (hostkernel::UserMemory::scratch).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "hostkernel/kernel.hpp"
#include "hostkernel/process.hpp"

namespace kestralo {

class Tasks {
 public:
  // A task's user memory: room for a FUSE request's buffer (1 MiB) on each
  // thread that serves one, in pages reserved, not touched.
  static constexpr std::size_t memory_pages = 16384;

  explicit Tasks(hostkernel::Kernel &kernel) : kernel_(kernel) {}

  hostkernel::Kernel &kernel() { return kernel_; }

  // The task stays while the console does.
  hostkernel::Process &of(hostkernel::Credentials credentials) {
    const std::lock_guard guard(mutex_);
    auto &task = tasks_[{credentials.uid, credentials.gid}];
    if (!task) task = std::make_unique<hostkernel::Process>(kernel_, credentials, memory_pages);
    return *task;
  }

 private:
  hostkernel::Kernel &kernel_;
  std::mutex mutex_;  // tasks_
  std::map<std::pair<unsigned int, unsigned int>, std::unique_ptr<hostkernel::Process>> tasks_;
};

}  // namespace kestralo
