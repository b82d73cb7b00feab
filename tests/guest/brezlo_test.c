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
 * logged nothing since the log was last cleared, and clears it.  Prints one
 * line per test, "PASS name" or "FAIL name: what happened"; exits 1 if any
 * failed.
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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

#define PROC_FILE     "/proc/brezlo"
#define MASK_FILE     "/sys/module/brezlo/parameters/mask"
#define FAN_CTRL_PHYS 0xFE8D0006UL
#define PRESET	      0x5a

static volatile unsigned char *reg;
static int failures;

static void result(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Reports a test: fmt null for a pass, else what went wrong. */
static void result(const char *name, const char *fmt, ...)
{
	va_list ap;

	if (!fmt) {
		printf("PASS %s\n", name);
		return;
	}
	failures++;
	printf("FAIL %s: ", name);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
}

static void die(const char *what)
{
	printf("FAIL setup: %s: %s\n", what, strerror(errno));
	exit(1);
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

static void set_mask(int mask)
{
	char text[16];
	int fd = open(MASK_FILE, O_WRONLY);
	int n = snprintf(text, sizeof(text), "%d\n", mask);

	if (fd < 0 || write(fd, text, n) != n)
		die(MASK_FILE);
	close(fd);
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

/* ---- The control-write table -------------------------------------------- */

/* Decodes the text column: \n \t \\ and \0NNN (octal). */
static size_t unescape(const char *in, char *out)
{
	size_t n = 0;

	while (*in) {
		if (*in != '\\') {
			out[n++] = *in++;
			continue;
		}
		in++;
		switch (*in) {
		case 'n':
			out[n++] = '\n';
			in++;
			break;
		case 't':
			out[n++] = '\t';
			in++;
			break;
		case '\\':
			out[n++] = '\\';
			in++;
			break;
		case '0':
			out[n++] = (char)((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
			in += 4;
			break;
		default:
			printf("FAIL setup: bad escape \\%c in the case table\n", *in);
			exit(1);
		}
	}
	return n;
}

static void control_writes(const char *cases)
{
	FILE *f = fopen(cases, "r");
	char line[256];
	int count = 0;

	if (!f)
		die(cases);
	while (fgets(line, sizeof(line), f)) {
		char name[300], text[64], *mask, *raw, *res, *regcol;
		long want, got;
		int want_reg, fd;
		size_t len;

		line[strcspn(line, "\n")] = '\0';
		if (line[0] == '#' || line[0] == '\0')
			continue;
		snprintf(name, sizeof(name), "control write %s", line);
		/* mask|text|result|register; the text may hold '|'. */
		mask = line;
		raw = strchr(line, '|');
		regcol = strrchr(line, '|');
		*regcol++ = '\0';
		res = strrchr(line, '|');
		if (!raw || !res || res < raw) {
			result(name, "malformed case");
			continue;
		}
		*raw++ = '\0';
		*res++ = '\0';
		len = unescape(raw, text);
		want = !strcmp(res, "EINVAL")	? -EINVAL
		       : !strcmp(res, "EFAULT") ? -EFAULT
						: strtol(res, NULL, 10);
		want_reg = !strcmp(regcol, "--") ? PRESET : (int)strtol(regcol, NULL, 16);

		set_mask(atoi(mask));
		*reg = PRESET;
		fd = open_proc(O_WRONLY);
		got = write_result(fd, text, len);
		close(fd);
		if (got != want)
			result(name, "write returned %s", result_text(got));
		else if (*reg != want_reg)
			result(name, "register %02x", *reg);
		else
			result(name, NULL);
		count++;
	}
	fclose(f);
	if (count == 0)
		result("control write table", "no cases in %s", cases);
	set_mask(1);
}

/* ---- Unreadable buffers ------------------------------------------------- */

/* Writes len bytes that end `tail' bytes into an unreadable page. */
static void unreadable(const char *name, size_t len, size_t tail, long want)
{
	long page = sysconf(_SC_PAGESIZE);
	char *map =
		mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *buf = map + page + tail - len;
	long got;
	int fd;

	if (map == MAP_FAILED)
		die("mmap");
	memset(map, '1', 2 * page);
	if (mprotect(map + page, page, PROT_NONE))
		die("mprotect");
	*reg = PRESET;
	fd = open_proc(O_WRONLY);
	got = write_result(fd, buf, len);
	close(fd);
	munmap(map, 2 * page);
	if (got != want)
		result(name, "write returned %s", result_text(got));
	else if (*reg != (want < 0 ? PRESET : 0x01))
		result(name, "register %02x", *reg);
	else
		result(name, NULL);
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

static void status_line(unsigned char value)
{
	char name[64], want[16], buf[64];
	long n;
	int fd;

	snprintf(name, sizeof(name), "status line for %02x", value);
	snprintf(want, sizeof(want), "status: %02x\n", value);
	*reg = value;
	fd = open_proc(O_RDONLY);
	n = read_all(fd, buf, sizeof(buf), sizeof(buf));
	close(fd);
	if (n != 11 || memcmp(buf, want, 11))
		result(name, "read %ld bytes: %.*s", n, n > 0 ? (int)n : 0, buf);
	else
		result(name, NULL);
}

/* Three reads of 4 bytes: pieces of one sample, taken at the first read. */
static void small_reads(void)
{
	const char *name = "reads of 4 bytes give one sample in three pieces";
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
		result(name, "reads returned %zd %zd %zd %zd", a, b, c, d);
	else if (memcmp(buf, "status: 3c\n", 11))
		result(name, "read %.11s", buf);
	else
		result(name, NULL);
}

/* After the whole line, end of file even if the register changed (also by a
 * write through another open); a seek to 0 samples the register again. */
static void resample_after_seek(void)
{
	const char *name = "end of file after the line; a seek to 0 samples again";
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
		result(name, "first read %ld bytes", n1);
	else if (n2 != 0)
		result(name, "read after the line returned %ld", n2);
	else if (pos != 0)
		result(name, "lseek returned %lld", (long long)pos);
	else if (n3 != 11 || memcmp(second, "status: 77\n", 11))
		result(name, "read after the seek: %ld bytes: %.*s", n3, n3 > 0 ? (int)n3 : 0,
		       second);
	else
		result(name, NULL);
}

/* An O_RDWR open takes a write before its first read; the read shows it. */
static void write_before_read(void)
{
	const char *name = "write before the first read of an O_RDWR open";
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
		result(name, "write returned %s", result_text(w));
	else if (n != 11 || memcmp(buf, "status: 21\n", 11))
		result(name, "read %ld bytes: %.*s", n, n > 0 ? (int)n : 0, buf);
	else
		result(name, NULL);
}

/* A write's number is only the text that it wrote: a longer text written just
 * before, whose bytes the kernel stack may still hold where the next write's
 * text goes, does not run on after it.  The two texts go in two write(2)
 * calls and in one writev(2), which passes them to the file's write one after
 * the other from the same frame, with nothing in between that could use that
 * part of the stack; each is tried a few times. */
static void no_leftover_text(void)
{
	const char *name = "a write of \"9\" after one of \"12345678901234\" stores 9";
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
		result(name, "%s: a write failed or was short", how);
	else if (i < 6)
		result(name, "%s: register %02x", how, *reg);
	else
		result(name, NULL);
}

/* Writes leave the file position where it is, at 0 and inside the line. */
static void position_untouched(void)
{
	const char *name = "writes do not move the file position";
	char buf[16];
	off_t p0, p1, p2, p3;
	ssize_t r;
	int fd;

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
		result(name, "positions %lld %lld, read %zd, positions %lld %lld", (long long)p0,
		       (long long)p1, r, (long long)p2, (long long)p3);
	else if (*reg != 0x00)
		result(name, "register %02x", *reg);
	else
		result(name, NULL);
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

static void permissions(void)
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

	*reg = PRESET;
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(name, sizeof(name), "nobody opens %s %s: %s", cases[i].path,
			 flag_names[cases[i].flags],
			 cases[i].want ? strerror(cases[i].want) : "ok");
		got = open_as_nobody(cases[i].path, cases[i].flags);
		if (got != cases[i].want)
			result(name, "got %s", got ? strerror(got) : "success");
		else if (*reg != PRESET)
			result(name, "register %02x", *reg);
		else
			result(name, NULL);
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
			printf("  log: %s\n", line);
	}
	if (other)
		result(name, "%d other lines in the kernel log", other);
	else if (forced != injected)
		result(name, "%d injected faults logged, wanted %d", forced, injected);
	else
		result(name, NULL);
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

	if (n < 1 || n > STRESS_MAX || seconds < 1) {
		printf("FAIL setup: stress wants 1 to %d processes and at least 1 s\n", STRESS_MAX);
		exit(1);
	}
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
	/* poll for the wait: the board's kernel has no 32-bit time system
	 * calls (COMPAT_32BIT_TIME), which glibc's nanosleep uses. */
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
			printf("  worker %d: a write returned %s\n", i, result_text(w->bad_write));
		if (w->bad_lines)
			printf("  worker %d: read %ld bytes: %.*s\n", i, w->bad_line_len,
			       w->bad_line_len > 0 && w->bad_line_len < 24 ? (int)w->bad_line_len
									   : 0,
			       w->bad_line);
	}
	printf("stress: %d processes for %d s: %ld writes, %ld status lines read (%ld of them a "
	       "raw byte, %ld 00 or 01), %ld changes of mask\n",
	       n, seconds, writes, lines + bad_lines, raw, lines - raw, shared->flips);

	snprintf(name, sizeof(name),
		 "stress: %d processes and mask changes, every process ran to its end", n);
	result(name, exited ? NULL : "a process failed or was killed");
	result("stress: every write returned its count", bad_writes ? "%ld did not" : NULL,
	       bad_writes);
	result("stress: every status line read was 11 bytes, well formed, a value written",
	       bad_lines ? "%ld were not" : NULL, bad_lines);
	result("stress: every read of mask gave the value just set",
	       shared->bad_flips ? "%ld did not" : NULL, shared->bad_flips);
	last_ok = last >= STRESS_LAST && last < STRESS_LAST + n;
	result("stress: the register holds what one of the last writes stored",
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
		printf("FAIL setup: the child of an injected write failed or was killed\n");
		exit(1);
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
			result(name, "%s",
			       cases[i].fault ? "no fault was injected" : "a copy was tried");
		else if (got != cases[i].want)
			result(name, "write returned %s", result_text(got));
		else if (*reg != PRESET)
			result(name, "register %02x", *reg);
		else
			result(name, NULL);
		faults += cases[i].fault;
	}
	/* With the faults used up, the same child's write goes through. */
	got = injected_write(1, "1\n", 2, 0);
	result("with no fault left to inject, the write stores",
	       got == 2 && *reg == 0x01 ? NULL : "write returned %s, register %02x",
	       result_text(got), *reg);

	put_file(FAIL_USERCOPY "probability", "0");
	put_file(FAIL_USERCOPY "task-filter", "N");
	put_file(FAIL_USERCOPY "times", "1");
	set_mask(1);
	log_check("injected faults: the log holds one report for each, nothing else", faults);
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc == 4 && !strcmp(argv[1], "stress")) {
		map_register();
		stress(atoi(argv[2]), atoi(argv[3]));
	} else if (argc == 2 && !strcmp(argv[1], "inject")) {
		map_register();
		inject();
	} else if (argc == 2) {
		map_register();
		control_writes(argv[1]);
		unreadable("write from an unreadable page: EFAULT", 2, 2, -EFAULT);
		unreadable("write whose last byte is unreadable: EFAULT", 3, 1, -EFAULT);
		unreadable("write that ends where the unreadable page starts", 3, 0, 3);
		status_line(0x00);
		status_line(0x0a);
		status_line(0xff);
		small_reads();
		resample_after_seek();
		write_before_read();
		position_untouched();
		no_leftover_text();
		permissions();
		log_check("file operations: nothing in the kernel log", 0);
	} else {
		fprintf(stderr, "usage: %s CASES | stress PROCESSES SECONDS | inject\n", argv[0]);
		return 2;
	}
	return failures ? 1 : 0;
}
