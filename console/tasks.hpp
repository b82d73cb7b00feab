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

#include <atomic>
#include <cstdint>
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

  // A board process's calls come in the order its program makes them: a
  // call answered, by the calls' thread or a FUSE thread, comes before the
  // caller's next, whichever thread serves that; and so what the host
  // kernel did for the one is there for the other.  That order goes through
  // this machine's kernel, which ThreadSanitizer does not see: a thread
  // marks where it takes a call in and where its answer goes out.
  static void call_taken() {
    [[maybe_unused]] const auto seen = order.load(std::memory_order_acquire);
  }
  static void call_answered() { order.fetch_add(1, std::memory_order_release); }

  // The task stays while the console does.
  hostkernel::Process &of(hostkernel::Credentials credentials) {
    const std::lock_guard guard(mutex_);
    auto &task = tasks_[{credentials.uid, credentials.gid}];
    if (!task) task = std::make_unique<hostkernel::Process>(kernel_, credentials, memory_pages);
    return *task;
  }

 private:
  hostkernel::Kernel &kernel_;
  static inline std::atomic<std::uint64_t> order{0};
  std::mutex mutex_;  // tasks_
  std::map<std::pair<unsigned int, unsigned int>, std::unique_ptr<hostkernel::Process>> tasks_;
};

}  // namespace kestralo
