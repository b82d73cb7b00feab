/* brezlo-test's reads of the status line: see cases.h. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

static void status_line(const void *arg)
{
	unsigned char value = *(const unsigned char *)arg;
	char name[64], buf[64];
	long n;
	int fd;

	snprintf(name, sizeof(name), "status line for %02x", value);
	*reg = value;
	fd = open_proc(O_RDONLY);
	n = read_all(fd, buf, sizeof(buf), sizeof(buf));
	close(fd);
	check_line(name, n, buf, value);
}

/* The status line of a few values, each in one read. */
void status_lines(void)
{
	static const unsigned char values[] = { 0x00, 0x0a, 0xff };
	char name[64];
	size_t i;

	for (i = 0; i < sizeof(values); i++) {
		snprintf(name, sizeof(name), "status line for %02x", values[i]);
		run_case(name, CASE_SECONDS, status_line, &values[i]);
	}
}

/* Three reads of 4 bytes: pieces of one sample, taken at the first read. */
void small_reads(const void *arg)
{
	const char *name = arg;
	char buf[16];
	ssize_t a, b, c, d;
	int fd;

	*reg = 0x3c;
	fd = open_proc(O_RDONLY);
	a = read(fd, buf, 4);
	*reg = 0x77;
	b = read(fd, buf + 4, 4);
	c = read(fd, buf + 8, 4);
	d = read(fd, buf + 12, 4);
	close(fd);
	if (a != 4 || b != 4 || c != 3 || d != 0) {
		ksft_print_msg("reads returned %zd %zd %zd %zd\n", a, b, c, d);
		ksft_test_result_fail("%s\n", name);
	} else {
		check_line(name, 11, buf, 0x3c);
	}
}

/* After the whole line, end of file even if the register changed (also by a
 * write through another open); a seek to 0 samples the register again. */
void resample_after_seek(const void *arg)
{
	const char *name = arg;
	char first[16], second[16], rest[16];
	long n1, n2, n3;
	off_t pos;
	int fd, other;

	*reg = 0x3c;
	set_mask(0);
	fd = open_proc(O_RDONLY);
	n1 = read_all(fd, first, sizeof(first), sizeof(first));
	other = open_proc(O_WRONLY);
	if (write(other, "0x77", 4) != 4)
		die("write through a second open");
	close(other);
	n2 = read(fd, rest, sizeof(rest));
	pos = lseek(fd, 0, SEEK_SET);
	n3 = read_all(fd, second, sizeof(second), sizeof(second));
	close(fd);
	set_mask(1);
	if (n1 != 11 || memcmp(first, "status: 3c\n", 11)) {
		check_line(name, n1, first, 0x3c);
	} else if (n2 != 0 || pos != 0) {
		ksft_print_msg("read after the line returned %ld, lseek %lld\n", n2,
			       (long long)pos);
		ksft_test_result_fail("%s\n", name);
	} else {
		check_line(name, n3, second, 0x77);
	}
}

/* An O_RDWR open takes a write before its first read; the read shows it. */
void write_before_read(const void *arg)
{
	const char *name = arg;
	char buf[16];
	long w, n;
	int fd;

	set_mask(0);
	*reg = PRESET;
	fd = open_proc(O_RDWR);
	w = write_result(fd, "0x21", 4);
	n = read_all(fd, buf, sizeof(buf), sizeof(buf));
	close(fd);
	set_mask(1);
	if (w != 4)
		check_write(name, w, 4, 0x21);
	else
		check_line(name, n, buf, 0x21);
}
