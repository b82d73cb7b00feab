// What the supervisor keeps of its privileges once the board runs, and the
// report of a fault in it (most likely a module's).
#pragma once

#include <cstddef>

namespace kestralo {

// What the supervisor keeps once the board runs: reaching into its callers'
// memory and /proc files (whatever their user: a caller's /proc/PID/mem is
// its user's file, 0600), and signalling them.  It
// can gain nothing more, not even by executing a program, and it cannot be
// traced or read by the board's root.
void drop_privileges();

// A fault in the supervisor is most likely a module's: the console ends
// with a line that names it, as the board's kernel would print an oops.
// On the calling thread, and on each that has a FaultStack.
void catch_faults();

// An alternate signal stack for the calling thread while it lives (where
// it has none, as a sanitizer's runtime may give it): the report of a
// fault that overflows the thread's own stack, deep recursion in a
// module, needs a stack to run on.  Each thread that runs module code has
// one: the supervisor's, the calls' and the FUSE threads'.
class FaultStack {
 public:
  FaultStack();
  ~FaultStack();
  FaultStack(const FaultStack &) = delete;
  FaultStack &operator=(const FaultStack &) = delete;

 private:
  void *stack_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kestralo
