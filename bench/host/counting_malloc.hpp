// The number of heap allocations that the program has made so far.
#pragma once

#include <atomic>
#include <cstdint>

namespace brezlo_bench {

extern std::atomic<std::uint64_t> heap_allocations;

}  // namespace brezlo_bench
