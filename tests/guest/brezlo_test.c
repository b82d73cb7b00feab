/*
 * brezlo-test: the file operations of /proc/brezlo on a real kernel, through
 * real system calls.  Runs on the emulated board as root, with brezlo loaded.
 *
 *   brezlo-test CASES     CASES is tests/cases/control-writes.txt
 *
 * The fan control register is read and preset through /dev/mem at
 * 0xFE8D0006, as devmem does.  Prints one line per test, "PASS name" or
 * "FAIL name: what happened"; exits 1 if any failed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define PROC_FILE "/proc/brezlo"
#define MASK_FILE "/sys/module/brezlo/parameters/mask"
#define FAN_CTRL_PHYS 0xFE8D0006UL
#define PRESET 0x5a

static volatile unsigned char *reg;
static int failures;

static void result(const char *name, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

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
		case 'n': out[n++] = '\n'; in++; break;
		case 't': out[n++] = '\t'; in++; break;
		case '\\': out[n++] = '\\'; in++; break;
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
		want = !strcmp(res, "EINVAL") ? -EINVAL : !strcmp(res, "EFAULT") ? -EFAULT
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
	char *map = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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
		{ PROC_FILE, O_WRONLY, EACCES },
		{ PROC_FILE, O_RDWR, EACCES },
		{ PROC_FILE, O_RDONLY, 0 },
		{ MASK_FILE, O_WRONLY, EACCES },
		{ MASK_FILE, O_RDONLY, 0 },
	};
	static const char *const flag_names[] = { "O_RDONLY", "O_WRONLY", "O_RDWR" };
	char name[128];
	size_t i;
	int got;

	*reg = PRESET;
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(name, sizeof(name), "nobody opens %s %s: %s", cases[i].path,
			 flag_names[cases[i].flags], cases[i].want ? strerror(cases[i].want) : "ok");
		got = open_as_nobody(cases[i].path, cases[i].flags);
		if (got != cases[i].want)
			result(name, "got %s", got ? strerror(got) : "success");
		else if (*reg != PRESET)
			result(name, "register %02x", *reg);
		else
			result(name, NULL);
	}
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc != 2) {
		fprintf(stderr, "usage: %s CASES\n", argv[0]);
		return 2;
	}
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
	permissions();
	return failures ? 1 : 0;
}
