// What a write of /proc/brezlo must do, worked out from the documented
// protocol alone: the write path's checks, the module's 15-byte limit, the
// number conversion of the board's kernel and the mask policy.  It shares no
// code with the module or the host kernel, so that the fuzzer can hold one
// against the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brezlo_fuzz {

// A write(2) of the control file, as the caller set it up.
struct WriteCall {
  int mask;                // the parameter's value at the time of the write
  std::uintptr_t start;    // the caller's buffer
  std::size_t count;       // the count passed to write(2)
  std::uintptr_t limit;    // the task's address limit
  std::string_view bytes;  // what can be read from start on: reading stops after these
};

struct WriteOutcome {
  long result;                        // the count, or a negative error number
  std::optional<std::uint8_t> store;  // the one byte stored; none: register untouched

  bool operator==(const WriteOutcome &) const = default;
};

// The number that the kernel's simple_strtol(text, NULL, 0) gives on the
// board, whose long has 32 bits.  The text ends at its first NUL.
std::int32_t board_strtol(std::string_view text);

WriteOutcome expected_write(const WriteCall &call);

}  // namespace brezlo_fuzz
