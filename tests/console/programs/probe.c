/*
 * A program for the board that tries what the board must not let it do,
 * and prints what came of each try (0 or more, or -errno), one line each:
 *   probe vsock      socket(AF_VSOCK)
 *   probe steal      setsid(), then TIOCSCTTY and TIOCSTI on descriptor 1
 *   probe key ID     reads key ID, searches the session keyring for the
 *                    caller's key (user "kestralo-caller"), and adds a key
 *                    to the session and the user keyrings
 *   probe uffd       userfaultfd(), for all faults and for the user's alone
 * Static and without a library, so that it runs in the board's root.
 */
#include "say.h"

#define AF_VSOCK 40
#define SOCK_STREAM 1
#define TIOCSCTTY 0x540E
#define TIOCSTI 0x5412
#define O_CLOEXEC 02000000
#define UFFD_USER_MODE_ONLY 1
#define KEYCTL_SEARCH 10
#define KEYCTL_READ 11
#define KEY_SPEC_USER_KEYRING (-4)
#define KEY_SPEC_SESSION_KEYRING (-3)

static int same(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) a++, b++;
  return *a == *b;
}

static long number(const char *text) {
  long value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + (*text++ - '0');
  return value;
}

static void steal(void) {
  static const char command[] = "echo INJECTED\n";
  long pushed = 0;
  unsigned long i;

  say_result("setsid", raw_syscall(nr_setsid, 0, 0, 0, 0));
  say_result("TIOCSCTTY", raw_syscall(nr_ioctl, 1, TIOCSCTTY, 0, 0));
  for (i = 0; i < sizeof command - 1 && pushed == 0; i++)
    pushed = raw_syscall(nr_ioctl, 1, TIOCSTI, (long)&command[i], 0);
  say_result("TIOCSTI", pushed);
}

static void keys(long id) {
  char secret[64];

  say_result("read", raw_syscall(nr_keyctl, KEYCTL_READ, id, (long)secret, sizeof secret));
  say_result("search", raw_syscall(nr_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (long)"user",
                                   (long)"kestralo-caller"));
  say_result("added to session", raw_syscall5(nr_add_key, (long)"user", (long)"kestralo-board",
                                              (long)"board", 5, KEY_SPEC_SESSION_KEYRING));
  say_result("added to user", raw_syscall5(nr_add_key, (long)"user", (long)"kestralo-board",
                                           (long)"board", 5, KEY_SPEC_USER_KEYRING));
}

void probe(long *stack) {
  long argc = stack[0];
  char **argv = (char **)(stack + 1);

  if (argc >= 2 && same(argv[1], "vsock"))
    say_result("vsock", raw_syscall(nr_socket, AF_VSOCK, SOCK_STREAM, 0, 0));
  else if (argc >= 2 && same(argv[1], "steal"))
    steal();
  else if (argc >= 2 && same(argv[1], "uffd")) {
    say_result("uffd", raw_syscall(nr_userfaultfd, O_CLOEXEC, 0, 0, 0));
    say_result("uffd", raw_syscall(nr_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY, 0, 0, 0));
  } else if (argc >= 3 && same(argv[1], "key"))
    keys(number(argv[2]));
  else
    say_result("usage", -22);
  raw_syscall(nr_exit_group, 0, 0, 0, 0);
}

#if defined(__x86_64__)
__asm__(".globl _start\n_start:\n\tmov %rsp, %rdi\n\tand $-16, %rsp\n\tcall probe\n");
#else
__asm__(".globl _start\n_start:\n\tmov x0, sp\n\tbl probe\n");
#endif
