// The board's memory bounded as a whole, as a board's is: a memory control
// group of the board's own (kestralo-PID, under the console's own group),
// which the board's programs enter, limited to the board's memory with no
// swap.  A program that allocates past it has ENOMEM or is killed by the
// group's OOM killer, as on a board; this machine's memory stays out of
// reach.  The supervisor stays out of it: its runtime (a sanitizer's
// shadow and quarantine, libfuse's buffers) is not the board's.
//
// Only where this machine lets the caller make one (root, or a group
// delegated to the user with the memory controller); otherwise the board
// has its per-process bounds alone (docs/console.md).  The group goes when
// the board has ended, also after kill -9 of the console: a process of its
// own, forked with the caller's rights, waits for the console's end and
// removes it (not the console's child: orphaned at once, as a daemon).
#pragma once

namespace kestralo {

class MemoryGroup {
 public:
  // Makes the group, with the caller's rights: before the namespaces.
  explicit MemoryGroup(unsigned int memory_mib);
  // Waits for the group's removal, which the board's end allows.
  ~MemoryGroup();
  MemoryGroup(const MemoryGroup &) = delete;
  MemoryGroup &operator=(const MemoryGroup &) = delete;

  // Its cgroup.procs, open for writing (a process enters the group by
  // writing 0 to it), or -1 where there is no group.
  [[nodiscard]] int procs() const { return procs_; }
  // Closes it: a process that is not to enter.
  void close_procs();

 private:
  int procs_ = -1;
  int console_alive_ = -1;  // the remover reads end of file once the console is gone
  int removed_ = -1;        // end of file once the remover is done
};

}  // namespace kestralo
