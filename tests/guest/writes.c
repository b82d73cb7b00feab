/* brezlo-test's control writes: see cases.h. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "case_text.h"
#include "cases.h"
#include "harness.h"

/* ---- The control-write table ------------------------------------------- */

struct write_case {
	char name[300], mask[16], text[64];
	long len, want;
	int want_reg;
};

static void control_write(const void *arg)
{
	const struct write_case *c = arg;
	long got;
	int fd;

	set_mask_text(c->mask);
	*reg = PRESET;
	fd = open_proc(O_WRONLY);
	got = write_result(fd, c->text, (size_t)c->len);
	close(fd);
	check_write(c->name, got, c->want, c->want_reg);
}

/* Each line of the table, a case of its own:
 * mask|text|result|register, where the text may hold '|'. */
void control_writes(const char *cases)
{
	FILE *f = fopen(cases, "r");
	struct write_case c;
	char line[256], *raw, *res, *regcol;
	int count = 0;

	if (!f)
		die(cases);
	while (fgets(line, sizeof(line), f)) {
		line[strcspn(line, "\n")] = '\0';
		if (line[0] == '#' || line[0] == '\0')
			continue;
		snprintf(c.name, sizeof(c.name), "control write %s", line);
		raw = strchr(line, '|');
		regcol = strrchr(line, '|');
		if (raw)
			*regcol++ = '\0';
		res = raw ? strrchr(line, '|') : NULL;
		if (!res || res <= raw) {
			ksft_print_msg("malformed case\n");
			ksft_test_result_fail("%s\n", c.name);
			continue;
		}
		*raw++ = '\0';
		*res++ = '\0';
		snprintf(c.mask, sizeof(c.mask), "%.15s", line);
		c.len = case_text_decode(raw, c.text, sizeof(c.text));
		if (c.len < 0) {
			ksft_print_msg("malformed text\n");
			ksft_test_result_fail("%s\n", c.name);
			continue;
		}
		c.want = !strcmp(res, "EINVAL")	  ? -EINVAL
			 : !strcmp(res, "EFAULT") ? -EFAULT
						  : strtol(res, NULL, 10);
		c.want_reg = !strcmp(regcol, "--") ? -1 : (int)strtol(regcol, NULL, 16);
		run_case(c.name, CASE_SECONDS, control_write, &c);
		count++;
	}
	fclose(f);
	if (count == 0) {
		ksft_print_msg("no cases in %s\n", cases);
		ksft_test_result_fail("control write table\n");
	}
	set_mask(1);
}

/* ---- Unreadable buffers ------------------------------------------------- */

struct unreadable_case {
	const char *name;
	size_t len, tail; /* len bytes that end tail bytes into an unreadable page */
	long want;	  /* a count stores 01 (the text is all '1') */
};

static void unreadable(const void *arg)
{
	const struct unreadable_case *c = arg;
	long page = sysconf(_SC_PAGESIZE);
	char *map =
		mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *buf = map + page + c->tail - c->len;
	long got;
	int fd;

	if (map == MAP_FAILED)
		die("mmap");
	memset(map, '1', 2 * page);
	if (mprotect(map + page, page, PROT_NONE))
		die("mprotect");
	set_mask(1);
	*reg = PRESET;
	fd = open_proc(O_WRONLY);
	got = write_result(fd, buf, c->len);
	close(fd);
	munmap(map, 2 * page);
	check_write(c->name, got, c->want, c->want < 0 ? -1 : 0x01);
}

void unreadable_writes(void)
{
	static const struct unreadable_case cases[] = {
		{ "write from an unreadable page: EFAULT", 2, 2, -EFAULT },
		{ "write whose last byte is unreadable: EFAULT", 3, 1, -EFAULT },
		{ "write that ends where the unreadable page starts", 3, 0, 3 },
	};
	size_t i;

	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		run_case(cases[i].name, CASE_SECONDS, unreadable, &cases[i]);
}

/* A write's number is only the text that it wrote: a longer text written just
 * before, whose bytes the kernel stack may still hold where the next write's
 * text goes, does not run on after it.  The two texts go in two write(2)
 * calls and in one writev(2), which passes them to the file's write one after
 * the other from the same frame, with nothing in between that could use that
 * part of the stack; each is tried a few times. */
void leftover_text(const void *arg)
{
	const char *name = arg;
	char first[] = "12345678901234", second[] = "9";
	struct iovec iov[2] = { { first, 14 }, { second, 1 } };
	const char *how = "";
	int i, fd, ok = 1;

	set_mask(0);
	fd = open_proc(O_WRONLY);
	for (i = 0; i < 6 && ok; i++) {
		*reg = PRESET;
		if (i % 2) {
			how = "one writev";
			ok = writev(fd, iov, 2) == 15;
		} else {
			how = "two writes";
			ok = write_result(fd, first, 14) == 14 && write_result(fd, second, 1) == 1;
		}
		if (ok && *reg != 0x09)
			break;
	}
	close(fd);
	set_mask(1);
	if (!ok)
		ksft_print_msg("%s: a write failed or was short\n", how);
	else if (i < 6)
		ksft_print_msg("%s: register %02x\n", how, *reg);
	ksft_test_result(ok && i == 6, "%s\n", name);
}

/* A write of the limit's 15 bytes is read as those bytes alone, whatever the
 * kernel stack holds after them: a buffer one byte short would leave its
 * text unterminated, and the number would run on into the next byte there.
 * The stack is filled with the digit 7 first, in the writer's own kernel
 * stack: adjtimex(2) copies its structure of 128 bytes onto the
 * stack just below the system call's entry, where the frames of the write
 * that follows lie (on 2.6.18's board, the byte after the write's buffer
 * among them), and, the caller being nobody, refuses it (EPERM) before it
 * reads any of it.  With mask 0, "000000000000001" is octal 1; with a 7
 * after it, 017. */
void digits_end_at_limit(const void *arg)
{
	const char *name = arg;
	char sevens[256]; /* more than the kernel's structure */
	static const char text[] = "000000000000001";
	long got = 15;
	pid_t pid;
	int i, fd;

	memset(sevens, '7', sizeof(sevens));
	set_mask(0);
	*reg = PRESET;
	fd = open_proc(O_WRONLY);
	if (!(pid = spawn())) {
		if (setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
			die("setresuid nobody");
		for (i = 0; i < 8; i++) {
			/* The call itself: the C library's would check the
			 * structure's times. */
			if (syscall(SYS_adjtimex, sevens) != -1 || errno != EPERM)
				die("adjtimex as nobody");
			got = write_result(fd, text, 15);
			if (got != 15 || *reg != 0x01)
				break;
		}
		if (got != 15)
			ksft_print_msg("write returned %s\n", result_text(got));
		_exit(got == 15 ? 0 : 1);
	}
	if (!reap(pid))
		got = -1;
	close(fd);
	set_mask(1);
	check_write(name, got, 15, 0x01);
}

/* Writes leave the file position where it is, at 0 and inside the line. */
void position_untouched(const void *arg)
{
	const char *name = arg;
	char buf[16];
	off_t p0, p1, p2, p3;
	ssize_t r;
	int fd;

	set_mask(1);
	*reg = PRESET;
	fd = open_proc(O_RDWR);
	p0 = lseek(fd, 0, SEEK_CUR);
	if (write(fd, "1", 1) != 1)
		die("write");
	p1 = lseek(fd, 0, SEEK_CUR);
	r = read(fd, buf, 4);
	p2 = lseek(fd, 0, SEEK_CUR);
	if (write(fd, "0", 1) != 1)
		die("write");
	p3 = lseek(fd, 0, SEEK_CUR);
	close(fd);
	if (p0 != 0 || p1 != 0 || r != 4 || p2 != 4 || p3 != 4) {
		ksft_print_msg("positions %lld %lld, read %zd, positions %lld %lld\n",
			       (long long)p0, (long long)p1, r, (long long)p2, (long long)p3);
		ksft_test_result_fail("%s\n", name);
	} else {
		check_write(name, 1, 1, 0x00);
	}
}
