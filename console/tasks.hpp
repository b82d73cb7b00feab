// The console's programs as tasks of the host kernel: one task for each user
// and group that makes calls into it, so that the host kernel sees the
// caller's credentials, as the board's kernel would.
//
// The console enters the host kernel from several threads (those that serve
// the kernel's files, the one that answers calls), one at a time: whoever
// calls into it, or uses a task or its user memory, holds lock().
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
  explicit Tasks(hostkernel::Kernel &kernel) : kernel_(kernel) {}

  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  hostkernel::Kernel &kernel() { return kernel_; }

  hostkernel::Process &of(hostkernel::Credentials credentials) {
    auto &task = tasks_[{credentials.uid, credentials.gid}];
    if (!task) task = std::make_unique<hostkernel::Process>(kernel_, credentials);
    return *task;
  }

 private:
  hostkernel::Kernel &kernel_;
  std::mutex mutex_;
  std::map<std::pair<unsigned int, unsigned int>, std::unique_ptr<hostkernel::Process>> tasks_;
};

}  // namespace kestralo
