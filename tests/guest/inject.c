/* brezlo-test's injected faults, in user copies and in an open's allocation:
 * see cases.h. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

#define FAIL_USERCOPY "/sys/kernel/debug/fail_usercopy/"
#define FAILSLAB      "/sys/kernel/debug/failslab/"

int have_fail_usercopy(void)
{
	return !access(FAIL_USERCOPY, F_OK);
}

int have_failslab(void)
{
	return !access(FAILSLAB "require-start", F_OK);
}

static void free_and_reading(void);

/* The emulated 2.6.18's failure of single_open on request (its seq_file
 * patch), which stands in for fault injection there. */
#define FAIL_SINGLE_OPEN "/sys/module/seq_file/parameters/fail_single_open"

int have_fail_single_open(void)
{
	return !access(FAIL_SINGLE_OPEN, F_OK);
}

/*
 * Each case is written by a child of its own, in which the faults are
 * injected (task-filter, /proc/self/make-it-fail), with fail_usercopy set to
 * fail every user copy (probability 100) and `times' faults in all: `times'
 * going from 1 to 0 shows that the write's copy was the one that failed.
 * The child opens what it needs before it turns the faults on, as the open's
 * copy of the path name would take the fault.  The program is built against
 * musl, which registers no rseq area: the kernel's update of such an area on
 * the return to user space after the task was scheduled out is a user copy
 * too, which would take the fault and kill the child with SIGSEGV.
 */
static long injected_write(int mask, const char *text, size_t len, int times)
{
	long *got =
		mmap(NULL, sizeof(*got), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	char number[16];
	long r;
	pid_t pid;

	if (got == MAP_FAILED)
		die("mmap");
	set_mask(mask);
	*reg = PRESET;
	snprintf(number, sizeof(number), "%d", times);
	put_file(FAIL_USERCOPY "times", number);
	*got = 1;
	if (!(pid = spawn())) {
		int self = open("/proc/self/make-it-fail", O_WRONLY);
		int fd = open_proc(O_WRONLY);

		if (self < 0 || write(self, "1", 1) != 1)
			_exit(1);
		*got = write_result(fd, text, len);
		_exit(0);
	}
	if (!reap(pid)) {
		errno = 0;
		die("the child of an injected write failed or was killed");
	}
	r = *got;
	munmap(got, sizeof(*got));
	return r;
}

void inject(void)
{
	static const struct {
		int mask;
		const char *text;
		long want; /* what the write returns; none stores */
		int fault; /* whether its copy takes the fault */
	} cases[] = {
		{ 1, "1\n", -EFAULT, 1 },
		{ 1, "0", -EFAULT, 1 },
		{ 0, "0x1f", -EFAULT, 1 },
		{ 0, "255\n", -EFAULT, 1 },
		{ 0, "000000000000042", -EFAULT, 1 },  /* 15 bytes */
		{ 0, "0000000000000042", -EINVAL, 0 }, /* 16: refused before any copy */
	};
	char name[128], shown[32];
	int faults = 0;
	size_t i, j, k;
	long got, left;

	put_file(FAIL_USERCOPY "task-filter", "Y");
	put_file(FAIL_USERCOPY "probability", "100");
	put_file(FAIL_USERCOPY "interval", "1");
	put_file(FAIL_USERCOPY "space", "0");
	put_file(FAIL_USERCOPY "verbose", "1");
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		shown[0] = '\0';
		for (j = k = 0; cases[i].text[j]; j++)
			k += (size_t)sprintf(shown + k, cases[i].text[j] == '\n' ? "\\n" : "%c",
					     cases[i].text[j]);
		snprintf(name, sizeof(name), "injected user-copy fault: mask %d, write \"%s\": %s",
			 cases[i].mask, shown, result_text(cases[i].want));
		got = injected_write(cases[i].mask, cases[i].text, strlen(cases[i].text), 1);
		left = get_number(FAIL_USERCOPY "times");
		if (left != !cases[i].fault) {
			ksft_print_msg("%s\n", cases[i].fault ? "no fault was injected"
							      : "a copy was tried");
			ksft_test_result_fail("%s\n", name);
		} else {
			check_write(name, got, cases[i].want, -1);
		}
		faults += cases[i].fault;
	}
	/* With the faults used up, the same child's write goes through. */
	got = injected_write(1, "1\n", 2, 0);
	check_write("with no fault left to inject, the write stores", got, 2, 0x01);

	put_file(FAIL_USERCOPY "probability", "0");
	put_file(FAIL_USERCOPY "task-filter", "N");
	put_file(FAIL_USERCOPY "times", "1");
	set_mask(1);
	log_check("injected faults: the log holds one report for each, nothing else", faults);
}

/* Where brezlo.ko lies in memory, from /proc/modules ("brezlo SIZE USERS
 * DEPS STATE ADDRESS"): [*start, *end). */
static void module_range(unsigned long *start, unsigned long *end)
{
	FILE *f = fopen("/proc/modules", "r");
	unsigned long size = 0, base = 0;
	char line[256];

	if (!f)
		die("/proc/modules");
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "brezlo %lu %*d %*s %*s %lx", &size, &base) == 2)
			break;
	fclose(f);
	if (!base || !size) {
		errno = ENOENT;
		die("brezlo's address in /proc/modules");
	}
	*start = base;
	*end = base + size;
}

/*
 * An open whose allocation fails: failslab fails the first slab allocation
 * that brezlo.ko's own code makes (its stack filter, require-start and
 * require-end, set to the module's memory) in a child that asks for it
 * (task-filter, /proc/self/make-it-fail), once (times 1).  The struct file
 * and the path's copy, which the kernel allocates before it calls the
 * module, are not the module's and go through; single_open's is.  The open
 * fails with the kernel's ENOMEM, the module is left as it was: not held,
 * and the next open reads the status line.
 */
void failed_open(const void *arg)
{
	const char *name = arg;
	long *got =
		mmap(NULL, sizeof(*got), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	unsigned long start, end;
	char text[32];
	long left;
	pid_t pid;
	int fd;

	if (got == MAP_FAILED)
		die("mmap");
	module_range(&start, &end);
	snprintf(text, sizeof(text), "%lu", start);
	put_file(FAILSLAB "require-start", text);
	snprintf(text, sizeof(text), "%lu", end);
	put_file(FAILSLAB "require-end", text);
	put_file(FAILSLAB "ignore-gfp-wait", "N");
	put_file(FAILSLAB "task-filter", "Y");
	put_file(FAILSLAB "interval", "1");
	put_file(FAILSLAB "space", "0");
	put_file(FAILSLAB "verbose", "1");
	put_file(FAILSLAB "times", "1");
	put_file(FAILSLAB "probability", "100");
	*got = 1;
	if (!(pid = spawn())) {
		int self = open("/proc/self/make-it-fail", O_WRONLY);

		if (self < 0 || write(self, "1", 1) != 1)
			_exit(1);
		fd = open(PROC_FILE, O_RDONLY);
		*got = fd < 0 ? -errno : 0;
		_exit(0);
	}
	if (!reap(pid)) {
		errno = 0;
		die("the child of the failed open failed or was killed");
	}
	left = get_number(FAILSLAB "times");
	put_file(FAILSLAB "probability", "0");
	put_file(FAILSLAB "task-filter", "N");
	put_file(FAILSLAB "require-start", "0");
	snprintf(text, sizeof(text), "%lu", (unsigned long)-1);
	put_file(FAILSLAB "require-end", text);

	if (left != 0)
		ksft_print_msg("no allocation of the module's was failed\n");
	else if (*got != -ENOMEM)
		ksft_print_msg("the open gave %s\n", *got ? result_text(*got) : "a file");
	ksft_test_result(left == 0 && *got == -ENOMEM, "%s\n", name);

	free_and_reading();
	munmap(got, sizeof(*got));
	log_check("failed open: the log holds the fault's report, nothing else", left == 0);
}

/* The module is free and reads on after an open that failed. */
static void free_and_reading(void)
{
	const char *name = "after the failed open the module is free and reads on";
	long held = get_number("/sys/module/brezlo/refcnt"), n;
	char buf[64];
	int fd;

	*reg = 0x3c;
	fd = open_proc(O_RDONLY);
	n = read_all(fd, buf, sizeof(buf), sizeof(buf));
	close(fd);
	if (held != 0) {
		ksft_print_msg("the module is held %ld times\n", held);
		ksft_test_result_fail("%s\n", name);
	} else {
		check_line(name, n, buf, 0x3c);
	}
}

/* On 2.6.18's board, which has no fault injection: single_open fails for
 * /proc/brezlo on request, as it would for want of memory. */
void failed_open_on_request(const void *arg)
{
	const char *name = arg;
	int fd, err;

	put_file(FAIL_SINGLE_OPEN, "brezlo");
	fd = open(PROC_FILE, O_RDONLY);
	err = fd < 0 ? errno : 0;
	put_file(FAIL_SINGLE_OPEN, "\n");
	if (fd >= 0) {
		close(fd);
		ksft_print_msg("the open gave a file\n");
	} else if (err != ENOMEM) {
		ksft_print_msg("the open gave %s\n", result_text(-err));
	}
	ksft_test_result(fd < 0 && err == ENOMEM, "%s\n", name);
	free_and_reading();
	log_check("failed open: nothing in the kernel log", 0);
}
