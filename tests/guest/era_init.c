/*
 * era-init: the init of the era board (Linux 2.6.18 with the old ARM ABI,
 * board/qemu/era), and its tests of brezlo.  The old ABI has no C library
 * that runs on this kernel, so this program has none: it is freestanding
 * and calls the kernel directly, with the old ABI's system calls (swi with
 * 0x900000 plus the call's number; the result in r0, -errno on failure).
 *
 * As PID 1 it mounts proc and sysfs and, through the system calls that
 * insmod and rmmod make, loads brezlo.ko, runs the write table
 * (/era/control-writes.txt, tests/cases) against /proc/brezlo, reads the
 * status line, counts the register's loads and stores (on the checking
 * kernel), changes mask through its parameter file, checks the holds
 * on the module and the refused unload, a failed load's line and EBUSY,
 * and unloads it, and tries the values of mask (/era/mask-settings.txt)
 * at load time and through the parameter file.  The fan control register
 * is read and preset through /dev/mem, as devmem does.  It reports through
 * brezlo-test's reporter (ksft.h, in the form of the kernel's selftests) on
 * ttyAMA1, then its status (0, or 1 when a test failed) on ttyAMA3, as the
 * board's init does for a job, and powers off.
 * brezlo.ko is the job's /job/ko/brezlo.ko where the console gave one
 * (./kestralo --ko), else the one installed in /lib/modules.
 */
#include <stddef.h>

#include "case_text.h"
#include "ksft.h"

#define PROC_FILE     "/proc/brezlo"
#define MASK_FILE     "/sys/module/brezlo/parameters/mask"
#define REFCNT_FILE   "/sys/module/brezlo/refcnt"
#define FAIL_CREATE   "/sys/module/proc/parameters/fail_create"
#define FAIL_OPEN     "/sys/module/seq_file/parameters/fail_single_open"
#define CASES_FILE    "/era/control-writes.txt"
#define SETTINGS_FILE "/era/mask-settings.txt"
#define FAN_CTRL_PAGE 0xFE8D0000UL
#define FAN_CTRL_OFF  6
#define PRESET	      0x5a

/* ---- System calls, the old ABI's ----------------------------------------- */

#define NR_exit		 1
#define NR_fork		 2
#define NR_read		 3
#define NR_write	 4
#define NR_open		 5
#define NR_close	 6
#define NR_lseek	 19
#define NR_mount	 21
#define NR_ioctl	 54
#define NR_reboot	 88
#define NR_syslog	 103
#define NR_stat		 106
#define NR_wait4	 114
#define NR_init_module	 128
#define NR_delete_module 129
#define NR_munmap	 91
#define NR_writev	 146
#define NR_mmap2	 192
#define NR_setuid32	 213

#define O_RDONLY   0
#define O_WRONLY   1
#define O_RDWR	   2
#define O_NOCTTY   0400
#define O_NONBLOCK 04000
#define O_SYNC	   010000
#define O_EXCL	   0200

#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY  16
#define EINVAL 22
#define EAGAIN 11
#define ERANGE 34

#define syscall6(nr, a, b, c, d, e, f)                                              \
	({                                                                          \
		register long r0 __asm__("r0") = (long)(a);                         \
		register long r1 __asm__("r1") = (long)(b);                         \
		register long r2 __asm__("r2") = (long)(c);                         \
		register long r3 __asm__("r3") = (long)(d);                         \
		register long r4 __asm__("r4") = (long)(e);                         \
		register long r5 __asm__("r5") = (long)(f);                         \
		__asm__ __volatile__("swi %6"                                       \
				     : "+r"(r0)                                     \
				     : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5), \
				       "i"(0x900000 + (nr))                         \
				     : "memory");                                   \
		r0;                                                                 \
	})
#define syscall3(nr, a, b, c) syscall6(nr, a, b, c, 0, 0, 0)

/* The program's entry: the kernel starts init with nothing to set up. */
__asm__(".text\n"
	".globl _start\n"
	"_start:\n"
	"	bl era_main\n"
	"1:	b 1b\n");

static long sys_open(const char *path, int flags)
{
	return syscall3(NR_open, path, flags, 0);
}

static long sys_close(long fd)
{
	return syscall3(NR_close, fd, 0, 0);
}

static long sys_read(long fd, void *buf, size_t n)
{
	return syscall3(NR_read, fd, buf, n);
}

static long sys_write(long fd, const void *buf, size_t n)
{
	return syscall3(NR_write, fd, buf, n);
}

/* ---- Text ---------------------------------------------------------------- */

/* What the compiler calls to copy and clear structures. */
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);

void *memcpy(void *dst, const void *src, size_t n)
{
	char *d = dst;
	const char *s = src;

	while (n--)
		*d++ = *s++;
	return dst;
}

void *memset(void *dst, int c, size_t n)
{
	char *d = dst;

	while (n--)
		*d++ = (char)c;
	return dst;
}

static size_t str_len(const char *s)
{
	size_t n = 0;

	while (s[n])
		n++;
	return n;
}

static int str_eq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

/* A text that grows, for names and reasons: cut short at its size. */
struct text {
	char buf[512];
	size_t len;
};

static void put_bytes(struct text *t, const char *s, size_t n)
{
	while (n-- && t->len < sizeof(t->buf) - 1)
		t->buf[t->len++] = *s++;
	t->buf[t->len] = '\0';
}

static void put(struct text *t, const char *s)
{
	put_bytes(t, s, str_len(s));
}

static void put_num(struct text *t, long v)
{
	char digits[16];
	unsigned long u = v < 0 ? -(unsigned long)v : (unsigned long)v;
	int n = 0;

	do
		digits[n++] = (char)('0' + u % 10);
	while ((u /= 10) != 0);
	if (v < 0)
		put(t, "-");
	while (n)
		put_bytes(t, &digits[--n], 1);
}

/* A text on one line: its newlines as \n. */
static void put_shown(struct text *t, const char *s)
{
	for (; *s; s++)
		if (*s == '\n')
			put(t, "\\n");
		else
			put_bytes(t, s, 1);
}

/* ---- Reporting, through the reporter of brezlo-test (ksft.h) ------------ */

static long out = -1;
static struct ksft_count count;

static void out_write(const char *text, size_t len)
{
	if (out >= 0)
		sys_write(out, text, len);
}

/* One result: want and got equal, or a diagnostic line that shows both. */
static void expect(const char *name, const char *want, const char *got)
{
	struct text w = { "", 0 }, g = { "", 0 };

	if (str_eq(want, got)) {
		ksft_test_result_pass("%s\n", name);
		return;
	}
	put_shown(&w, want);
	put_shown(&g, got);
	ksft_print_msg("wanted [%s], got [%s]\n", w.buf, g.buf);
	ksft_test_result_fail("%s\n", name);
}

static void expect_num(const char *name, long want, long got)
{
	struct text w = { "", 0 }, g = { "", 0 };

	put_num(&w, want);
	put_num(&g, got);
	expect(name, w.buf, g.buf);
}

/* ---- The board ------------------------------------------------------------ */

static volatile unsigned char *reg;
static char ko[1 << 20];
static long ko_len;

/* The file's contents as text (at most cap - 1 bytes), or "" where it
 * cannot be read; with strip, less a newline at its end. */
static const char *file_text(const char *path, char *buf, size_t cap, int strip)
{
	long fd = sys_open(path, O_RDONLY), n = 0, got;

	if (fd >= 0) {
		while ((got = sys_read(fd, buf + n, cap - 1 - n)) > 0)
			n += got;
		sys_close(fd);
	}
	buf[n] = '\0';
	if (strip && n > 0 && buf[n - 1] == '\n')
		buf[n - 1] = '\0';
	return buf;
}

/* Writes the text to the file in one write; its result. */
static long file_write(const char *path, const char *s)
{
	long fd = sys_open(path, O_WRONLY), n;

	if (fd < 0)
		return fd;
	n = sys_write(fd, s, str_len(s));
	sys_close(fd);
	return n;
}

/* The kernel log since the last call, which clears it. */
static const char *log_take(void)
{
	static char buf[4096];
	long n = syscall3(NR_syslog, 4, buf, sizeof(buf) - 1);

	buf[n > 0 ? n : 0] = '\0';
	return buf;
}

static const char *loaded(void)
{
	static char buf[4096];
	const char *p = file_text("/proc/modules", buf, sizeof(buf), 0);

	for (; *p; p++)
		if ((p == buf || p[-1] == '\n') && p[0] == 'b' && p[1] == 'r' && p[2] == 'e' &&
		    p[3] == 'z' && p[4] == 'l' && p[5] == 'o' && p[6] == ' ')
			return "loaded";
	return "not loaded";
}

static const char *present(const char *path)
{
	long fd = sys_open(path, O_RDONLY);

	if (fd < 0)
		return "absent";
	sys_close(fd);
	return "present";
}

static long load(const char *settings)
{
	return syscall3(NR_init_module, ko, ko_len, settings);
}

/* As rmmod asks: fail at once where the module is held. */
static long unload(void)
{
	return syscall3(NR_delete_module, "brezlo", O_NONBLOCK | O_EXCL, 0);
}

static const char *reg_text(void)
{
	static char buf[3];
	static const char hex[] = "0123456789abcdef";

	buf[0] = hex[*reg >> 4];
	buf[1] = hex[*reg & 15];
	return buf;
}

/* The status line as one read from the start gives it. */
static const char *status_read(void)
{
	static char buf[64];

	return file_text(PROC_FILE, buf, sizeof(buf), 0);
}

/* ---- The cases ------------------------------------------------------------ */

static void case_load(void)
{
	unsigned short st[32];
	struct text t = { "", 0 };
	char buf[16];

	expect("board starts with brezlo not loaded", "not loaded", loaded());
	expect("board starts without /proc/brezlo", "absent", present(PROC_FILE));
	log_take();
	*reg = PRESET;
	expect_num("init_module(brezlo.ko) succeeds", 0, load(""));
	expect("load logs one line at the default level", "<4>FAN control driver initialized.\n",
	       log_take());
	expect("load leaves the register alone", "5a", reg_text());
	/* st_mode and st_uid: the fifth and seventh unsigned short of the old
	 * ABI's struct stat. */
	if (syscall3(NR_stat, PROC_FILE, st, 0) == 0) {
		put_num(&t, st[4] & 07777);
		put(&t, " ");
		put_num(&t, st[6]);
	}
	expect("/proc/brezlo is read-only for all (0444, 292), owned by root", "292 0", t.buf);
	expect("mask is 1 after a load without settings", "1", file_text(MASK_FILE, buf, 16, 1));
	expect("status line read from its start", "status: 5a\n", status_read());
}

static void case_reads(void)
{
	char buf[32];
	struct text t = { "", 0 };
	long fd, n;

	*reg = 0xa7;
	fd = sys_open(PROC_FILE, O_RDONLY);
	while ((n = sys_read(fd, buf, 4)) > 0) {
		put_bytes(&t, buf, (size_t)n);
		put(&t, "|");
		*reg = 0x01;
	}
	expect("reads of 4 bytes: three pieces of one sample, then end of file", "stat|us: |a7\n|",
	       t.buf);
	*reg = 0x3c;
	t.len = 0;
	n = syscall6(NR_lseek, fd, 0, 0, 0, 0, 0);
	put_num(&t, n);
	n = sys_read(fd, buf, sizeof(buf));
	put(&t, " ");
	put_bytes(&t, buf, n > 0 ? (size_t)n : 0);
	expect("a seek back to 0 samples the register again", "0 status: 3c\n", t.buf);
	sys_close(fd);

	/* A write leaves the position where it is (SEEK_CUR): the first read
	 * of an O_RDWR open after a write starts at 0 and samples after the
	 * store. */
	*reg = PRESET;
	fd = sys_open(PROC_FILE, O_RDWR);
	t.len = 0;
	put_num(&t, sys_write(fd, "1\n", 2));
	put(&t, " ");
	/* Its result first: its registers are r0 and on, as a call's
	 * arguments would be. */
	n = syscall6(NR_lseek, fd, 0, 1, 0, 0, 0);
	put_num(&t, n);
	n = sys_read(fd, buf, sizeof(buf));
	put(&t, " ");
	put_bytes(&t, buf, n > 0 ? (size_t)n : 0);
	expect("a write before the first read of an O_RDWR open: the position stays 0, the "
	       "read shows the store",
	       "2 0 status: 01\n", t.buf);
	sys_close(fd);
}

/* Each line of the table: mask|text|result|register, the text may hold '|'. */
static void case_control_writes(void)
{
	static char table[16384];
	char *line = (char *)file_text(CASES_FILE, table, sizeof(table), 0), *next;
	int count = 0;

	for (; *line; line = next) {
		char *raw, *res, *regcol, *p, text[64];
		struct text name = { "control write ", 14 }, want = { "", 0 }, got = { "", 0 };
		long len, fd, n;

		for (next = line; *next && *next != '\n'; next++)
			;
		if (*next)
			*next++ = '\0';
		if (line[0] == '#' || line[0] == '\0')
			continue;
		put(&name, line);
		raw = regcol = res = NULL;
		for (p = line; *p; p++) {
			if (*p != '|')
				continue;
			if (!raw)
				raw = p;
			res = regcol;
			regcol = p;
		}
		if (!raw || !res || res <= raw) {
			expect(name.buf, "a case", "a malformed line");
			continue;
		}
		*raw++ = '\0';
		*res++ = '\0';
		*regcol++ = '\0';
		len = case_text_decode(raw, text, sizeof(text));
		if (len < 0) {
			expect(name.buf, "a case", "malformed text");
			continue;
		}
		{
			struct text m = { "", 0 };

			put(&m, line);
			put(&m, "\n");
			file_write(MASK_FILE, m.buf);
		}
		*reg = PRESET;
		fd = sys_open(PROC_FILE, O_WRONLY);
		n = sys_write(fd, text, (size_t)len);
		sys_close(fd);
		put(&want, str_eq(res, "EINVAL") ? "-22" : str_eq(res, "EFAULT") ? "-14" : res);
		put(&want, " ");
		put(&want, str_eq(regcol, "--") ? "5a" : regcol);
		put_num(&got, n);
		put(&got, " ");
		put(&got, reg_text());
		expect(name.buf, want.buf, got.buf);
		count++;
	}
	if (count == 0)
		expect("control write table", "its cases", "none in " CASES_FILE);
	file_write(MASK_FILE, "1\n");
}

/* Writes from a buffer that runs into an unmapped page, which 2.6.18's
 * write lets through to the module (the range is the caller's): its copy
 * fails, and so does the write, with EFAULT, nothing stored. */
static void unmapped_writes(void)
{
	static const struct {
		const char *name;
		long before, len;
	} cases[] = {
		{ "a write from an unmapped page fails with EFAULT, nothing stored", 0, 2 },
		{ "a write whose last byte is unmapped fails with EFAULT, nothing stored", 2, 3 },
	};
	char *map = (char *)syscall6(NR_mmap2, 0, 8192, 3, 0x22, -1, 0);
	size_t i;
	long fd;

	if ((unsigned long)map > -4096UL || syscall3(NR_munmap, map + 4096, 4096, 0)) {
		ksft_test_result_fail("a buffer before an unmapped page: no mapping\n");
		return;
	}
	memset(map, '1', 4096);
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct text t = { "", 0 };

		*reg = PRESET;
		fd = sys_open(PROC_FILE, O_WRONLY);
		put_num(&t, sys_write(fd, map + 4096 - cases[i].before, (size_t)cases[i].len));
		sys_close(fd);
		put(&t, " ");
		put(&t, reg_text());
		expect(cases[i].name, "-14 5a", t.buf);
	}
	syscall3(NR_munmap, map, 4096, 0);
}

static void case_writes(void)
{
	struct text t = { "", 0 };
	char buf[16];
	long fd;

	/* A buffer in the kernel's half: refused, nothing stored. */
	*reg = PRESET;
	fd = sys_open(PROC_FILE, O_WRONLY);
	put_num(&t, sys_write(fd, (const void *)0xc0000000UL, 1));
	sys_close(fd);
	put(&t, " ");
	put(&t, reg_text());
	expect("a write from a kernel address fails with EFAULT, nothing stored", "-14 5a", t.buf);
	unmapped_writes();

	expect_num("root sets mask to 0 through its file", 2, file_write(MASK_FILE, "0\n"));
	expect("the file shows it", "0", file_text(MASK_FILE, buf, 16, 1));
	file_write(PROC_FILE, "0x1f\n");
	expect("with mask 0 a write stores the raw byte", "1f", reg_text());
	file_write(MASK_FILE, "1\n");
	file_write(PROC_FILE, "0x1f\n");
	expect("with mask 1 again a write stores 1", "01", reg_text());
	expect_num("mask refuses a value that is not a number", -EINVAL,
		   file_write(MASK_FILE, "abc\n"));
	expect("a refused value leaves mask as it was", "1", file_text(MASK_FILE, buf, 16, 1));

	/* An unprivileged process: the file is read-only for it. */
	*reg = PRESET;
	if (syscall3(NR_fork, 0, 0, 0) == 0) {
		long fd2;

		syscall3(NR_setuid32, 65534, 0, 0);
		fd2 = sys_open(PROC_FILE, O_WRONLY);
		syscall3(NR_exit, fd2 == -EACCES && str_eq(status_read(), "status: 5a\n") ? 0 : 1,
			 0, 0);
	} else {
		int status = -1;

		syscall6(NR_wait4, -1, &status, 0, 0, 0, 0);
		expect_num("nobody: writing refused (EACCES), reading the status line allowed", 0,
			   status);
	}
	expect("the refused write left the register alone", "5a", reg_text());
}

/* A write's number is only the text that it wrote, not what a longer text
 * written before it left in the buffer (brezlo-test's case of the same name
 * says more): two writes, and one writev that hands both texts to the file's
 * write from the same frame. */
static void case_leftover_text(void)
{
	struct {
		const char *base;
		unsigned long len;
	} iov[2] = { { "12345678901234", 14 }, { "9", 1 } };
	struct text t = { "", 0 };
	long fd;
	int i;

	file_write(MASK_FILE, "0\n");
	fd = sys_open(PROC_FILE, O_WRONLY);
	for (i = 0; i < 6; i++) {
		long n;

		*reg = PRESET;
		if (i % 2)
			n = syscall3(NR_writev, fd, iov, 2);
		else
			n = sys_write(fd, iov[0].base, 14) + sys_write(fd, iov[1].base, 1);
		if (n != 15 || *reg != 0x09)
			break;
	}
	sys_close(fd);
	file_write(MASK_FILE, "1\n");
	put(&t, i % 2 ? "writev " : "writes ");
	put(&t, reg_text());
	expect("a write of \"9\" after one of \"12345678901234\" stores 9",
	       i % 2 ? "writev 09" : "writes 09", t.buf);
}

/* 2.6.18 has no fault injection: its emulated board fails single_open for
 * the file that seq_file's parameter fail_single_open names, as it would for
 * want of memory.  The open fails with ENOMEM; the module is left free and
 * reading on. */
static void case_failed_open(void)
{
	char buf[16];
	long fd;

	file_write(FAIL_OPEN, "brezlo");
	fd = sys_open(PROC_FILE, O_RDONLY);
	file_write(FAIL_OPEN, "\n");
	if (fd >= 0)
		sys_close(fd);
	expect_num("an open whose single_open fails fails with ENOMEM", -ENOMEM, fd);
	expect("after it the module is free", "0", file_text(REFCNT_FILE, buf, 16, 1));
	*reg = 0x3c;
	expect("and reads on", "status: 3c\n", status_read());
}

/* The kernel's free memory in KiB, from /proc/meminfo; -1 where not shown. */
static long mem_free(void)
{
	static char buf[2048];
	const char *p = file_text("/proc/meminfo", buf, sizeof(buf), 0);
	long kib = -1;

	for (; *p; p++) {
		if ((p == buf || p[-1] == '\n') && p[0] == 'M' && p[1] == 'e' && p[2] == 'm' &&
		    p[3] == 'F' && p[4] == 'r' && p[5] == 'e' && p[6] == 'e' && p[7] == ':') {
			for (p += 8; *p == ' '; p++)
				;
			for (kib = 0; *p >= '0' && *p <= '9'; p++)
				kib = kib * 10 + (*p - '0');
			break;
		}
	}
	return kib;
}

/* Opens, reads and closes leave nothing behind: each open's state, and the
 * page that its first read fills, is freed at its close.  4000 of them
 * would take 16 MiB if they were not; the free memory after them is within
 * 2 MiB of what it was. */
static void case_opens_freed(void)
{
	char buf[32];
	long before = mem_free(), after, fd;
	int i;

	for (i = 0; i < 4000; i++) {
		fd = sys_open(PROC_FILE, O_RDONLY);
		sys_read(fd, buf, sizeof(buf));
		sys_close(fd);
	}
	after = mem_free();
	if (before <= 0 || after <= before - 2048)
		ksft_print_msg("free memory %ld KiB before, %ld KiB after\n", before, after);
	expect_num("4000 opens, reads and closes leave nothing behind (KiB free, less 2048)", 1,
		   before > 0 && after > before - 2048);
}

static void case_unload(void)
{
	char buf[16];
	long fd, fd2;

	fd = sys_open(PROC_FILE, O_RDONLY);
	expect("an open /proc/brezlo holds the module once", "1",
	       file_text(REFCNT_FILE, buf, 16, 1));
	fd2 = sys_open(PROC_FILE, O_RDWR);
	expect("a second open, for writing, holds it once more", "2",
	       file_text(REFCNT_FILE, buf, 16, 1));
	sys_close(fd2);
	expect_num("unload refused while the file is open (EAGAIN)", -EAGAIN, unload());
	expect("the module stays loaded", "loaded", loaded());
	sys_close(fd);
	log_take();
	*reg = 0x33;
	expect_num("unload succeeds once the file is closed", 0, unload());
	expect("unload logs one line at the default level", "<4>FAN control driver cleanup.\n",
	       log_take());
	expect("unload removes /proc/brezlo", "absent", present(PROC_FILE));
	expect("unload removes the parameter", "absent", present(MASK_FILE));
	expect("unload leaves the register alone", "33", reg_text());
}

static void case_load_mask_0(void)
{
	char buf[16];

	expect_num("init_module(brezlo.ko, \"mask=0\") succeeds", 0, load("mask=0"));
	expect("a load with mask=0 sets mask", "0", file_text(MASK_FILE, buf, 16, 1));
	file_write(PROC_FILE, "0x1f\n");
	expect("after a load with mask=0 a write stores the raw byte", "status: 1f\n",
	       status_read());
	unload();
	expect_num("a load with mask=abc fails with EINVAL", -EINVAL, load("mask=abc"));
	{
		struct text t = { "", 0 };

		put(&t, loaded());
		put(&t, " ");
		put(&t, present(PROC_FILE));
		expect("and leaves nothing", "not loaded absent", t.buf);
	}
	log_take();
}

/* 2.6.18 takes a proc name twice: its emulated board fails the creation of
 * the name that proc's parameter fail_create names. */
static void case_failed_load(void)
{
	const char *log;
	struct text t = { "", 0 };

	file_write(FAIL_CREATE, "brezlo");
	log_take();
	expect_num("a load whose /proc/brezlo cannot be made fails with EBUSY", -EBUSY, load(""));
	expect("and leaves nothing", "not loaded", loaded());
	log = log_take();
	put(&t, log);
	expect("it logs the module's error line at the error level, as a line",
	       "<3>fail to create /proc/brezlo.\n", t.buf);
	file_write(FAIL_CREATE, "\n");
	expect_num("a load once the name is free succeeds", 0, load(""));
	expect("the next load's line starts a line of its own",
	       "<4>FAN control driver initialized.\n", log_take());
	unload();
	log_take();
}

/* Each line of the values of mask: value|2.6.18|6, this board's result in
 * the second column: at load time (mask=VALUE), and written to the
 * parameter file with a newline while loaded with mask=3. */
static void case_mask_settings(void)
{
	static char table[4096];
	char *line = (char *)file_text(SETTINGS_FILE, table, sizeof(table), 0), *next;
	int count = 0;

	for (; *line; line = next) {
		char *result, *p, buf[32];
		struct text name = { "", 0 }, setting = { "mask=", 5 }, value = { "", 0 };
		struct text want = { "", 0 }, got = { "", 0 };
		int refused;
		long rc;

		for (next = line; *next && *next != '\n'; next++)
			;
		if (*next)
			*next++ = '\0';
		if (line[0] == '#' || line[0] == '\0')
			continue;
		for (result = line; *result && *result != '|'; result++)
			;
		if (!*result) {
			expect(line, "a case", "a malformed line");
			continue;
		}
		*result++ = '\0';
		for (p = result; *p && *p != '|'; p++)
			;
		*p = '\0';
		put(&setting, line);
		put(&value, line);
		put(&value, "\n");
		refused = str_eq(result, "EINVAL") || str_eq(result, "ERANGE");

		put(&name, "load with mask=[");
		put(&name, line);
		put(&name, refused ? "] fails" : "] sets it");
		rc = load(setting.buf);
		if (refused) {
			put(&got, rc < 0 ? "refused, " : "taken, ");
			put(&got, loaded());
			expect(name.buf, "refused, not loaded", got.buf);
		} else {
			expect(name.buf, result,
			       rc == 0 ? file_text(MASK_FILE, buf, 32, 1) : "no load");
			unload();
		}

		name.len = 0;
		put(&name, "mask file ");
		put(&name, refused ? "refuses [" : "takes [");
		put(&name, line);
		put(&name, "]");
		load("mask=3");
		rc = file_write(MASK_FILE, value.buf);
		put_num(&want, !refused			  ? (long)value.len
			       : str_eq(result, "EINVAL") ? -EINVAL
							  : -ERANGE);
		put(&want, " ");
		put(&want, refused ? "3" : result);
		got.len = 0;
		put_num(&got, rc);
		put(&got, " ");
		put(&got, file_text(MASK_FILE, buf, 32, 1));
		expect(name.buf, want.buf, got.buf);
		unload();
		count++;
	}
	if (count == 0)
		expect("mask settings table", "its cases", "none in " SETTINGS_FILE);
	log_take();
}

/* The counts of the module's loads and stores of the register that the
 * checking kernel keeps (its fan register patch), which writing 0 sets
 * back: a write stores once, the masked byte; a status line, read in
 * pieces, loads once. */
#define COUNTS "/sys/module/kestralo_fanreg/parameters/"

static void counts_reset(void)
{
	file_write(COUNTS "loads", "0");
	file_write(COUNTS "stores", "0");
}

/* "LOADS STORES REGISTER" since the last reset. */
static const char *counts(void)
{
	static struct text t;
	char buf[16];

	t.len = 0;
	put(&t, file_text(COUNTS "loads", buf, sizeof(buf), 1));
	put(&t, " ");
	put(&t, file_text(COUNTS "stores", buf, sizeof(buf), 1));
	put(&t, " ");
	put(&t, reg_text());
	return t.buf;
}

static void case_register_accesses(void)
{
	static const struct {
		const char *mask, *text, *want;
	} writes[] = {
		{ "1\n", "0x1f", "0 1 01" },
		{ "1\n", "0", "0 1 00" },
		{ "0\n", "0x1f", "0 1 1f" },
		{ "0\n", "511", "0 1 ff" },
	};
	char buf[32];
	size_t i;
	long fd;

	if (str_eq(present(COUNTS "stores"), "absent")) {
		ksft_test_result_skip("the register's accesses: counted only on the checking "
				      "kernel\n");
		return;
	}
	for (i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		struct text name = { "a control write of ", 19 };

		put(&name, writes[i].text);
		put(&name, " with mask ");
		put_bytes(&name, writes[i].mask, 1);
		put(&name, " stores once, the masked byte (loads, stores, register)");
		file_write(MASK_FILE, writes[i].mask);
		*reg = PRESET;
		fd = sys_open(PROC_FILE, O_WRONLY);
		counts_reset();
		sys_write(fd, writes[i].text, str_len(writes[i].text));
		expect(name.buf, writes[i].want, counts());
		sys_close(fd);
	}
	file_write(MASK_FILE, "1\n");
	*reg = 0x3c;
	fd = sys_open(PROC_FILE, O_RDONLY);
	counts_reset();
	while (sys_read(fd, buf, 4) > 0)
		;
	expect("a status line read in pieces loads the register once (loads, stores, register)",
	       "1 0 3c", counts());
	sys_close(fd);
}

/* ---- The run ---------------------------------------------------------------- */

static void load_ko(void)
{
	static const char *const paths[] = { "/job/ko/brezlo.ko",
					     "/lib/modules/2.6.18/extra/brezlo.ko" };
	long fd = -1, n;
	size_t i;

	for (i = 0; i < sizeof(paths) / sizeof(paths[0]) && fd < 0; i++)
		fd = sys_open(paths[i], O_RDONLY);
	ko_len = 0;
	while (fd >= 0 && (n = sys_read(fd, ko + ko_len, sizeof(ko) - ko_len)) > 0)
		ko_len += n;
	sys_close(fd);
}

static void power_off(void)
{
	syscall6(NR_reboot, 0xfee1dead, 672274793, 0x01234567, 0, 0, 0);
	for (;;)
		;
}

void era_main(void);
void era_main(void)
{
	unsigned int termios[15];
	long mem, map, status;

	syscall6(NR_mount, "proc", "/proc", "proc", 0, 0, 0);
	syscall6(NR_mount, "sysfs", "/sys", "sysfs", 0, 0, 0);
	out = sys_open("/dev/ttyAMA1", O_WRONLY | O_NOCTTY);
	/* Raw output: no carriage return before each newline. */
	if (syscall3(NR_ioctl, out, 0x5401, termios) == 0) {
		termios[1] &= ~1U;
		syscall3(NR_ioctl, out, 0x5402, termios);
	}
	ksft_set_output(out_write, &count, NULL);
	ksft_print_header();
	mem = sys_open("/dev/mem", O_RDWR | O_SYNC);
	map = syscall6(NR_mmap2, 0, 4096, 3, 1, mem, FAN_CTRL_PAGE >> 12);
	load_ko();
	if (mem < 0 || (unsigned long)map > -4096UL || ko_len <= 0) {
		ksft_print_bail("no /dev/mem mapping of the register, or no brezlo.ko\n");
	} else {
		reg = (volatile unsigned char *)map + FAN_CTRL_OFF;
		case_load();
		case_reads();
		case_register_accesses();
		case_control_writes();
		case_writes();
		case_leftover_text();
		case_failed_open();
		case_opens_freed();
		case_unload();
		case_load_mask_0();
		case_failed_load();
		case_mask_settings();
	}
	ksft_print_cnts();
	ksft_print_msg("era tests: done\n");
	status = sys_open("/dev/ttyAMA3", O_WRONLY | O_NOCTTY);
	sys_write(status, count.failed ? "1\n" : "0\n", 2);
	power_off();
}
