/* brezlo-test's opens by the user nobody: see cases.h. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

/* Opens path as the user nobody in a child; the open's errno, 0 if it
 * succeeded. */
static int open_as_nobody(const char *path, int flags)
{
	pid_t pid = fork();
	int status;

	if (pid < 0)
		die("fork");
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(100);
		_exit(open(path, flags) < 0 ? errno : 0);
	}
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		die("waitpid");
	return WEXITSTATUS(status);
}

void permissions(const void *arg)
{
	static const struct {
		const char *path;
		int flags;
		int want;
	} cases[] = {
		{ PROC_FILE, O_WRONLY, EACCES }, { PROC_FILE, O_RDWR, EACCES },
		{ PROC_FILE, O_RDONLY, 0 },	 { MASK_FILE, O_WRONLY, EACCES },
		{ MASK_FILE, O_RDWR, EACCES },	 { MASK_FILE, O_RDONLY, 0 },
	};
	static const char *const flag_names[] = { "O_RDONLY", "O_WRONLY", "O_RDWR" };
	char name[128];
	size_t i;
	int got;

	(void)arg; /* each open is a test of its own */
	*reg = PRESET;
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(name, sizeof(name), "nobody opens %s %s: %s", cases[i].path,
			 flag_names[cases[i].flags],
			 cases[i].want ? strerror(cases[i].want) : "ok");
		got = open_as_nobody(cases[i].path, cases[i].flags);
		if (got != cases[i].want)
			ksft_print_msg("got %s\n", got ? strerror(got) : "success");
		else if (*reg != PRESET)
			ksft_print_msg("register %02x\n", *reg);
		ksft_test_result(got == cases[i].want && *reg == PRESET, "%s\n", name);
	}
}
