// init_module, delete_module and the unloads that wait: the host kernel's
// module loader, for the board's programs.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "hostkernel/module_record.h"
#include "hostkernel/modules.hpp"
#include "kernel_calls.hpp"

namespace kestralo {
namespace {

// The largest module image 2.6.18's loader takes.
constexpr unsigned long largest_image = 64UL * 1024 * 1024;

constexpr std::size_t page = 4096;

}  // namespace

void KernelCalls::finish_unloads() {
  for (auto it = unloads_.begin(); it != unloads_.end();) {
    const int result = tasks_.kernel().modules().finish_unload(it->name);
    if (result == hostkernel::ModuleLoader::unload_waits) {
      ++it;
      continue;
    }
    if (result == 0) names_changed();
    send(it->id, result);
    it = unloads_.erase(it);
  }
  if (unloads_.empty()) unloads_wait_.store(false);
}

long KernelCalls::init_module(const Call &call) {
  if (!call.credentials.privileged()) return -EPERM;
  const std::uint64_t length = call.args[1];
  if (length > largest_image) return -ENOMEM;
  const auto memory = memory_of(call);
  if (!memory) return gone;
  const auto image = memory->read(call.args[0], length);
  const auto args = memory->read_string(call.args[2], page * 16);
  if (!image || !args) return -EFAULT;

  const int fd = ::memfd_create("module", MFD_CLOEXEC);
  if (fd < 0) return -ENOMEM;
  if (::write(fd, image->data(), image->size()) != static_cast<ssize_t>(image->size())) {
    ::close(fd);
    return -ENOMEM;
  }
  // The loader copies what it reads: the file goes with the call.
  const int result =
      tasks_.of(call.credentials).init_module("/proc/self/fd/" + std::to_string(fd), *args);
  ::close(fd);
  // A module whose init failed may have made names and taken them away.
  names_changed();
  return result;
}

void KernelCalls::names_changed() {
  for (KernelFiles *files : kernel_files_) files->forget_gone_names();
}

long KernelCalls::delete_module(const Call &call) {
  if (!call.credentials.privileged()) return -EPERM;
  const auto memory = memory_of(call);
  if (!memory) return gone;
  const auto name = memory->read_string(call.args[0], MODULE_NAME_LEN - 1);
  if (!name) return -EFAULT;
  // The closes that the caller made before this call reach the module first.
  for (KernelFiles *files : kernel_files_) files->wait_until_served();
  // A module that is still referenced is going from now on; the call is
  // answered when the last reference is dropped (finish_unloads).
  unloads_wait_.store(true);
  const int result = tasks_.kernel().modules().start_unload(*name, static_cast<int>(call.args[1]));
  if (result == hostkernel::ModuleLoader::unload_waits) unloads_.push_back({call.id, *name});
  if (unloads_.empty()) unloads_wait_.store(false);
  if (result == 0) names_changed();
  return result;
}

}  // namespace kestralo
