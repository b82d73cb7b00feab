// A task's user address space: real host pages that the task's buffers live
// in, so that a copy from or to user space touches real memory and a bad page
// faults for real.  The task's threads may use it at once: each has scratch
// buffers of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

namespace hostkernel {

class UserMemory {
 public:
  static constexpr std::size_t default_pages = 1024;

  explicit UserMemory(std::size_t pages = default_pages);
  ~UserMemory();
  UserMemory(const UserMemory &) = delete;
  UserMemory &operator=(const UserMemory &) = delete;

  static std::size_t page_size();

  // The task's address limit: user ranges must lie below it.  It starts at
  // the end of the mapping, like the top of a user address space.
  [[nodiscard]] std::uintptr_t limit() const { return limit_; }
  void set_limit(std::uintptr_t limit) { limit_ = limit; }
  [[nodiscard]] bool access_ok(const void *addr, std::size_t size) const;

  // Allocates n bytes of user memory (never freed before the space is).
  std::byte *allocate(std::size_t n, std::size_t align = alignof(std::max_align_t));
  // Copies bytes into fresh user memory and returns their user address.
  char *place(std::string_view bytes);
  // A user buffer of at least n bytes that is reused by the calling
  // thread's next call.
  std::byte *scratch(std::size_t n);
  // Places bytes so that the first byte after them is an unreadable page:
  // a copy that runs past the end of the bytes faults there.
  char *place_before_guard(std::string_view bytes);
  // The same in a buffer that is reused by the calling thread's next call.
  char *scratch_before_guard(std::string_view bytes);
  // An address in the space that no readable page backs.
  [[nodiscard]] const void *unmapped_address();

  // Copies between kernel and user memory, as far as the user pages allow.
  // Return the number of bytes copied; a range that leaves the mapping or
  // reaches an unreadable page stops there.
  std::size_t copy_in(void *to, const void *from, std::size_t n) const;
  std::size_t copy_out(void *to, const void *from, std::size_t n) const;

 private:
  [[nodiscard]] std::size_t mapped_run(std::uintptr_t addr, std::size_t n) const;
  // Under lock_.
  std::byte *allocate_locked(std::size_t n, std::size_t align);
  std::byte *take_pages(std::size_t count);

  // A thread's scratch buffers.
  struct Scratch {
    std::byte *buffer = nullptr;
    std::size_t size = 0;
    std::byte *guarded = nullptr;  // scratch_before_guard's pages, then its guard
    std::size_t guarded_pages = 0;
  };

  std::byte *base_;
  std::size_t size_;
  std::mutex lock_;  // what follows
  std::size_t used_ = 0;
  std::map<std::thread::id, Scratch> scratch_;
  std::uintptr_t limit_;
};

}  // namespace hostkernel
