// lib/vsprintf.c: the number conversion.
#include <cstdint>

#include "kapi/kernel.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_xdigit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The board's long and unsigned long have 32 bits: conversions wrap there,
// and so they do here.
std::uint32_t convert_unsigned(const char *cp, char **endp, unsigned int base) {
  if (base == 0) {
    base = 10;
    if (*cp == '0') {
      base = 8;
      cp++;
      // The digit after the 'x' is required: "0x" alone is the octal number 0, with endp left on
      // the 'x'.
      if (to_upper(*cp) == 'X' && is_xdigit(cp[1])) {
        cp++;
        base = 16;
      }
    }
  } else if (base == 16 && cp[0] == '0' && to_upper(cp[1]) == 'X') {
    cp += 2;
  }
  std::uint32_t result = 0;
  while (is_xdigit(*cp)) {
    const unsigned int digit = is_digit(*cp) ? static_cast<unsigned int>(*cp - '0')
                                             : static_cast<unsigned int>(to_upper(*cp) - 'A' + 10);
    if (digit >= base) break;
    // Overflow wraps without an error: "4294967297" gives 1.
    result = result * base + digit;
    cp++;
  }
  // Without any digits the result is 0 and endp shows where they were expected, which tells this
  // case from a real zero.
  if (endp != nullptr) *endp = const_cast<char *>(cp);
  return result;
}

}  // namespace

extern "C" {

long simple_strtol(const char *cp, char **endp, unsigned int base) {
  // The number is parsed after the '-', so "-" alone gives 0 with endp just past it. "-5" becomes
  // 2^32 - 5, which the cast reads as -5.
  if (*cp == '-') return static_cast<std::int32_t>(0U - convert_unsigned(cp + 1, endp, base));
  return static_cast<std::int32_t>(convert_unsigned(cp, endp, base));
}

}  // extern "C"
