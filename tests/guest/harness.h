/*
 * The harness of brezlo-test (brezlo_test.c): its stream, the run of each
 * case in a process of its own, and what the cases share to reach the file,
 * the parameter, the register and the kernel log.
 *
 * It reports through ksft.h, to its standard output.  Under run.sh,
 * KSFT_STATE names the file that holds the count of the guest suite's
 * stream ("tests passed failed skipped", tests/lib/ksft.sh): the program
 * goes on with it and writes it back after each result; alone, it prints a
 * stream of its own.
 */
#ifndef BREZLO_TEST_HARNESS_H
#define BREZLO_TEST_HARNESS_H

#include <stddef.h>
#include <sys/types.h>

#include "ksft.h"

#define PROC_FILE     "/proc/brezlo"
#define MASK_FILE     "/sys/module/brezlo/parameters/mask"
#define FAN_CTRL_PHYS 0xFE8D0006UL
#define PRESET	      0x5a

/* The fan control register, mapped through /dev/mem as devmem maps it. */
extern volatile unsigned char *reg;

/* Goes on with the stream whose count is in the file that KSFT_STATE names,
 * where it does; else starts one of its own. */
void ksft_start(void);
/* The plan and the totals, where the stream is this program's own; exits,
 * with 1 if a test failed. */
void ksft_finished(void) __attribute__((noreturn));

/* A failure of the test's own means (a system call that must not fail): the
 * case that met it fails, or, outside a case, the program stops. */
void die(const char *what) __attribute__((noreturn));

/* Runs fn(arg) as the case name in a process of its own, within seconds: a
 * case that hangs (a write that consumes less than it was given, say, which
 * a caller that retries takes for ever) or dies fails with its name, and
 * the next case runs. */
#define CASE_SECONDS 5
void run_case(const char *name, int seconds, void (*fn)(const void *), const void *arg);

pid_t spawn(void);
/* Waits for pid; whether it exited with status 0. */
int reap(pid_t pid);

void map_register(void);
/* Writes text and a newline to the parameter file, as echo does. */
void set_mask_text(const char *text);
void set_mask(int mask);
int open_proc(int flags);
/* Writes text to a file, all of it, or dies. */
void put_file(const char *path, const char *text);
/* The number that a file holds, or dies. */
long get_number(const char *path);

/* What one write(2) gave: the count, or minus errno. */
long write_result(int fd, const void *buf, size_t len);
const char *result_text(long r);
/* Reads up to size bytes at a time into buf until end of file; returns the
 * total, or -1 if a read failed or a piece was longer than size. */
long read_all(int fd, char *buf, size_t cap, size_t size);

/* Reports a write: what it returned, then the register after it (-1: the
 * preset byte, left alone). */
void check_write(const char *name, long got, long want, int want_reg);
/* Reports what a read to end of file gave (n bytes in buf, -1 for a failed
 * read) against the status line of value. */
void check_line(const char *name, long n, const char *buf, unsigned char value);
/* Reports the kernel log since it was last cleared, which this clears: it
 * must hold nothing but `injected' reports of injected faults (two lines
 * each); any warning, BUG, oops, lock, slab, list, preemption or
 * sleeping-in-atomic report fails it. */
void log_check(const char *name, int injected);

#endif /* BREZLO_TEST_HARNESS_H */
