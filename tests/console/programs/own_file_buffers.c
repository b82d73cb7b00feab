/*
 * A program for the board that hands the console buffers in a private,
 * writable mapping of a sysfs file: the page is the console's own file, not
 * yet read, so that reaching it faults through the console's file system.
 * Each call that the console answers in its place reads or writes such a
 * buffer (uname, sysinfo and syslog write it; writev reads its vector and
 * bytes from it; pread writes it), and so does a writev of two segments,
 * one there, which reaches the console's file system; a line after each
 * says that it returned.  Static and without a library, so that it runs in
 * the board's root.
 */
#include "say.h"

#define AT_FDCWD -100
#define PROT_READ_WRITE 3
#define MAP_PRIVATE 2
#define PAGE 4096

/* A fresh mapping of the file, none of it read yet. */
static char *fresh(long fd) {
  long at = raw_syscall6(nr_mmap, 0, PAGE, PROT_READ_WRITE, MAP_PRIVATE, fd, 0);
  if (at < 0 && at > -4096) {
    say("mmap failed\n");
    raw_syscall(nr_exit_group, 1, 0, 0, 0);
  }
  return (char *)at;
}

void _start(void) {
  static const char mask[] = "/sys/module/brezlo/parameters/mask";
  static const char control[] = "/proc/brezlo";
  long file = raw_syscall(nr_openat, AT_FDCWD, (long)mask, 0, 0);
  long proc = raw_syscall(nr_openat, AT_FDCWD, (long)control, 1, 0);
  char *page;
  /* /proc/brezlo is root's to write: for another user, writev fails
   * (EBADF) before it reads anything. */
  if (file < 0) {
    say("cannot open the parameter's file\n");
    raw_syscall(nr_exit_group, 1, 0, 0, 0);
  }

  page = fresh(file);
  raw_syscall(nr_uname, (long)page, 0, 0, 0);
  say("uname returned\n");
  raw_syscall(nr_munmap, (long)page, PAGE, 0, 0);

  page = fresh(file);
  raw_syscall(nr_sysinfo, (long)page, 0, 0, 0);
  say("sysinfo returned\n");
  raw_syscall(nr_munmap, (long)page, PAGE, 0, 0);

  page = fresh(file);
  raw_syscall(nr_syslog, 3, (long)page, 64, 0);
  say("syslog returned\n");
  raw_syscall(nr_munmap, (long)page, PAGE, 0, 0);

  /* The vector, in the mapping itself, names the file's "1\n" there. */
  page = fresh(file);
  raw_syscall(nr_writev, proc, (long)page, 1, 0);
  say("writev returned\n");
  raw_syscall(nr_munmap, (long)page, PAGE, 0, 0);

  /* Two segments, the second in the mapping: this machine's FUSE passes
   * the first (a page it cannot fault in ends the bytes it passes), and the
   * console then reads the second as a write of 2.6.18's would. */
  page = fresh(file);
  {
    struct {
      const char *base;
      unsigned long length;
    } segments[2] = {{"1", 1}, {page, 1}};
    raw_syscall(nr_writev, proc, (long)segments, 2, 0);
  }
  say("writev of two returned\n");
  raw_syscall(nr_munmap, (long)page, PAGE, 0, 0);

  page = fresh(file);
  raw_syscall(nr_pread64, file, (long)page, 64, 0);
  say("pread returned\n");
  raw_syscall(nr_munmap, (long)page, PAGE, 0, 0);

  raw_syscall(nr_exit_group, 0, 0, 0, 0);
  for (;;) {
  }
}
