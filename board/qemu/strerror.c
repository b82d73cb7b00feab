/*
 * strerror() of the board's busybox, linked in place of musl's: glibc's
 * texts, so that the board's commands print the same error messages as
 * Debian's busybox on a build machine (and the host console), e.g.
 * "Numerical result out of range" where musl says "Result not
 * representable".  The table, strerror-table.h, is made when busybox is
 * built (board/qemu/busybox), by strerror-table.c with the build machine's
 * glibc: one entry per error name of the kernel's headers.  musl's perror,
 * strerror_r and printf's %m all come here through strerror().
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

static const char *const messages[] = {
#include "strerror-table.h"
};

char *strerror(int errnum)
{
	static char unknown[32];

	if (errnum >= 0 && (size_t)errnum < sizeof(messages) / sizeof(messages[0]) &&
	    messages[errnum])
		return (char *)messages[errnum];
	snprintf(unknown, sizeof(unknown), "Unknown error %d", errnum);
	return unknown;
}
