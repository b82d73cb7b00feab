/*
 * Prints the table of board/qemu/strerror.c: glibc's text for no error and
 * for each error name in errno-names.h (lines "E(EPERM)", made by
 * board/qemu/busybox from the board's kernel headers), as designated
 * initializers by name, so that the board's numbers are the board's own.
 * Built and run on the build machine, against its glibc.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

static void entry(const char *name, int value)
{
	printf("\t[%s] = \"%s\",\n", name, strerror(value));
}

int main(void)
{
	entry("0", 0);
#define E(name) entry(#name, name);
#include "errno-names.h"
	return 0;
}
