// Fuzzes the control write of /proc/brezlo through the host kernel's system
// calls and holds every result against the model of the write protocol.
//
// An input is three selector bytes and the text:
//
//   byte 0   the mask to write with (from a table of ints)
//   byte 1   the count: 0..63, or (top two bits set) one from a table of
//            large and boundary counts
//   byte 2   where the buffer is: top bit clear, the low 7 bits are how many
//            bytes are readable before an unreadable page; 10xxxxxx, that
//            many bytes below the task's address limit; 11xxxxxx, an address
//            from a table of bad ones
//   rest     the bytes the buffer starts with (padded with NULs)
//
// One kernel, one process and one load of the module serve the whole run.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "hostkernel/kernel.hpp"
#include "hostkernel/process.hpp"
#include "write_model.hpp"

namespace {

using brezlo_fuzz::WriteCall;
using brezlo_fuzz::WriteOutcome;

constexpr std::array<int, 8> masks = {
    0, 1, -1, 2, 256, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 0x100000,
};

constexpr std::size_t size_max = std::numeric_limits<std::size_t>::max();
constexpr std::array<std::size_t, 16> large_counts = {
    15,
    16,
    17,
    4096,
    0x7fffffff,
    0x80000000,
    0xffffffff,
    0x100000000,  // 16 once cut to 32 bits would be 0x100000010
    0x10000000f,  // 15 once cut to 32 bits
    0x100000010,
    size_max / 2,      // the largest count that is a valid ssize_t
    size_max / 2 + 1,  // the smallest that is not
    size_max - 14,     // wraps to a small end address from most starts
    size_max - 1,
    size_max,
    0x8000000000000005,
};

constexpr std::size_t max_readable = 127;
constexpr unsigned char initial_register = 0xa5;

struct Harness {
  hostkernel::Kernel *kernel = nullptr;
  hostkernel::Process *root = nullptr;
  int control = -1;
  int mask_file = -1;
  int mask = 0;
  std::uintptr_t guard = 0;  // the first byte of an unreadable page
  const char *digits = nullptr;
  std::array<std::uintptr_t, 8> bad_addresses{};
};

Harness harness;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "control-write-fuzzer: %s\n", what);
  std::abort();
}

void set_mask(int mask) {
  if (mask == harness.mask) return;
  const std::string text = std::to_string(mask) + "\n";
  if (harness.root->write(harness.mask_file, text) != static_cast<ssize_t>(text.size()))
    fail("the parameter file refused a valid mask");
  harness.mask = mask;
}

void report(const WriteCall &call, const WriteOutcome &expected, long result, bool stored,
            unsigned int value) {
  std::string text;
  for (char c : call.bytes.substr(0, std::min<std::size_t>(call.count, 16))) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), " %02x", static_cast<unsigned char>(c));
    text += hex;
  }
  std::fprintf(stderr,
               "control-write-fuzzer: mismatch\n"
               "  mask %d, count %zu, buffer %#zx, limit %#zx, %zu bytes readable:%s\n"
               "  expected: result %ld, register %s 0x%02x\n"
               "  got:      result %ld, register %s 0x%02x\n",
               call.mask, call.count, static_cast<std::size_t>(call.start),
               static_cast<std::size_t>(call.limit), call.bytes.size(), text.c_str(),
               expected.result, expected.store ? "stored" : "untouched at",
               expected.store.value_or(initial_register), result,
               stored ? "stored" : "untouched at", value);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  harness.kernel = new hostkernel::Kernel;
  harness.root = new hostkernel::Process(*harness.kernel, hostkernel::Credentials::root());
  hostkernel::Process &root = *harness.root;
  // The load itself sets mask, which later inputs change through the
  // parameter file.
  if (root.init_module(BREZLO_MODULE, "mask=0") != 0) fail("the module does not load");
  harness.control = root.open("/proc/brezlo", O_WRONLY);
  harness.mask_file = root.open("/sys/module/brezlo/parameters/mask", O_WRONLY);
  if (harness.control < 0 || harness.mask_file < 0) fail("the module's files do not open");

  hostkernel::UserMemory &memory = root.memory();
  harness.digits = memory.place(std::string(15, '7'));
  harness.guard = reinterpret_cast<std::uintptr_t>(
      memory.place_before_guard(std::string(max_readable, '\0')) + max_readable);
  const std::uintptr_t limit = memory.limit();
  harness.bad_addresses = {
      0,
      reinterpret_cast<std::uintptr_t>(memory.unmapped_address()),
      hostkernel::FanRegister::address,
      limit,
      limit + 1,
      limit + 0x1000,
      std::numeric_limits<std::uintptr_t>::max() - 7,
      std::numeric_limits<std::uintptr_t>::max(),
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  hostkernel::Process &root = *harness.root;
  hostkernel::FanRegister &fan = harness.kernel->fan();
  const auto selector = [&](std::size_t i) { return i < size ? data[i] : std::uint8_t{0}; };
  const std::string_view tail =
      size > 3 ? std::string_view(reinterpret_cast<const char *>(data) + 3, size - 3) : "";

  WriteCall call{};
  call.mask = masks[selector(0) % masks.size()];
  const std::uint8_t count_selector = selector(1);
  call.count = (count_selector & 0xc0) == 0xc0 ? large_counts[count_selector % large_counts.size()]
                                               : count_selector & 0x3f;
  call.limit = root.memory().limit();

  // Lay out the buffer and say how much of it can be read.
  const std::uint8_t where = selector(2);
  std::string readable;
  if ((where & 0x80) == 0) {
    readable = std::string(tail.substr(0, where & 0x7f));
    readable.resize(where & 0x7f, '\0');
    call.start = harness.guard - readable.size();
  } else if ((where & 0xc0) == 0x80) {
    // The last bytes of the mapping, right below the address limit.
    readable = std::string(tail.substr(0, where & 0x3f));
    readable.resize(where & 0x3f, '\0');
    call.start = call.limit - readable.size();
  } else {
    call.start = harness.bad_addresses[where % harness.bad_addresses.size()];
  }
  if (!readable.empty())
    std::memcpy(reinterpret_cast<void *>(call.start), readable.data(), readable.size());
  call.bytes = readable;

  // A write of 15 digits first, down the same call path, leaves them on the
  // stack where the next write's buffer lies: a buffer that is not cleared
  // before the copy then shows in the result instead of passing by luck.
  set_mask(call.mask);
  root.write(harness.control, harness.digits, 15);
  fan.preset(initial_register);
  const std::uint64_t stores = fan.stores();
  const std::uint64_t loads = fan.loads();

  const long result =
      root.write(harness.control, reinterpret_cast<const void *>(call.start), call.count);

  const WriteOutcome expected = brezlo_fuzz::expected_write(call);
  const std::uint64_t new_stores = fan.stores() - stores;
  const bool stored = new_stores != 0;
  if (result != expected.result || new_stores > 1 || stored != expected.store.has_value() ||
      fan.peek() != expected.store.value_or(initial_register))
    report(call, expected, result, stored, fan.peek());
  if (fan.loads() != loads) fail("a write loaded the register");
  if (root.lseek(harness.control, 0, SEEK_CUR) != 0) fail("a write moved the file position");
  return 0;
}
