// The system calls that are the board kernel's own job, answered by the host
// kernel: the console's programs make them as on the board, a seccomp filter
// stops each one (user notification), and the console answers it in the
// caller's place.
//   init_module, finit_module, delete_module   the module loader
//   syslog (klogctl)                           the kernel log
//   uname                                      the board's release and name
//   sysinfo                                    the board's uptime and memory
//   sendfile                                   from the kernel's files
//   lseek, a writev of one segment,            on the kernel's files
//   write from a null buffer                   (file_calls.hpp)
// Those on other files go on as they are.  The same thread answers the
// writevs on the kernel's files that FUSE passes on (KernelFiles::
// VectorWrite), reaching its callers' memory as caller_memory.hpp says,
// while the kernel's files are served on other threads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caller_memory.hpp"
#include "hostkernel/kernel.hpp"
#include "kernel_files.hpp"
#include "tasks.hpp"

namespace kestralo {

// In a program about to become the board's shell: installs the filter.
// Returns the descriptor that its notifications come on, or -errno.
int install_kernel_call_filter();

class KernelCalls {
 public:
  // `listener` is what install_kernel_call_filter returned; `kernel_files`
  // the file systems of the kernel's files, each with its mount id set.
  KernelCalls(Tasks &tasks, int listener, std::vector<KernelFiles *> kernel_files);
  ~KernelCalls();
  KernelCalls(const KernelCalls &) = delete;
  KernelCalls &operator=(const KernelCalls &) = delete;

  // Answers calls, on the thread that calls it, until stop().
  void serve();
  void stop();
  // A file's last close: the unloads that wait may end (any thread; it
  // wakes the calls' thread only while one waits).
  void released();

 private:
  // A call that waits for its answer.
  struct Call {
    std::uint64_t id;
    pid_t pid;
    int nr;
    std::uint64_t args[6];
    hostkernel::Credentials credentials;
  };
  // What a call's answer is when its caller went while the call was read:
  // none.
  static constexpr long gone = LONG_MIN;

  // Answers the call that waits.  False when no program is left to call.
  bool answer();
  // Ends the unloads that wait for their module's last reference, where
  // that has been dropped, and answers them.
  void finish_unloads();
  // Answers the writevs handed over by the kernel's files.
  void answer_vector_writes();
  void answer_vector_write(const KernelFiles::VectorWrite &write);
  // The caller's memory, while its call waits (caller_memory.hpp).
  [[nodiscard]] std::optional<CallerMemory> memory_of(const Call &call) const;
  long uname(const Call &call);
  long syslog(const Call &call);
  long sysinfo(const Call &call);
  long init_module(const Call &call);
  long delete_module(const Call &call);
  bool sendfile_from_kernel_file(const Call &call);
  // lseek, writev and a write from a null buffer: answered by the kernel's files
  // when the descriptor is one of theirs, else nullopt (the real kernel's
  // business).
  std::optional<long> kernel_file_call(const Call &call);
  // Whether the call still waits for its answer, so that what was read of
  // its caller was the caller's (its pid may be another's by now).
  [[nodiscard]] bool still_waits(const Call &call) const;
  // After an unload or a load: the kernel's files forget the names that
  // went.
  void names_changed();
  void send(std::uint64_t id, long result, bool go_on = false) const;

  // An unload that waits for the last close, answered when it comes (the
  // supervisor must serve that close meanwhile).
  struct Unload {
    std::uint64_t id;
    std::string name;
  };

  // What a writev wrote beyond FUSE's largest write: its later parts are
  // answered from it, without a second write (by caller).
  struct WrittenAhead {
    std::uint64_t vector;
    std::uint64_t segments;
    std::uint64_t offset;  // where FUSE's next part starts
    long left;
  };

  Tasks &tasks_;
  int listener_;
  int stop_;           // eventfds: the end of serve(),
  int released_;       // a last close,
  int vector_writes_;  // and writevs handed over
  std::vector<KernelFiles *> kernel_files_;
  std::vector<Unload> unloads_;
  // Set before an unload starts, cleared when none waits: a close that
  // drops the last reference after the unload looked sees it set.
  std::atomic<bool> unloads_wait_{false};
  std::mutex handed_over_mutex_;
  std::deque<KernelFiles::VectorWrite> handed_over_;
  std::map<pid_t, WrittenAhead> written_ahead_;
};

}  // namespace kestralo
