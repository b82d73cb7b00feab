// The host kernel's files (/proc, /sys) in the console's file system: a FUSE
// file system that hands every file operation to the host kernel's own file
// API, at the size the program asked for.  The real kernel checks
// permissions against each file's mode and owner (default_permissions), and
// no file's contents are cached (direct I/O), so that the
// module sees each read and write that a program makes, as on the board.
// Names and attributes are cached for a second, which saves FUSE most of
// its round trips to open a file; a name that a load or an unload took away
// is forgotten at once (forget_gone_names).
//
// The file's position is the host kernel's, moved by the file's own
// operations only: FUSE keeps one of its own that a write moves and a seek
// changes unseen, so the offsets FUSE sends are not used, and the calls that
// FUSE cannot pass as 2.6.18 makes them are stopped on their way in and
// answered by file_calls.hpp on the open that open_of finds.
//
// Its threads serve requests and nothing else, several at once in the host
// kernel: they never reach a caller's memory or wait for a caller
// (caller_memory.hpp).
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "caller_memory.hpp"
#include "hostkernel/kernel.hpp"
#include "tasks.hpp"

struct fuse;
struct fuse_buf;
struct fuse_operations;
struct fuse_session;
struct fuse_buf;
struct fuse_custom_io;

namespace kestralo {

// The id of the mount at `mountpoint` as process `pid` sees it (from its
// root), as /proc/PID/fdinfo shows it for the files opened on it; -1 when
// there is none.
int mount_id_of(pid_t pid, const std::string &mountpoint);

class KernelFiles {
 public:
  // Mounts the host kernel's directory `directory` at `mountpoint`, served
  // through `device`, a /dev/fuse opened with the caller's rights (the
  // board's root may not open it); its requests wait until serve().  Throws
  // std::runtime_error when the mount fails.
  KernelFiles(Tasks &tasks, std::string directory, const std::filesystem::path &mountpoint,
              int device);
  ~KernelFiles();
  KernelFiles(const KernelFiles &) = delete;
  KernelFiles &operator=(const KernelFiles &) = delete;

  // Serves requests on `threads` threads of its own, which have the
  // privileges of the thread that calls this, until the destructor.
  // `released` runs after each last close of a file.
  void serve(unsigned int threads, std::function<void()> released);
  // After a module's load or unload: the kernel's names that it took away
  // are forgotten by the kernel's cache (those of the file system's root
  // and of /sys/module).  Not on a thread that serves requests: the
  // machine's kernel may wait for one to answer before it takes the notice.
  void forget_gone_names();
  // Returns once every request that was waiting when it was called has been
  // answered: a close that a program made before a call it makes now has
  // then reached the module.
  void wait_until_served();

  [[nodiscard]] const std::string &directory() const { return directory_; }
  // The id of this mount (mount_id_of), which the calls on its files name.
  [[nodiscard]] int mount_id() const { return mount_id_; }
  void set_mount_id(int id) { mount_id_ = id; }

  // An open file: the host kernel's task and descriptor, and whether
  // pread and pwrite take an offset on it (else FUSE refuses them: ESPIPE).
  struct Open {
    hostkernel::Process *task;
    int fd;
    bool takes_offsets;
  };
  // The open that `file`, a program's descriptor duplicated into the
  // console, is of; nullopt when it is none of these (a directory).  It
  // stays open while `file` does.
  std::optional<Open> open_of(int file);

  // A program's writev on one of these files: how it reaches the file
  // depends on its vector (each segment one write, vector_writes.cpp), in
  // the caller's memory, which no thread of these may touch.  So such a
  // write is handed over as it comes, before libfuse sees it, and its caller
  // waits (FUSE lets it go only with the answer) until answer_write.
  struct VectorWrite {
    KernelFiles *files;
    std::uint64_t request;  // FUSE's id of the write
    pid_t caller;           // the thread in the writev
    Open open;
    std::uint64_t offset;  // FUSE's, which tells a write's later parts apart
    std::uint32_t size;    // what FUSE passes: up to its largest write
    std::uint64_t vector;  // the writev's arguments
    std::uint64_t segments;
  };
  // Where the writevs go; none (the default): served as FUSE joins them.
  // Before serve().
  void hand_over_vector_writes(std::function<void(const VectorWrite &)> to) {
    vector_writes_ = std::move(to);
  }
  // The answer to a write handed over: the count written, at most its size,
  // or -errno.
  void answer_write(std::uint64_t request, long result) const;

 private:
  struct Handlers;  // the FUSE operations (kernel_file_operations.cpp)
  static const struct fuse_operations &operations();
  static const struct fuse_custom_io &device_io();
  void serve_requests();
  // The next request that waits, into `buffer`: its size, -EAGAIN for
  // none, or another negative error number.
  int take_request(struct fuse_buf &buffer);
  // The same, looking again for a little while (watch_for), on at most
  // `watchers` threads at once.
  int take_request_soon(struct fuse_buf &buffer);
  static constexpr unsigned int watchers = 4;
  static constexpr std::chrono::microseconds watch_for{100};
  void served();
  // The leader's wait: true when a request may wait, false for the stop.
  bool await_request();
  // Whether the request in `buffer` is a writev's, and handed over.
  bool handed_over(const struct fuse_buf &buffer, std::size_t size);
  // The call that thread `caller` waits in (waiting_call): as handed_over
  // read it for the request that this thread serves, else read now.
  static std::optional<WaitingCall> call_of_request(pid_t caller);
  std::function<void(const VectorWrite &)> vector_writes_;

  // The console's question to its own file system: which open is this?
  // Only a question with the console's token is answered, so that no
  // program can ask it; the kernel's files have no ioctl of their own
  // (ENOTTY).
  struct Identity {
    std::uint64_t token;
    std::uint64_t handle;
  };
  static constexpr unsigned int identify = _IOWR('K', 0x18, Identity);

  Tasks &tasks_;
  std::string directory_;
  std::filesystem::path mountpoint_;
  struct fuse *fuse_ = nullptr;
  struct fuse_session *session_ = nullptr;
  int fd_ = -1;
  int stop_ = -1;  // an eventfd that ends the threads
  std::vector<std::thread> threads_;
  std::function<void()> released_;
  // The opens by FUSE handle, and the contents of the process files open
  // (process_files.hpp).
  std::mutex opens_mutex_;  // opens_, snapshots_, last_handle_
  std::map<std::uint64_t, Open> opens_;
  std::map<std::uint64_t, std::string> snapshots_;
  std::uint64_t last_handle_ = 0;
  // The names in the directories where a module adds its own, as of the
  // last forget_gone_names, by directory: "/" and, for /sys, "/module".
  std::map<std::string, std::vector<std::string>> names_;
  [[nodiscard]] std::map<std::string, std::vector<std::string>> current_names();
  std::int64_t boot_time_ = 0;
  int mount_id_ = -1;
  std::uint64_t token_ = 0;  // what proves that a question comes from the console
  // The threads in take_request_soon, and the lock of the thread that
  // sleeps on the device.
  std::atomic<unsigned int> watching_{0};
  std::mutex leader_mutex_;
  // Requests that a thread has taken or is about to take (wait_until_served).
  // Counted without a lock, which the threads would contend for; the lock
  // and the notice only for a wait_until_served that waits (awaited_).
  std::atomic<unsigned int> busy_{0};
  std::atomic<unsigned int> awaited_{0};
  std::mutex busy_mutex_;
  std::condition_variable idle_;
};

}  // namespace kestralo
