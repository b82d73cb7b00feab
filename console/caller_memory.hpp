// A caller's memory, reached the one way that every answered call reaches
// it: its /proc/PID/mem is opened first, then the call is checked to be
// still waiting (a pid that another process took since could not have
// passed under the open file), then its buffers are read or written.
//
// Only the thread that answers calls reaches a caller's memory, never one
// that serves the kernel's files: a buffer may lie in a mapping of those
// files, whose page then faults in through them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kestralo {

// The call that thread `tid` waits in, from its registers
// (/proc/TID/syscall): its number and arguments.  Reading them touches no
// memory of the caller's, so any thread may; nullopt when the thread is in
// no call (running) or gone.
struct WaitingCall {
  long nr;
  std::uint64_t args[6];
};
std::optional<WaitingCall> waiting_call(pid_t tid);

class CallerMemory {
 public:
  // The memory of process `pid` while `still_waits` says that its call
  // does; nullopt when it does not (the caller is gone).
  static std::optional<CallerMemory> reach(pid_t pid, const std::function<bool()> &still_waits);
  ~CallerMemory();
  CallerMemory(CallerMemory &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CallerMemory &operator=(CallerMemory &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  CallerMemory(const CallerMemory &) = delete;
  CallerMemory &operator=(const CallerMemory &) = delete;

  // Bytes at `address`; nullopt when they cannot all be read.
  [[nodiscard]] std::optional<std::string> read(std::uint64_t address, std::size_t size) const;
  // The bytes at `address` as far as they can be read: all `size`, or
  // those before the first page that cannot be.
  [[nodiscard]] std::string readable(std::uint64_t address, std::size_t size) const;
  // A NUL-terminated string of at most `longest` bytes, read a page at a
  // time, so that it may end just before an unreadable page.
  [[nodiscard]] std::optional<std::string> read_string(std::uint64_t address,
                                                       std::size_t longest) const;
  // False when the bytes cannot all be written.
  [[nodiscard]] bool write(std::uint64_t address, const void *bytes, std::size_t size) const;

 private:
  explicit CallerMemory(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace kestralo
