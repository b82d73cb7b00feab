// The C library's allocator, counted: every allocation that the program makes
// (operator new allocates through malloc) passes through here, the host
// kernel's included.  The benchmark reads the count around the calls that it
// measures.
#include "counting_malloc.hpp"

#include <cerrno>
#include <cstddef>

extern "C" {
// glibc's own allocator, under the names that it keeps for wrappers.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *ptr, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void *ptr);
}

namespace brezlo_bench {

std::atomic<std::uint64_t> heap_allocations{0};

}  // namespace brezlo_bench

namespace {

void count() { brezlo_bench::heap_allocations.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

extern "C" {

void *malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void *calloc(std::size_t count_, std::size_t size) {
  count();
  return __libc_calloc(count_, size);
}

void *realloc(void *ptr, std::size_t size) {
  count();
  return __libc_realloc(ptr, size);
}

void *memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void *ptr = __libc_memalign(alignment, size);
  if (ptr == nullptr) return ENOMEM;
  *out = ptr;
  return 0;
}

void free(void *ptr) { __libc_free(ptr); }

}  // extern "C"
