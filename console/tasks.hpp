// The console's programs as tasks of the host kernel: one task for each user
// and group that makes calls into it, so that the host kernel sees the
// caller's credentials, as the board's kernel would.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "hostkernel/kernel.hpp"
#include "hostkernel/process.hpp"

namespace kestralo {

class Tasks {
 public:
  explicit Tasks(hostkernel::Kernel &kernel) : kernel_(kernel) {}

  hostkernel::Process &of(hostkernel::Credentials credentials) {
    auto &task = tasks_[{credentials.uid, credentials.gid}];
    if (!task) task = std::make_unique<hostkernel::Process>(kernel_, credentials);
    return *task;
  }

 private:
  hostkernel::Kernel &kernel_;
  std::map<std::pair<unsigned int, unsigned int>, std::unique_ptr<hostkernel::Process>> tasks_;
};

}  // namespace kestralo
