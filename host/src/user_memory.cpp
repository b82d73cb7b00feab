// mm/mmap.c and include/asm-arm/uaccess.h: a process's memory as a user
// copy reaches it, mapped pages and unmapped ones, and access_ok.
#include "hostkernel/user_memory.hpp"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace hostkernel {
namespace {

// Copies within this process through the kernel's own checked access to a
// process's memory, so that an unreadable or unwritable page stops the copy
// with an error instead of a signal.  Returns the bytes copied.
std::size_t checked_copy(void *to, const void *from, std::size_t n, bool from_is_user) {
  if (n == 0) return 0;
  iovec local{};
  iovec remote{};
  if (from_is_user) {
    local = {to, n};
    remote = {const_cast<void *>(from), n};
    const ssize_t done = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    // A failed call returns -1, which callers see as 0 bytes copied.
    return done > 0 ? static_cast<std::size_t>(done) : 0;
  }
  // The user side is the remote one in both directions, so a copy out swaps the roles and needs
  // the writing call.
  local = {const_cast<void *>(from), n};
  remote = {to, n};
  const ssize_t done = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
  return done > 0 ? static_cast<std::size_t>(done) : 0;
}

}  // namespace

std::size_t UserMemory::page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

UserMemory::UserMemory(std::size_t pages) : size_(pages * page_size()) {
  void *base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<std::byte *>(base);
  limit_ = reinterpret_cast<std::uintptr_t>(base_) + size_;
}

UserMemory::~UserMemory() { munmap(base_, size_); }

bool UserMemory::access_ok(const void *addr, std::size_t size) const {
  const auto start = reinterpret_cast<std::uintptr_t>(addr);
  const std::uintptr_t end = start + size;
  // The first test catches a sum that wrapped around. A range may end exactly at the limit, and
  // one below the mapping passes too; mapped_run stops that one later.
  return end >= start && end <= limit_;
}

std::byte *UserMemory::take_pages(std::size_t count) {
  const std::size_t page = page_size();
  // Rounds up to a page boundary: with pages of 4096, 5000 becomes 8192. As mmap returns a
  // page-aligned base, the result suits mprotect, which demands that.
  used_ = (used_ + page - 1) / page * page;
  if (used_ + count * page > size_) throw std::bad_alloc();
  std::byte *p = base_ + used_;
  used_ += count * page;
  return p;
}

std::byte *UserMemory::allocate_locked(std::size_t n, std::size_t align) {
  used_ = (used_ + align - 1) / align * align;
  if (used_ + n > size_) throw std::bad_alloc();
  std::byte *p = base_ + used_;
  used_ += n;
  return p;
}

std::byte *UserMemory::allocate(std::size_t n, std::size_t align) {
  const std::lock_guard guard(lock_);
  return allocate_locked(n, align);
}

char *UserMemory::place(std::string_view bytes) {
  // The extra byte ends the string without being written: anonymous pages start as zeros, and this
  // space has not been handed out before.
  auto *p = reinterpret_cast<char *>(allocate(bytes.size() + 1, 1));
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

std::byte *UserMemory::scratch(std::size_t n) {
  const std::lock_guard guard(lock_);
  Scratch &own = scratch_[std::this_thread::get_id()];
  if (n <= own.size) return own.buffer;
  // In powers of two: a thread whose buffer cannot grow in place (another
  // allocated after it) leaves behind at most as much as it then takes.
  n = std::bit_ceil(n);
  // Grow in place while the buffer is the last allocation; else start anew.
  if (own.buffer != nullptr && own.buffer + own.size == base_ + used_) {
    if (used_ - own.size + n > size_) throw std::bad_alloc();
    used_ += n - own.size;
  } else {
    own.buffer = allocate_locked(n, alignof(std::max_align_t));
  }
  own.size = n;
  return own.buffer;
}

char *UserMemory::place_before_guard(std::string_view bytes) {
  const std::size_t page = page_size();
  const std::size_t pages = (bytes.size() + page - 1) / page + 1;
  std::byte *start = nullptr;
  {
    const std::lock_guard guard(lock_);
    start = take_pages(pages);
  }
  std::byte *guard = start + (pages - 1) * page;
  if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  auto *p = reinterpret_cast<char *>(guard) - bytes.size();
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

char *UserMemory::scratch_before_guard(std::string_view bytes) {
  const std::size_t page = page_size();
  const std::size_t pages = std::max<std::size_t>((bytes.size() + page - 1) / page, 1);
  std::byte *end = nullptr;
  {
    const std::lock_guard guard(lock_);
    Scratch &own = scratch_[std::this_thread::get_id()];
    if (own.guarded == nullptr || pages > own.guarded_pages) {
      own.guarded = take_pages(pages + 1);
      own.guarded_pages = pages;
      if (mprotect(own.guarded + pages * page, page, PROT_NONE) != 0)
        throw std::runtime_error("mprotect failed");
    }
    end = own.guarded + own.guarded_pages * page;
  }
  auto *p = reinterpret_cast<char *>(end) - bytes.size();
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

const void *UserMemory::unmapped_address() {
  std::byte *page = nullptr;
  {
    const std::lock_guard guard(lock_);
    page = take_pages(1);
  }
  if (mprotect(page, page_size(), PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  return page;
}

// How many bytes from addr on lie inside the mapping (of at most n).
std::size_t UserMemory::mapped_run(std::uintptr_t addr, std::size_t n) const {
  const auto begin = reinterpret_cast<std::uintptr_t>(base_);
  const std::uintptr_t end = begin + size_;
  // A range that starts below the mapping counts as 0 even when its end reaches inside.
  if (addr < begin || addr >= end) return 0;
  return std::min(n, static_cast<std::size_t>(end - addr));
}

std::size_t UserMemory::copy_in(void *to, const void *from, std::size_t n) const {
  const std::size_t run = mapped_run(reinterpret_cast<std::uintptr_t>(from), n);
  return checked_copy(to, from, run, true);
}

std::size_t UserMemory::copy_out(void *to, const void *from, std::size_t n) const {
  const std::size_t run = mapped_run(reinterpret_cast<std::uintptr_t>(to), n);
  return checked_copy(to, from, run, false);
}

}  // namespace hostkernel
