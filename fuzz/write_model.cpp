#include "write_model.hpp"

#include <cerrno>

namespace brezlo_fuzz {
namespace {

// The most text one control write may hold.
constexpr std::size_t max_text = 15;

// The value of c as a digit of any base up to 16; 16 or more when it is none.
unsigned int digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned int>(c - 'a') + 10;
  if (c >= 'A' && c <= 'F') return static_cast<unsigned int>(c - 'A') + 10;
  return 16;
}

}  // namespace

std::int32_t board_strtol(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };

  std::size_t i = 0;
  const bool negative = at(0) == '-';
  if (negative) i = 1;

  // The prefix picks the base: 0x or 0X with a hex digit after it is 16, any
  // other leading 0 is 8 (that 0 then converts as an octal digit), else 10.
  unsigned int base = 10;
  if (at(i) == '0') {
    base = 8;
    if ((at(i + 1) == 'x' || at(i + 1) == 'X') && digit_value(at(i + 2)) < 16) {
      base = 16;
      i += 2;
    }
  }

  // Digits of the base up to the first character that is none; arithmetic
  // in the board's 32 bits, wrapping without a word.
  std::uint32_t value = 0;
  for (; digit_value(at(i)) < base; ++i) value = value * base + digit_value(at(i));
  if (negative) value = 0U - value;
  return static_cast<std::int32_t>(value);
}

WriteOutcome expected_write(const WriteCall &call) {
  // The kernel's write path: the whole range must lie below the address
  // limit, or the module is not called at all.
  const std::uintptr_t end = call.start + call.count;
  if (end < call.start || end > call.limit) return {-EFAULT, std::nullopt};
  if (static_cast<std::ptrdiff_t>(call.count) < 0) return {-EINVAL, std::nullopt};

  // The module: the size first, then the copy of every byte.
  if (call.count > max_text) return {-EINVAL, std::nullopt};
  if (call.bytes.size() < call.count) return {-EFAULT, std::nullopt};
  // Zero bytes carry no number, and the register keeps what it holds.
  if (call.count == 0) return {0, std::nullopt};

  const std::int32_t value = board_strtol(call.bytes.substr(0, call.count));
  const std::uint8_t store =
      call.mask != 0 ? (value != 0 ? 1 : 0) : static_cast<std::uint8_t>(value & 0xff);
  return {static_cast<long>(call.count), store};
}

}  // namespace brezlo_fuzz
