// The supervisor: the board's first process (1 in its process namespace),
// behind pivot_root, with nothing of this machine but the board's root and
// a procfs of the board's processes.  It holds the host kernel, the
// kernel's files and calls and the modules it loads, starts the shell,
// drops what it does not need before the board runs, and serves the board
// until the shell exits.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_copy.hpp"
#include "hostkernel/kernel.hpp"
#include "kernel_calls.hpp"
#include "kernel_files.hpp"
#include "options.hpp"
#include "root_fs.hpp"
#include "tasks.hpp"

namespace kestralo {

// The FUSE devices that serve the kernel's files, /proc and /sys, opened
// with the caller's rights.
struct FuseDevices {
  int proc;
  int sys;
};

// Opens them; where the caller may not, says in a line what to do.
std::optional<FuseDevices> open_fuse_devices();

class Supervisor {
 public:
  // `fuse`: the devices for /proc and /sys, where FUSE can serve them;
  // `control`: the pipe from the console (a signal's number for the
  // shell's group; its end is the console's); `terminal`: the board's own,
  // when interactive.
  // `files` and `script`: what the board is made of, and the script (or
  // null), where the board's root can read them.
  // `memory_group`: the board's memory group's cgroup.procs (MemoryGroup),
  // which the shell enters, or -1.
  Supervisor(const Options &options, const RootFiles &files, const FileCopy *script,
             int memory_group, std::optional<FuseDevices> fuse, int control,
             std::optional<int> terminal);
  ~Supervisor();
  Supervisor(const Supervisor &) = delete;
  Supervisor &operator=(const Supervisor &) = delete;

  // Builds the board, runs it, and returns the shell's exit status once
  // everything of the board has ended.
  int run();

 private:
  // The supervisor's root, in a mount namespace of its own, entered.
  void make_root();
  // The host kernel's files, where FUSE can serve them.
  void mount_kernel_files();
  void start_shell();
  // Serves the kernel's files and calls until the shell exits, and reaps
  // whatever else of the board ends meanwhile.  Returns the shell's exit
  // status.
  int serve();
  // Whatever still runs on the board ends before the kernel goes down, and
  // the thread that answers its calls after it.
  void power_off();

  const Options &options_;
  const RootFiles &files_;
  const FileCopy *script_;
  int memory_group_;
  std::optional<FuseDevices> fuse_;
  int control_;
  std::optional<int> terminal_;

  std::optional<RootFileSystem> root_;
  std::optional<KernelCalls> calls_;
  hostkernel::Kernel kernel_;
  Tasks tasks_{kernel_};
  std::optional<KernelFiles> proc_;
  std::optional<KernelFiles> sys_;
  pid_t shell_ = -1;
  int shell_socket_ = -1;  // the shell sends its call filter's descriptor on it
  int children_ = -1;      // a signal descriptor for SIGCHLD
  std::thread answering_;  // the calls' thread (KernelCalls::serve)
};

}  // namespace kestralo
