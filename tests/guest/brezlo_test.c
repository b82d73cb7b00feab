/*
 * brezlo-test: the file operations of /proc/brezlo on a real kernel, through
 * real system calls.  Runs on the emulated board as root, with brezlo loaded.
 *
 *   brezlo-test CASES          the file operations; CASES is
 *                              tests/cases/control-writes.txt
 *   brezlo-test stress N SECS  N processes writing and reading at once for
 *                              SECS seconds while another changes mask
 *   brezlo-test inject         writes under injected user-copy faults
 *
 * The fan control register is read and preset through /dev/mem at
 * 0xFE8D0006, as devmem does.  Each run ends with a check that the kernel
 * logged nothing since the log was last cleared, and clears it.  Reports as
 * the kernel's selftests do (TAP: "ok N name", "not ok N name" after the
 * reason on a "# " line), each case in a process of its own within a bound
 * of its own; exits 1 if any failed.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "case_text.h"

#define PROC_FILE     "/proc/brezlo"
#define MASK_FILE     "/sys/module/brezlo/parameters/mask"
#define FAN_CTRL_PHYS 0xFE8D0006UL
#define PRESET	      0x5a

static volatile unsigned char *reg;

/* ---- Reporting, in the form of the kernel's selftests ------------------- */

/* The count of the stream, in memory that the cases' processes share.  Under
 * run.sh, KSFT_STATE names the file that holds the count of the guest
 * suite's stream ("tests passed failed skipped"): this program goes on with
 * it and writes it back after each result; alone, it prints a stream of its
 * own. */
static struct ksft_count {
	int tests, passed, failed, skipped;
} * ksft;
static const char *ksft_state;
static int in_case; /* this process runs one case, under run_case() */

static void ksft_save(void)
{
	FILE *f;

	if (!ksft_state || !(f = fopen(ksft_state, "w")))
		return;
	fprintf(f, "%d %d %d %d\n", ksft->tests, ksft->passed, ksft->failed, ksft->skipped);
	fclose(f);
}

static void ksft_start(void)
{
	FILE *f;

	ksft = mmap(NULL, sizeof(*ksft), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (ksft == MAP_FAILED) {
		printf("Bail out! mmap: %s\n", strerror(errno));
		exit(1);
	}
	ksft_state = getenv("KSFT_STATE");
	if (ksft_state && (f = fopen(ksft_state, "r"))) {
		if (fscanf(f, "%d %d %d %d", &ksft->tests, &ksft->passed, &ksft->failed,
			   &ksft->skipped) != 4)
			memset(ksft, 0, sizeof(*ksft));
		fclose(f);
	} else {
		ksft_state = NULL;
		printf("TAP version 13\n");
	}
}

static void ksft_finish(void)
{
	if (ksft_state)
		return;
	printf("1..%d\n", ksft->tests);
	printf("# Totals: pass:%d fail:%d xfail:0 xpass:0 skip:%d error:0\n", ksft->passed,
	       ksft->failed, ksft->skipped);
}

static void ksft_result(const char *name, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/* Reports a test: fmt null for a pass, else what went wrong, on a
 * diagnostic line before it. */
static void ksft_result(const char *name, const char *fmt, ...)
{
	va_list ap;

	ksft->tests++;
	if (!fmt) {
		ksft->passed++;
		printf("ok %d %s\n", ksft->tests, name);
	} else {
		ksft->failed++;
		printf("# ");
		va_start(ap, fmt);
		vprintf(fmt, ap);
		va_end(ap);
		printf("\nnot ok %d %s\n", ksft->tests, name);
	}
	ksft_save();
}

static void ksft_skip(const char *name, const char *reason)
{
	ksft->tests++;
	ksft->skipped++;
	printf("ok %d %s # SKIP %s\n", ksft->tests, name, reason);
	ksft_save();
}

/* A failure of the test's own means (a system call that must not fail): the
 * case that met it fails, or, outside a case, the program stops. */
static void die(const char *what)
{
	printf("# setup: %s: %s\n", what, strerror(errno));
	if (in_case)
		_exit(3);
	ksft_result("setup", "%s", what);
	ksft_finish();
	exit(1);
}

/* Each case runs in a process of its own with a bound of its own: a case
 * that hangs (a write that consumes less than it was given, say, which a
 * caller that retries takes for ever) or dies fails with its name, and the
 * next case runs. */
#define CASE_SECONDS 5

static void run_case(const char *name, int seconds, void (*fn)(const void *), const void *arg)
{
	pid_t pid;
	int status, waited;

	fflush(stdout);
	pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		in_case = 1;
		fn(arg);
		fflush(stdout);
		_exit(0);
	}
	for (waited = 0; waited < seconds * 20; waited++) {
		if (waitpid(pid, &status, WNOHANG) == pid)
			break;
		poll(NULL, 0, 50);
	}
	if (waited == seconds * 20) {
		kill(pid, SIGKILL);
		/* A process stuck in the kernel may not go at once. */
		for (waited = 0; waited < 20 && waitpid(pid, &status, WNOHANG) != pid; waited++)
			poll(NULL, 0, 50);
		ksft_result(name, "no end within %d s: killed", seconds);
	} else if (WIFSIGNALED(status)) {
		ksft_result(name, "killed by signal %d", WTERMSIG(status));
	} else if (WEXITSTATUS(status)) {
		ksft_result(name, "stopped with status %d", WEXITSTATUS(status));
	}
}

static void map_register(void)
{
	long page = sysconf(_SC_PAGESIZE);
	int fd = open("/dev/mem", O_RDWR | O_SYNC);
	unsigned char *base;

	if (fd < 0)
		die("/dev/mem");
	base = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
		    FAN_CTRL_PHYS & ~(unsigned long)(page - 1));
	if (base == MAP_FAILED)
		die("mmap /dev/mem");
	reg = base + (FAN_CTRL_PHYS & (page - 1));
	close(fd);
}

/* Writes text and a newline to the parameter file, as echo does. */
static void set_mask_text(const char *text)
{
	char line[32];
	int fd = open(MASK_FILE, O_WRONLY);
	int n = snprintf(line, sizeof(line), "%s\n", text);

	if (fd < 0 || write(fd, line, n) != n)
		die(MASK_FILE);
	close(fd);
}

static void set_mask(int mask)
{
	char text[16];

	snprintf(text, sizeof(text), "%d", mask);
	set_mask_text(text);
}

static int open_proc(int flags)
{
	int fd = open(PROC_FILE, flags);

	if (fd < 0)
		die(PROC_FILE);
	return fd;
}

/* What one write(2) gave: the count, or minus errno. */
static long write_result(int fd, const void *buf, size_t len)
{
	ssize_t n = write(fd, buf, len);

	return n < 0 ? -errno : n;
}

static const char *result_text(long r)
{
	static char text[32];

	if (r == -EINVAL)
		return "EINVAL";
	if (r == -EFAULT)
		return "EFAULT";
	if (r < 0)
		snprintf(text, sizeof(text), "errno %ld", -r);
	else
		snprintf(text, sizeof(text), "%ld", r);
	return text;
}

/* Reports a write: what it returned, then the register after it (-1: the
 * preset byte, left alone). */
static void check_write(const char *name, long got, long want, int want_reg)
{
	unsigned char now = *reg;

	if (want_reg < 0)
		want_reg = PRESET;
	if (got != want) {
		char wanted[32];

		snprintf(wanted, sizeof(wanted), "%s", result_text(want));
		ksft_result(name, "write returned %s, wanted %s", result_text(got), wanted);
	} else if (now != want_reg) {
		ksft_result(name, "register %02x, wanted %02x", now, want_reg);
	} else {
		ksft_result(name, NULL);
	}
}

/* Reports what a read to end of file gave (n bytes in buf, -1 for a failed
 * read) against the status line of value. */
static void check_line(const char *name, long n, const char *buf, unsigned char value)
{
	char want[16];

	snprintf(want, sizeof(want), "status: %02x\n", value);
	if (n != 11 || memcmp(buf, want, 11))
		ksft_result(name, "read %ld bytes [%.*s], wanted [status: %02x\\n]", n,
			    n > 0 ? (int)n : 0, buf, value);
	else
		ksft_result(name, NULL);
}

/* ---- The control-write table -------------------------------------------- */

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
static void control_writes(const char *cases)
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
			ksft_result(c.name, "malformed case");
			continue;
		}
		*raw++ = '\0';
		*res++ = '\0';
		snprintf(c.mask, sizeof(c.mask), "%.15s", line);
		c.len = case_text_decode(raw, c.text, sizeof(c.text));
		if (c.len < 0) {
			ksft_result(c.name, "malformed text");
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
	if (count == 0)
		ksft_result("control write table", "no cases in %s", cases);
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

/* ---- Reads -------------------------------------------------------------- */

/* Reads up to size bytes at a time into buf until end of file; returns the
 * total, or -1 if a read failed or a piece was longer than size. */
static long read_all(int fd, char *buf, size_t cap, size_t size)
{
	long total = 0;
	ssize_t n;

	while ((n = read(fd, buf + total, size < cap - total ? size : cap - total)) > 0) {
		if ((size_t)n > size)
			return -1;
		total += n;
		if ((size_t)total == cap)
			break;
	}
	return n < 0 ? -1 : total;
}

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

/* Three reads of 4 bytes: pieces of one sample, taken at the first read. */
static void small_reads(const void *arg)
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
	if (a != 4 || b != 4 || c != 3 || d != 0)
		ksft_result(name, "reads returned %zd %zd %zd %zd", a, b, c, d);
	else
		check_line(name, 11, buf, 0x3c);
}

/* After the whole line, end of file even if the register changed (also by a
 * write through another open); a seek to 0 samples the register again. */
static void resample_after_seek(const void *arg)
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
	if (n1 != 11 || memcmp(first, "status: 3c\n", 11))
		check_line(name, n1, first, 0x3c);
	else if (n2 != 0)
		ksft_result(name, "read after the line returned %ld", n2);
	else if (pos != 0)
		ksft_result(name, "lseek returned %lld", (long long)pos);
	else
		check_line(name, n3, second, 0x77);
}

/* An O_RDWR open takes a write before its first read; the read shows it. */
static void write_before_read(const void *arg)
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

/* A write's number is only the text that it wrote: a longer text written just
 * before, whose bytes the kernel stack may still hold where the next write's
 * text goes, does not run on after it.  The two texts go in two write(2)
 * calls and in one writev(2), which passes them to the file's write one after
 * the other from the same frame, with nothing in between that could use that
 * part of the stack; each is tried a few times. */
static void no_leftover_text(const void *arg)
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
		ksft_result(name, "%s: a write failed or was short", how);
	else if (i < 6)
		ksft_result(name, "%s: register %02x", how, *reg);
	else
		ksft_result(name, NULL);
}

/* Writes leave the file position where it is, at 0 and inside the line. */
static void position_untouched(const void *arg)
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
	if (p0 != 0 || p1 != 0 || r != 4 || p2 != 4 || p3 != 4)
		ksft_result(name, "positions %lld %lld, read %zd, positions %lld %lld",
			    (long long)p0, (long long)p1, r, (long long)p2, (long long)p3);
	else
		check_write(name, 1, 1, 0x00);
}

/* ---- Permissions -------------------------------------------------------- */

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

static void permissions(const void *arg)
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

	(void)arg;
	*reg = PRESET;
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(name, sizeof(name), "nobody opens %s %s: %s", cases[i].path,
			 flag_names[cases[i].flags],
			 cases[i].want ? strerror(cases[i].want) : "ok");
		got = open_as_nobody(cases[i].path, cases[i].flags);
		if (got != cases[i].want)
			ksft_result(name, "got %s", got ? strerror(got) : "success");
		else if (*reg != PRESET)
			ksft_result(name, "register %02x", *reg);
		else
			ksft_result(name, NULL);
	}
}

/* ---- The kernel log ---------------------------------------------------- */

/* The kernel log since it was last cleared, which this clears; a string that
 * the caller frees. */
static char *take_log(void)
{
	int size = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, NULL, 0);
	char *text;
	int n;

	if (size < 0 || !(text = malloc((size_t)size + 1)))
		die("klogctl size");
	n = klogctl(4 /* SYSLOG_ACTION_READ_CLEAR */, text, size);
	if (n < 0)
		die("klogctl read");
	text[n] = '\0';
	return text;
}

/* The log must hold nothing but `injected' pairs of lines of fail_usercopy's
 * injected faults: any warning, BUG, oops, lock, slab, list, preemption or
 * sleeping-in-atomic report fails it. */
static void log_check(const char *name, int injected)
{
	char *text = take_log(), *line, *next;
	int forced = 0, other = 0;

	for (line = text; *line; line = next) {
		next = line + strcspn(line, "\n");
		if (*next)
			*next++ = '\0';
		if (strstr(line, "FAULT_INJECTION: forcing a failure."))
			forced++;
		else if (!strstr(line, "name fail_usercopy, ") && other++ < 3)
			printf("# log: %s\n", line);
	}
	if (other)
		ksft_result(name, "%d other lines in the kernel log", other);
	else if (forced != injected)
		ksft_result(name, "%d injected faults logged, wanted %d", forced, injected);
	else
		ksft_result(name, NULL);
	free(text);
}

/* ---- Many processes at once --------------------------------------------- */

#define STRESS_MAX  32
#define STRESS_RAW  0xa0 /* worker i stores 0xa0 + i while mask is 0 */
#define STRESS_LAST 0xc0 /* and 0xc0 + i as its last write, with mask 0 */

struct stress_worker {
	long writes, lines, raw_lines, bad_writes, bad_lines;
	char bad_line[24];
	long bad_line_len, bad_write;
};

struct stress_shared {
	volatile int stop;
	long flips, bad_flips;
	struct stress_worker w[STRESS_MAX];
};

static struct stress_shared *shared;

/* A status line as it must be while worker processes 0..n-1 write: 11 bytes,
 * "status: XX\n" with two lowercase hex digits, XX 00 or 01 (mask 1) or a
 * worker's raw byte (mask 0). */
static int stress_line_ok(const char *buf, long len, int n, int *raw)
{
	unsigned int v;

	if (len != 11 || memcmp(buf, "status: ", 8) || buf[10] != '\n')
		return 0;
	if (!isxdigit((unsigned char)buf[8]) || !isxdigit((unsigned char)buf[9]) ||
	    isupper((unsigned char)buf[8]) || isupper((unsigned char)buf[9]))
		return 0;
	v = (unsigned int)strtoul(buf + 8, NULL, 16);
	*raw = v >= STRESS_RAW && v < STRESS_RAW + (unsigned int)n;
	return v <= 1 || *raw;
}

static void stress_note_line(struct stress_worker *w, const char *buf, long len, int n)
{
	int raw = 0;

	if (stress_line_ok(buf, len, n, &raw)) {
		w->lines++;
		w->raw_lines += raw;
		return;
	}
	if (!w->bad_lines++) {
		w->bad_line_len = len;
		memcpy(w->bad_line, buf, len > 0 && len < 24 ? (size_t)len : 0);
	}
}

static void stress_write(struct stress_worker *w, int fd, const char *text)
{
	long got = write_result(fd, text, strlen(text));

	w->writes++;
	if (got != (long)strlen(text) && !w->bad_writes++)
		w->bad_write = got;
}

/* Worker i: until told to stop, writes a number (in decimal, hex or octal;
 * 0 every fifth time; else one whose low byte is 0xa0 + i) and reads the
 * status line back, alternately through one O_RDWR open and through an
 * O_WRONLY and an O_RDONLY open, the latter in pieces of 1 to 11 bytes and
 * again after a seek to 0.  Then says so on `parked', waits for `go' to close
 * and writes its last number, 0xc0 + i. */
static void stress_worker(int i, int n, int parked, int go)
{
	static const char *const formats[] = { "%ld\n", "0x%lx", "0%lo\n", "%ld" };
	struct stress_worker *w = &shared->w[i];
	char text[16], buf[64];
	long k = 0, len;
	int fd;

	do {
		k++;
		snprintf(text, sizeof(text), formats[k % 4], k % 5 ? k << 8 | (STRESS_RAW + i) : 0);
		if (k % 2) {
			fd = open_proc(O_RDWR);
			stress_write(w, fd, text);
			stress_note_line(w, buf, read_all(fd, buf, sizeof(buf), sizeof(buf)), n);
		} else {
			fd = open_proc(O_WRONLY);
			stress_write(w, fd, text);
			close(fd);
			fd = open_proc(O_RDONLY);
			len = read_all(fd, buf, sizeof(buf), 1 + k % 11);
			stress_note_line(w, buf, len, n);
			if (lseek(fd, 0, SEEK_SET) != 0)
				die("lseek");
			stress_note_line(w, buf, read_all(fd, buf, sizeof(buf), sizeof(buf)), n);
		}
		close(fd);
	} while (!shared->stop);

	if (write(parked, "", 1) != 1 || read(go, buf, 1) != 0)
		die("wait for the last write");
	snprintf(text, sizeof(text), "0x%x\n", STRESS_LAST + i);
	fd = open_proc(O_WRONLY);
	stress_write(w, fd, text);
	close(fd);
	_exit(0);
}

/* Changes mask between 0 and 1 through the parameter file until told to stop,
 * reading it back each time (nobody else changes it meanwhile). */
static void stress_flipper(void)
{
	char buf[8];
	int fd;
	long n;

	do {
		set_mask((int)(shared->flips % 2));
		fd = open(MASK_FILE, O_RDONLY);
		n = fd < 0 ? -1 : read(fd, buf, sizeof(buf));
		if (n != 2 || buf[0] != '0' + shared->flips % 2 || buf[1] != '\n')
			shared->bad_flips++;
		close(fd);
		shared->flips++;
	} while (shared->flips < 2 || !shared->stop);
	_exit(0);
}

static pid_t spawn(void)
{
	pid_t pid = fork();

	if (pid < 0)
		die("fork");
	return pid;
}

static int reap(pid_t pid)
{
	int status;

	if (waitpid(pid, &status, 0) != pid)
		die("waitpid");
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void stress(int n, int seconds)
{
	pid_t flipper, workers[STRESS_MAX];
	long writes = 0, lines = 0, raw = 0, bad_writes = 0, bad_lines = 0;
	char name[128];
	int parked[2], go[2], i, exited = 1, last_ok;
	char byte;
	unsigned char last;

	shared = mmap(NULL, sizeof(*shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1,
		      0);
	if (shared == MAP_FAILED || pipe(parked) || pipe(go))
		die("stress setup");
	*reg = 0x00;
	set_mask(1);
	if (!(flipper = spawn()))
		stress_flipper();
	for (i = 0; i < n; i++) {
		if (!(workers[i] = spawn())) {
			close(go[1]);
			stress_worker(i, n, parked[1], go[0]);
		}
	}
	close(go[0]);
	if (poll(NULL, 0, seconds * 1000) < 0)
		die("poll");
	shared->stop = 1;
	exited &= reap(flipper);
	/* Once every worker is out of its loop, the last writes, all under
	 * mask 0: the register must end holding one worker's last number. */
	for (i = 0; i < n; i++)
		if (read(parked[0], &byte, 1) != 1)
			die("wait for the workers");
	set_mask(0);
	close(go[1]);
	for (i = 0; i < n; i++)
		exited &= reap(workers[i]);
	last = *reg;
	set_mask(1);

	for (i = 0; i < n; i++) {
		struct stress_worker *w = &shared->w[i];

		writes += w->writes;
		lines += w->lines;
		raw += w->raw_lines;
		bad_writes += w->bad_writes;
		bad_lines += w->bad_lines;
		if (w->bad_writes)
			printf("# worker %d: a write returned %s\n", i, result_text(w->bad_write));
		if (w->bad_lines)
			printf("# worker %d: read %ld bytes: %.*s\n", i, w->bad_line_len,
			       w->bad_line_len > 0 && w->bad_line_len < 24 ? (int)w->bad_line_len
									   : 0,
			       w->bad_line);
	}
	printf("# stress: %d processes for %d s: %ld writes, %ld status lines read (%ld of them a "
	       "raw byte, %ld 00 or 01), %ld changes of mask\n",
	       n, seconds, writes, lines + bad_lines, raw, lines - raw, shared->flips);

	snprintf(name, sizeof(name),
		 "stress: %d processes and mask changes, every process ran to its end", n);
	ksft_result(name, exited ? NULL : "a process failed or was killed");
	ksft_result("stress: every write returned its count", bad_writes ? "%ld did not" : NULL,
		    bad_writes);
	ksft_result("stress: every status line read was 11 bytes, well formed, a value written",
		    bad_lines ? "%ld were not" : NULL, bad_lines);
	ksft_result("stress: every read of mask gave the value just set",
		    shared->bad_flips ? "%ld did not" : NULL, shared->bad_flips);
	last_ok = last >= STRESS_LAST && last < STRESS_LAST + n;
	ksft_result("stress: the register holds what one of the last writes stored",
		    last_ok ? NULL : "register %02x", last);
	log_check("stress: nothing in the kernel log (no warning, BUG, oops, bad context)", 0);
	munmap(shared, sizeof(*shared));
}

/* ---- Injected user-copy faults ------------------------------------------ */

#define FAIL_USERCOPY "/sys/kernel/debug/fail_usercopy/"

static void put_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	long n = (long)strlen(text);

	if (fd < 0 || write(fd, text, n) != n)
		die(path);
	close(fd);
}

static long get_number(const char *path)
{
	char buf[32];
	int fd = open(path, O_RDONLY);
	long n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);

	if (n <= 0)
		die(path);
	close(fd);
	buf[n] = '\0';
	return strtol(buf, NULL, 10);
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

static void inject(void)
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
		if (left != !cases[i].fault)
			ksft_result(name, "%s",
				    cases[i].fault ? "no fault was injected" : "a copy was tried");
		else
			check_write(name, got, cases[i].want, -1);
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

/* ---- The cases, each run by run_case() ---------------------------------- */

static void file_log_check(const void *arg)
{
	log_check(arg, 0);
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
	static const struct unreadable_case unreadable_cases[] = {
		{ "write from an unreadable page: EFAULT", 2, 2, -EFAULT },
		{ "write whose last byte is unreadable: EFAULT", 3, 1, -EFAULT },
		{ "write that ends where the unreadable page starts", 3, 0, 3 },
	};
	static const unsigned char values[] = { 0x00, 0x0a, 0xff };
	static const struct {
		const char *name;
		void (*fn)(const void *);
	} named[] = {
		{ "reads of 4 bytes give one sample in three pieces", small_reads },
		{ "end of file after the line; a seek to 0 samples again", resample_after_seek },
		{ "write before the first read of an O_RDWR open", write_before_read },
		{ "writes do not move the file position", position_untouched },
		{ "a write of \"9\" after one of \"12345678901234\" stores 9", no_leftover_text },
		{ "nobody's opens", permissions },
		{ "file operations: nothing in the kernel log", file_log_check },
	};
	char name[64];
	size_t i;

	control_writes(cases);
	for (i = 0; i < sizeof(unreadable_cases) / sizeof(unreadable_cases[0]); i++)
		run_case(unreadable_cases[i].name, CASE_SECONDS, unreadable, &unreadable_cases[i]);
	for (i = 0; i < sizeof(values); i++) {
		snprintf(name, sizeof(name), "status line for %02x", values[i]);
		run_case(name, CASE_SECONDS, status_line, &values[i]);
	}
	for (i = 0; i < sizeof(named) / sizeof(named[0]); i++)
		run_case(named[i].name, CASE_SECONDS, named[i].fn, named[i].name);
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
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
		if (access(FAIL_USERCOPY, F_OK))
			ksft_skip("injected user-copy faults",
				  "no fail_usercopy here: the unreadable pages of the file "
				  "operations stand for it");
		else
			run_case("injected user-copy faults", 60, inject_case, NULL);
	} else if (argc == 2) {
		map_register();
		file_operations(argv[1]);
	} else {
		fprintf(stderr, "usage: %s CASES | stress PROCESSES SECONDS | inject\n", argv[0]);
		return 2;
	}
	ksft_finish();
	return ksft->failed ? 1 : 0;
}
