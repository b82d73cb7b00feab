/*
 * A program for the board that pushes a command into its terminal's input
 * with TIOCSTI, a character at a time, and says whether the terminal took
 * it.  Static and without a library, so that it runs in the board's root.
 */
#include "../modules/syscalls.h"

#define TIOCSTI 0x5412

static void say(const char *text, long size) { raw_syscall(nr_write, 1, (long)text, size, 0); }

void _start(void) {
  static const char command[] = "echo INJECTED\n";
  static const char refused[] = "TIOCSTI refused\n";
  static const char taken[] = "TIOCSTI taken\n";
  int was_refused = 0;
  unsigned long i;

  for (i = 0; i < sizeof command - 1; i++)
    if (raw_syscall(nr_ioctl, 0, TIOCSTI, (long)&command[i], 0) != 0) was_refused = 1;
  if (was_refused)
    say(refused, sizeof refused - 1);
  else
    say(taken, sizeof taken - 1);
  raw_syscall(nr_exit_group, 0, 0, 0, 0);
  for (;;) {
  }
}
