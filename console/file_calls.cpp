#include "file_calls.hpp"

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

// One write of a program's bytes at `at` (the file's position when null).
// 2.6.18 hands the file's write the program's buffer as it is: a buffer
// that cannot all be read is, for the module, one that ends at an
// unreadable page where the program's does (the module decides what that
// is: brezlo refuses a count that is too long before it copies anything).
long write_bytes(Tasks &tasks, const KernelFiles::Open &open, const CallerMemory &memory,
                 std::uint64_t address, std::size_t size, const std::int64_t *at) {
  size = std::min(size, largest_piece);  // a short write, as FUSE's would be
  const std::string bytes = memory.readable(address, size);
  const auto lock = tasks.lock();
  hostkernel::UserMemory &user_memory = open.task->memory();
  void *user = nullptr;
  if (bytes.size() == size) {
    user = user_memory.scratch(std::max<std::size_t>(size, 1));
    std::memcpy(user, bytes.data(), size);
  } else {
    user = user_memory.scratch_before_guard(bytes);
  }
  return at != nullptr ? open.task->pwrite(open.fd, user, size, static_cast<off_t>(*at))
                       : open.task->write(open.fd, user, size);
}

}  // namespace

long seek_file(Tasks &tasks, const KernelFiles::Open &open, std::int64_t offset, int whence) {
  const auto lock = tasks.lock();
  return open.task->lseek(open.fd, static_cast<off_t>(offset), whence);
}

// As 2.6.18's do_readv_writev for a file with a write and no writev: the
// vector is checked whole, then each segment is one write at the file's
// position, until one fails or writes less than its length.
long write_vector(Tasks &tasks, const KernelFiles::Open &open, bool writable,
                  const CallerMemory &memory, std::uint64_t vector, std::uint64_t count) {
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
    const long n =
        write_bytes(tasks, open, memory, reinterpret_cast<std::uintptr_t>(segment.iov_base),
                    segment.iov_len, nullptr);
    if (n < 0) {
      if (written == 0) written = n;
      break;
    }
    written += n;
    if (static_cast<std::size_t>(n) != segment.iov_len) break;
  }
  return written;
}

// As 2.6.18's pread64 and pwrite64: one read or write at the offset, which
// the file's position does not follow.
long read_at(Tasks &tasks, const KernelFiles::Open &open, const CallerMemory &memory,
             std::uint64_t buffer, std::uint64_t count, std::int64_t offset) {
  if (offset < 0) return -EINVAL;
  const std::size_t size = std::min<std::uint64_t>(count, largest_piece);
  std::string bytes;
  {
    const auto lock = tasks.lock();
    auto *user = open.task->memory().scratch(std::max<std::size_t>(size, 1));
    const long n = open.task->pread(open.fd, user, size, static_cast<off_t>(offset));
    if (n <= 0) return n;
    bytes.assign(reinterpret_cast<const char *>(user), static_cast<std::size_t>(n));
  }
  return memory.write(buffer, bytes.data(), bytes.size()) ? static_cast<long>(bytes.size())
                                                          : -EFAULT;
}

long write_at(Tasks &tasks, const KernelFiles::Open &open, const CallerMemory &memory,
              std::uint64_t buffer, std::uint64_t count, std::int64_t offset) {
  if (offset < 0) return -EINVAL;
  return write_bytes(tasks, open, memory, buffer, count, &offset);
}

long write_null(Tasks &tasks, const KernelFiles::Open &open, const CallerMemory &memory,
                std::uint64_t count) {
  return write_bytes(tasks, open, memory, 0, count, nullptr);
}

}  // namespace kestralo
