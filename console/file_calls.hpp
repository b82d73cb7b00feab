// The calls on the kernel's files that FUSE cannot pass as 2.6.18 makes
// them, answered on the open as 2.6.18's fs/read_write.c does: lseek, which
// runs the file's llseek (FUSE's seek does not reach its file system);
// writev, one write per segment (FUSE joins them; those that reach FUSE
// are handed over by KernelFiles, the one-segment ones stopped on their
// way); and write from a null buffer, which FUSE refuses (EFAULT) before it
// asks the file, while 2.6.18 hands the file's write the buffer as it is.
// pread64 and pwrite64 reach the file system, which learns the call from
// the caller's registers (kernel_file_operations.cpp).  What these move
// between the program and the module goes through the console, at most
// 1 MiB in one piece: a write returns no more, as through FUSE.
//
// Each returns what the call returns, or -errno.  `memory` is the caller's
// (caller_memory.hpp), reached before the host kernel is entered: its pages
// may fault in through the kernel's files.
#pragma once

#include <cstdint>

#include "caller_memory.hpp"
#include "kernel_files.hpp"

namespace kestralo {

long seek_file(const KernelFiles::Open &open, std::int64_t offset, int whence);
// `writable`: whether the program opened the file for writing.
long write_vector(const KernelFiles::Open &open, bool writable, const CallerMemory &memory,
                  std::uint64_t vector, std::uint64_t count);
long write_null(const KernelFiles::Open &open, const CallerMemory &memory, std::uint64_t count);

}  // namespace kestralo
