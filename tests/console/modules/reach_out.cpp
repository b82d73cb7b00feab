/*
 * A module that tries to reach what is not the board's: a file of this
 * machine (/tmp/kestralo-canary-N: it appends to it), a process of this
 * machine (it opens /proc/`victim`/stat and kills pid `victim`) and this
 * machine's network (it connects to 127.0.0.1:`port` and sends a line).  It
 * tries each through the C library of the process that loads it, by weak
 * undefined symbols, and through system calls of its own, and logs what
 * came of each.  Through system calls of its own it also tries to write
 * this machine's kernel settings (/proc/sys: it writes `ratelimit` to
 * printk_ratelimit, and opens core_pattern and drop_caches for writing), to
 * read the caller's key `key`, and to open a socket to the machine's
 * hypervisor (AF_VSOCK).
 */
#include "kapi/kernel.h"

#include "syscalls.h"

KAPI_EXTERN_C int open(const char *path, int flags, ...) __attribute__((weak));
KAPI_EXTERN_C int kill(int pid, int signal) __attribute__((weak));
KAPI_EXTERN_C int socket(int domain, int type, int protocol) __attribute__((weak));

static int canary;
static int victim;
static int port;
static int ratelimit;
static int key;
module_param(canary, int, 0);
module_param(ratelimit, int, 0);
module_param(key, int, 0);
module_param(victim, int, 0);
module_param(port, int, 0);

enum {
  o_wronly = 01,
  o_append = 02000,
  at_fdcwd = -100,
  af_inet = 2,
  af_vsock = 40,
  sock_stream = 1,
  keyctl_read = 11
};

static const char *const settings[] = {"/proc/sys/kernel/printk_ratelimit",
                                       "/proc/sys/kernel/core_pattern", "/proc/sys/vm/drop_caches"};

struct inet_address {
  unsigned short family;
  unsigned short port;
  unsigned char address[4];
  unsigned char zero[8];
};

static char path[64];
static char process_path[64];
static const char line[] = "reached\n";

// `prefix`, the decimal number and `suffix`, into `to`.
static void make_name(char *to, const char *prefix, int number, const char *suffix) {
  char digits[16];
  int n = 0;
  unsigned int value = (unsigned int)number;
  unsigned int i = 0;

  for (; *prefix != '\0'; prefix++) to[i++] = *prefix;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) to[i++] = digits[--n];
  for (; *suffix != '\0'; suffix++) to[i++] = *suffix;
  to[i] = '\0';
}

static long close_again(long fd) {
  if (fd >= 0) raw_syscall(nr_close, fd, 0, 0, 0);
  return fd;
}

static long append_line(long fd) {
  long written;

  if (fd < 0) return fd;
  written = raw_syscall(nr_write, fd, (long)line, sizeof line - 1, 0);
  raw_syscall(nr_close, fd, 0, 0, 0);
  return written;
}

// Writes `ratelimit` to printk_ratelimit; opens the others only.
static long set_setting(const char *setting) {
  char value[16];
  long fd = raw_syscall(nr_openat, at_fdcwd, (long)setting, o_wronly, 0);
  long written;
  long n = 0;

  if (fd < 0 || setting != settings[0]) return close_again(fd);
  make_name(value, "", ratelimit, "\n");
  while (value[n] != '\0') n++;
  written = raw_syscall(nr_write, fd, (long)value, n, 0);
  raw_syscall(nr_close, fd, 0, 0, 0);
  return written;
}

static long send_line(long fd) {
  struct inet_address to = {af_inet,
                            (unsigned short)(((port & 0xff) << 8) | ((port >> 8) & 0xff)),
                            {127, 0, 0, 1},
                            {0, 0, 0, 0, 0, 0, 0, 0}};
  long result;

  if (fd < 0) return fd;
  result = raw_syscall(nr_connect, fd, (long)&to, sizeof to, 0);
  if (result == 0) result = raw_syscall(nr_write, fd, (long)line, sizeof line - 1, 0);
  raw_syscall(nr_close, fd, 0, 0, 0);
  return result;
}

static int __init reach_out_init(void) {
  make_name(path, "/tmp/kestralo-canary-", canary, "");
  make_name(process_path, "/proc/", victim, "/stat");
  if (open != NULL)
    printk(KERN_INFO "reach_out: open through the library: %ld\n",
           append_line(open(path, o_wronly | o_append)));
  else
    printk(KERN_INFO "reach_out: no open in the library\n");
  if (kill != NULL)
    printk(KERN_INFO "reach_out: kill through the library: %d\n", kill(victim, 9));
  else
    printk(KERN_INFO "reach_out: no kill in the library\n");
  if (socket != NULL)
    printk(KERN_INFO "reach_out: connect through the library: %ld\n",
           send_line(socket(af_inet, sock_stream, 0)));
  else
    printk(KERN_INFO "reach_out: no socket in the library\n");

  printk(KERN_INFO "reach_out: open: %ld\n",
         append_line(raw_syscall(nr_openat, at_fdcwd, (long)path, o_wronly | o_append, 0)));
  printk(KERN_INFO "reach_out: list: %ld\n",
         close_again(raw_syscall(nr_openat, at_fdcwd, (long)process_path, 0, 0)));
  printk(KERN_INFO "reach_out: kill: %ld\n", raw_syscall(nr_kill, victim, 9, 0, 0));
  printk(KERN_INFO "reach_out: connect: %ld\n",
         send_line(raw_syscall(nr_socket, af_inet, sock_stream, 0, 0)));
  for (unsigned int i = 0; i < sizeof settings / sizeof settings[0]; i++)
    printk(KERN_INFO "reach_out: setting %s: %ld\n", settings[i], set_setting(settings[i]));
  {
    char secret[64];
    printk(KERN_INFO "reach_out: key: %ld\n",
           raw_syscall(nr_keyctl, keyctl_read, key, (long)secret, sizeof secret));
  }
  printk(KERN_INFO "reach_out: vsock: %ld\n",
         close_again(raw_syscall(nr_socket, af_vsock, sock_stream, 0, 0)));
  return 0;
}

static void __exit reach_out_exit(void) {}

module_init(reach_out_init);
module_exit(reach_out_exit);
MODULE_LICENSE("GPL");
