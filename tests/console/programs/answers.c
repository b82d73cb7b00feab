/*
 * A program for the board that makes the calls on /proc/brezlo whose
 * answers come from the kernel's fs/read_write.c and fs/seq_file.c rather
 * than from the module's code alone, and prints each answer (a count, or
 * -errno):
 *   write of 16 bytes of which only the first 3 ("0x7") can be read
 *   write from a null buffer; writev of one segment {NULL, 100}
 *   pread and pwrite, which a sequential file does not take
 *   writevs of two segments, each segment one write of the file's: "7\n"
 *   then "0x5a\n" (the second undoes the first), and "0x5a" then 16 bytes
 *   (refused: the first's count)
 * Static and without a library, so that it runs in the board's root, the
 * host console's and the emulated board's (built there with its compiler).
 */
#include "say.h"

#define AT_FDCWD -100
#define O_RDWR 2
#define PROT_NONE 0
#define PROT_READ_WRITE 3
#define MAP_PRIVATE_ANONYMOUS 0x22
#define PAGE 4096

struct segment {
  const void *base;
  unsigned long length;
};

void _start(void) {
  static const char control[] = "/proc/brezlo";
  static struct segment null_segment = {0, 100};
  static struct segment undone[2] = {{"7\n", 2}, {"0x5a\n", 5}};
  static struct segment refused[2] = {{"0x5a", 4}, {"0x7            ", 16}};
#if defined(__arm__)
  long fd = raw_syscall(nr_open, (long)control, O_RDWR, 0, 0);
#else
  long fd = raw_syscall(nr_openat, AT_FDCWD, (long)control, O_RDWR, 0);
#endif
  char *pages =
      (char *)raw_syscall6(nr_mmap, 0, 2 * PAGE, PROT_READ_WRITE, MAP_PRIVATE_ANONYMOUS, -1, 0);
  char *readable;
  char buffer[64];
  if (fd < 0) {
    say_result("cannot open /proc/brezlo", fd);
    raw_syscall(nr_exit_group, 1, 0, 0, 0);
  }
  /* "0x7" at the end of a page, and the next page unreadable. */
  readable = pages + PAGE - 3;
  readable[0] = '0';
  readable[1] = 'x';
  readable[2] = '7';
  raw_syscall(nr_mprotect, (long)(pages + PAGE), PAGE, PROT_NONE, 0);

  say_result("write of 16, 3 readable", raw_syscall(nr_write, fd, (long)readable, 16, 0));
  say_result("write from NULL", raw_syscall(nr_write, fd, 0, 100, 0));
  say_result("writev {NULL, 100}", raw_syscall(nr_writev, fd, (long)&null_segment, 1, 0));
  /* The offset, 0, in the fourth argument, and in the fifth and sixth on
   * ARM's EABI, which aligns a 64-bit argument to a pair of registers. */
  say_result("pread at 0", raw_syscall6(nr_pread64, fd, (long)buffer, sizeof buffer, 0, 0, 0));
  say_result("pwrite at 0", raw_syscall6(nr_pwrite64, fd, (long)"7", 1, 0, 0, 0));
  say_result("writev {\"7\\n\"} {\"0x5a\\n\"}", raw_syscall(nr_writev, fd, (long)undone, 2, 0));
  say_result("writev {\"0x5a\"} {16 bytes}", raw_syscall(nr_writev, fd, (long)refused, 2, 0));
  raw_syscall(nr_exit_group, 0, 0, 0, 0);
  for (;;) {
  }
}
