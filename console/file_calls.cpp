#include "file_calls.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "kernel_calls.hpp"

#include "hostkernel/user_memory.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kestralo {
namespace {

// 2.6.18's UIO_MAXIOV.
constexpr std::uint64_t most_segments = 1024;

// The most that the console moves between a program and the module at once.
constexpr std::size_t largest_piece = std::size_t{1} << 20;

// One write of a program's bytes at the file's position.
// 2.6.18 hands the file's write the program's buffer as it is: a buffer
// that cannot all be read is, for the module, one that ends at an
// unreadable page where the program's does (the module decides what that
// is: brezlo refuses a count that is too long before it copies anything).
long write_bytes(const KernelFiles::Open &open, const CallerMemory &memory, std::uint64_t address,
                 std::size_t size) {
  size = std::min(size, largest_piece);  // a short write, as FUSE's would be
  const std::string bytes = memory.readable(address, size);
  hostkernel::UserMemory &user_memory = open.task->memory();
  void *user = nullptr;
  if (bytes.size() == size) {
    user = user_memory.scratch(std::max<std::size_t>(size, 1));
    std::memcpy(user, bytes.data(), size);
  } else {
    user = user_memory.scratch_before_guard(bytes);
  }
  return open.task->write(open.fd, user, size);
}

}  // namespace

long seek_file(const KernelFiles::Open &open, std::int64_t offset, int whence) {
  return open.task->lseek(open.fd, static_cast<off_t>(offset), whence);
}

// As 2.6.18's do_readv_writev for a file with a write and no writev: the
// vector is checked whole, then each segment is one write at the file's
// position, until one fails or writes less than its length.
long write_vector(const KernelFiles::Open &open, bool writable, const CallerMemory &memory,
                  std::uint64_t vector, std::uint64_t count) {
  if (!writable) return -EBADF;
  if (count == 0) return 0;
  if (count > most_segments) return -EINVAL;
  const auto table = memory.read(vector, count * sizeof(iovec));
  if (!table) return -EFAULT;
  std::vector<iovec> segments(count);
  std::memcpy(segments.data(), table->data(), table->size());
  std::size_t total = 0;
  for (const iovec &segment : segments) {
    if (static_cast<ssize_t>(segment.iov_len) < 0) return -EINVAL;
    total += segment.iov_len;
    if (static_cast<ssize_t>(total) < 0) return -EINVAL;
  }
  if (total == 0) return 0;
  long written = 0;
  for (const iovec &segment : segments) {
    const long n = write_bytes(open, memory, reinterpret_cast<std::uintptr_t>(segment.iov_base),
                               segment.iov_len);
    if (n < 0) {
      if (written == 0) written = n;
      break;
    }
    written += n;
    if (static_cast<std::size_t>(n) != segment.iov_len) break;
  }
  return written;
}

long write_null(const KernelFiles::Open &open, const CallerMemory &memory, std::uint64_t count) {
  return write_bytes(open, memory, 0, count);
}

namespace {

// The mount id of a process's descriptor (from /proc/PID/fdinfo); -1 when
// there is no such descriptor.
int mount_of(const std::string &pid, int fd) {
  std::ifstream info("/proc/" + pid + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("mnt_id:")) return std::stoi(line.substr(7));
  return -1;
}

}  // namespace

bool KernelCalls::sendfile_from_kernel_file(const Call &call) {
  const int mount = mount_of(std::to_string(call.pid), static_cast<int>(call.args[1]));
  return std::any_of(kernel_files_.begin(), kernel_files_.end(),
                     [mount](const KernelFiles *files) { return files->mount_id() == mount; });
}

std::optional<long> KernelCalls::kernel_file_call(const Call &call) {
  // Most of these calls are on other files, and go on untouched: one look
  // at the mount of what the descriptor names tells them apart cheaply.
  const auto ours = [this](int mount) {
    return std::find_if(kernel_files_.begin(), kernel_files_.end(),
                        [mount](const KernelFiles *files) { return files->mount_id() == mount; });
  };
  struct statx named {};
  const std::string link =
      "/proc/" + std::to_string(call.pid) + "/fd/" + std::to_string(call.args[0] & 0xffffffffU);
  if (::statx(AT_FDCWD, link.c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID, &named) == 0 &&
      (named.stx_mask & STATX_MNT_ID) != 0 &&
      ours(static_cast<int>(named.stx_mnt_id)) == kernel_files_.end())
    return std::nullopt;
  // The program's open file itself, not its descriptor's number, which
  // could name another file by now.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, call.pid, 0));
  if (pidfd < 0) return std::nullopt;
  const int file =
      static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(call.args[0]), 0));
  ::close(pidfd);
  if (file < 0) return std::nullopt;
  // Its mount, from what the kernel has at hand.
  struct statx about {};
  const int mount =
      ::statx(file, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &about) == 0 &&
              (about.stx_mask & STATX_MNT_ID) != 0
          ? static_cast<int>(about.stx_mnt_id)
          : mount_of("self", file);
  const auto files = ours(mount);
  if (files == kernel_files_.end()) {
    ::close(file);
    return std::nullopt;
  }
  // The descriptor is the caller's only while the call still waits:
  // checked once it is held (with the caller's memory, which a seek does not
  // need), the pid cannot have passed to another process under it.
  std::optional<CallerMemory> memory;
  if (call.nr != SYS_lseek) memory = memory_of(call);
  const bool waits = call.nr == SYS_lseek ? still_waits(call) : memory.has_value();
  const int flags = ::fcntl(file, F_GETFL);
  const auto open = waits ? (*files)->open_of(file) : std::nullopt;
  // The duplicate held the open until the call was done: closed first, it
  // could be the open's last close, whose release ends the open.
  std::optional<long> result;
  if (!waits) {
    result = gone;
  } else if (open) {
    switch (call.nr) {
      case SYS_lseek:
        result = seek_file(*open, static_cast<std::int64_t>(call.args[1]),
                           static_cast<int>(call.args[2]));
        break;
      case SYS_write:
        result = write_null(*open, *memory, call.args[2]);
        break;
      default:
        result = write_vector(*open, (flags & O_ACCMODE) != O_RDONLY, *memory, call.args[1],
                              call.args[2]);
        break;
    }
  }
  ::close(file);
  return result;
}

}  // namespace kestralo
