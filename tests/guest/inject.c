/* brezlo-test's injected user-copy faults: see cases.h. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

#define FAIL_USERCOPY "/sys/kernel/debug/fail_usercopy/"

int have_fail_usercopy(void)
{
	return !access(FAIL_USERCOPY, F_OK);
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
