// The writevs on the kernel's files, taken from the FUSE threads as they
// come (kernel_files.hpp: VectorWrite) and answered by the thread that
// reaches callers' memory (kernel_calls.hpp), in FUSE's own terms: the
// request as the device passes it, the answer written to the device.
#include <linux/fuse.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define FUSE_USE_VERSION 31
#include <fuse_lowlevel.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "caller_memory.hpp"
#include "kernel_files.hpp"

namespace kestralo {
namespace {

// The call of a write's caller, as read for the request that this thread
// serves (a write's is read once, here, for the write handler too).
thread_local std::optional<std::pair<pid_t, WaitingCall>> call_of_write;

}  // namespace

std::optional<WaitingCall> KernelFiles::call_of_request(pid_t caller) {
  if (call_of_write && call_of_write->first == caller) return call_of_write->second;
  return waiting_call(caller);
}

bool KernelFiles::handed_over(const struct fuse_buf &buffer, std::size_t size) {
  call_of_write.reset();
  if (!vector_writes_ || (buffer.flags & FUSE_BUF_IS_FD) != 0 ||
      size < sizeof(fuse_in_header) + sizeof(fuse_write_in))
    return false;
  fuse_in_header header{};
  std::memcpy(&header, buffer.mem, sizeof header);
  if (header.opcode != FUSE_WRITE) return false;
  fuse_write_in write{};
  std::memcpy(&write, static_cast<const char *>(buffer.mem) + sizeof header, sizeof write);
  // A write whose caller is in anything but writev is the write handler's.
  const auto caller = static_cast<pid_t>(header.pid);
  const auto call = waiting_call(caller);
  if (!call) return false;
  if (call->nr != SYS_writev) {
    call_of_write.emplace(caller, *call);
    return false;
  }
  std::optional<Open> open;
  {
    const std::lock_guard guard(opens_mutex_);
    if (const auto it = opens_.find(write.fh); it != opens_.end()) open = it->second;
  }
  if (!open) return false;  // a process's file, which takes no write
  vector_writes_(
      {this, header.unique, caller, *open, write.offset, write.size, call->args[1], call->args[2]});
  return true;
}

void KernelFiles::answer_write(std::uint64_t request, long result) const {
  fuse_out_header header{};
  fuse_write_out written{};
  header.unique = request;
  iovec answer[] = {{&header, sizeof header}, {&written, sizeof written}};
  int parts = 2;
  if (result < 0) {
    header.error = static_cast<std::int32_t>(result);
    parts = 1;
  } else {
    written.size = static_cast<std::uint32_t>(result);
  }
  header.len = static_cast<std::uint32_t>(sizeof header + (parts == 2 ? sizeof written : 0));
  // A caller whose write the kernel gave up on (its mount gone) needs none.
  Tasks::call_answered();
  ::writev(fd_, answer, parts);
}

}  // namespace kestralo
