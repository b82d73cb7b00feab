/*
 * What the board's test programs print, with no library: a line of text,
 * or a call's result (a count, or -errno) after its name.
 */
#ifndef TESTS_CONSOLE_PROGRAMS_SAY_H
#define TESTS_CONSOLE_PROGRAMS_SAY_H

#include "../modules/syscalls.h"

static inline void say(const char *text) {
  long size = 0;
  while (text[size] != '\0') size++;
  raw_syscall(nr_write, 1, (long)text, size, 0);
}

/* "what: result\n". */
static inline void say_result(const char *what, long result) {
  char digits[24];
  int at = sizeof digits;
  unsigned long value = result < 0 ? (unsigned long)-result : (unsigned long)result;
  digits[--at] = '\0';
  digits[--at] = '\n';
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (result < 0) digits[--at] = '-';
  say(what);
  say(": ");
  say(&digits[at]);
}

#endif
