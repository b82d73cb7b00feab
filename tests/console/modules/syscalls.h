/*
 * System calls made directly, as code that is loaded into a process can
 * make them without any library: what a module could do if the process
 * that loads it let it reach anything.
 */
#ifndef TESTS_CONSOLE_SYSCALLS_H
#define TESTS_CONSOLE_SYSCALLS_H

#if defined(__x86_64__)
enum {
  nr_write = 1,
  nr_close = 3,
  nr_mmap = 9,
  nr_mprotect = 10,
  nr_munmap = 11,
  nr_ioctl = 16,
  nr_pread64 = 17,
  nr_pwrite64 = 18,
  nr_writev = 20,
  nr_socket = 41,
  nr_connect = 42,
  nr_kill = 62,
  nr_uname = 63,
  nr_sysinfo = 99,
  nr_syslog = 103,
  nr_setsid = 112,
  nr_exit_group = 231,
  nr_add_key = 248,
  nr_keyctl = 250,
  nr_openat = 257,
  nr_userfaultfd = 323
};
#elif defined(__aarch64__)
enum {
  nr_ioctl = 29,
  nr_openat = 56,
  nr_close = 57,
  nr_write = 64,
  nr_writev = 66,
  nr_pread64 = 67,
  nr_pwrite64 = 68,
  nr_exit_group = 94,
  nr_syslog = 116,
  nr_kill = 129,
  nr_setsid = 157,
  nr_uname = 160,
  nr_sysinfo = 179,
  nr_socket = 198,
  nr_connect = 203,
  nr_munmap = 215,
  nr_add_key = 217,
  nr_keyctl = 219,
  nr_mmap = 222,
  nr_mprotect = 226,
  nr_userfaultfd = 282
};
#elif defined(__arm__) && defined(__ARM_EABI__)
/* The emulated board's (EABI), for a program that runs there too; its
 * 2.6.18 has open, not openat. */
enum {
  nr_write = 4,
  nr_open = 5,
  nr_close = 6,
  nr_ioctl = 54,
  nr_munmap = 91,
  nr_syslog = 103,
  nr_uname = 122,
  nr_mprotect = 125,
  nr_writev = 146,
  nr_pread64 = 180,
  nr_pwrite64 = 181,
  nr_mmap = 192, /* mmap2: its offset in pages */
  nr_exit_group = 248
};
#else
#error "the host kernel runs on x86_64 and aarch64, the board on ARM"
#endif

static inline long raw_syscall(long nr, long a, long b, long c, long d) {
#if defined(__arm__)
  register long r7 __asm__("r7") = nr;
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  __asm__ volatile("swi 0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2), "r"(r3) : "memory");
  return r0;
#elif defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#endif
}

/* A call of five arguments (add_key). */
static inline long raw_syscall5(long nr, long a, long b, long c, long d, long e) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
#endif
}

/* With six arguments, as mmap takes them. */
static inline long raw_syscall6(long nr, long a, long b, long c, long d, long e, long f) {
#if defined(__arm__)
  register long r7 __asm__("r7") = nr;
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  register long r4 __asm__("r4") = e;
  register long r5 __asm__("r5") = f;
  __asm__ volatile("swi 0"
                   : "+r"(r0)
                   : "r"(r7), "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5)
                   : "memory");
  return r0;
#elif defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
#endif
}

#endif
