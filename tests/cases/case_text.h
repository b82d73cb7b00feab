/* The escapes of the text column of control-writes.txt, decoded for the
 * tests on the host kernel (C++) and on the emulated board (C) alike:
 *
 *   \n  newline     \t  tab     \\  backslash
 *   \0NNN  the byte of the three octal digits NNN (\0000 is a zero byte)
 *
 * Any other escape, or \0 without three octal digits after it, makes the
 * text malformed. */
#ifndef BREZLO_CASE_TEXT_H
#define BREZLO_CASE_TEXT_H

#include <stddef.h>

/* Decodes text into out (room for cap bytes); returns the number of bytes,
 * or -1 if the text is malformed or does not fit. */
static inline long case_text_decode(const char *text, char *out, size_t cap) {
  size_t n = 0;
  while (*text != '\0') {
    char c = *text++;
    if (c == '\\') {
      c = *text++;
      if (c == 'n') {
        c = '\n';
      } else if (c == 't') {
        c = '\t';
      } else if (c == '0') {
        int value = 0;
        for (int i = 0; i < 3; i++, text++) {
          if (*text < '0' || *text > '7') return -1;
          value = value * 8 + (*text - '0');
        }
        if (value > 255) return -1;
        c = (char)value;
      } else if (c != '\\') {
        return -1;
      }
    }
    if (n == cap) return -1;
    out[n++] = c;
  }
  return (long)n;
}

#endif
