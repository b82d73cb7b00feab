/*
 * brezlo-test: the file operations of /proc/brezlo on a real kernel, through
 * real system calls.  Runs on the emulated board as root, with brezlo loaded.
 *
 *   brezlo-test CASES          the file operations; CASES is
 *                              tests/cases/control-writes.txt
 *   brezlo-test stress N SECS  N processes writing and reading at once for
 *                              SECS seconds while another changes mask
 *   brezlo-test inject         writes under injected user-copy faults, an
 *                              open whose allocation fails
 *
 * The fan control register is read and preset through /dev/mem at
 * 0xFE8D0006, as devmem does.  Each run ends with a check that the kernel
 * logged nothing since the log was last cleared, and clears it.  Reports as
 * the kernel's selftests do (harness.h), each case in a process of its own
 * within a bound of its own; exits 1 if any failed.  The cases are in files
 * by what they exercise (cases.h).
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cases.h"
#include "harness.h"

static void file_log_check(const void *name)
{
	log_check(name, 0);
}

static int stress_processes, stress_seconds;

static void stress_case(const void *arg)
{
	(void)arg;
	stress(stress_processes, stress_seconds);
}

static void inject_case(const void *arg)
{
	(void)arg;
	inject();
}

static void file_operations(const char *cases)
{
	static const struct {
		const char *name;
		void (*fn)(const void *name);
	} named[] = {
		{ "reads of 4 bytes give one sample in three pieces", small_reads },
		{ "end of file after the line; a seek to 0 samples again", resample_after_seek },
		{ "write before the first read of an O_RDWR open", write_before_read },
		{ "writes do not move the file position", position_untouched },
		{ "a write of \"9\" after one of \"12345678901234\" stores 9", leftover_text },
		{ "a write of 15 digits ends at its 15th, whatever the stack holds after it",
		  digits_end_at_limit },
		{ "nobody's opens", permissions },
		{ "file operations: nothing in the kernel log", file_log_check },
	};
	size_t i;

	control_writes(cases);
	unreadable_writes();
	status_lines();
	for (i = 0; i < sizeof(named) / sizeof(named[0]); i++)
		run_case(named[i].name, CASE_SECONDS, named[i].fn, named[i].name);
	if (!have_access_counts())
		ksft_test_result_skip("the register's accesses: counted only on the checking "
				      "kernels of the emulated board\n");
	else
		run_case("the register's accesses", CASE_SECONDS, register_accesses, NULL);
}

int main(int argc, char **argv)
{
	ksft_start();
	if (argc == 4 && !strcmp(argv[1], "stress")) {
		stress_processes = atoi(argv[2]);
		stress_seconds = atoi(argv[3]);
		if (stress_processes < 1 || stress_processes > STRESS_MAX || stress_seconds < 1) {
			fprintf(stderr, "stress wants 1 to %d processes and at least 1 s\n",
				STRESS_MAX);
			return 2;
		}
		map_register();
		run_case("stress", stress_seconds + 30, stress_case, NULL);
	} else if (argc == 2 && !strcmp(argv[1], "inject")) {
		map_register();
		if (!have_fail_usercopy())
			ksft_test_result_skip("injected user-copy faults: no fail_usercopy here: "
					      "the unreadable pages of the file operations stand "
					      "for it\n");
		else
			run_case("injected user-copy faults", 60, inject_case, NULL);
		if (have_failslab())
			run_case("an open whose allocation fails fails with ENOMEM", 30,
				 failed_open, "an open whose allocation fails fails with ENOMEM");
		else if (have_fail_single_open())
			run_case("an open whose single_open fails fails with ENOMEM", 30,
				 failed_open_on_request,
				 "an open whose single_open fails fails with ENOMEM");
		else
			ksft_test_result_skip("an open whose allocation fails: no failslab with a "
					      "stack filter here, nor a single_open that fails on "
					      "request\n");
	} else if (argc == 2) {
		map_register();
		file_operations(argv[1]);
	} else {
		fprintf(stderr, "usage: %s CASES | stress PROCESSES SECONDS | inject\n", argv[0]);
		return 2;
	}
	ksft_finished();
}
