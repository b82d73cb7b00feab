/* The harness of brezlo-test: see harness.h. */
#define _GNU_SOURCE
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
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

/* Null until map_register() sets it, so that call must come before check_write(). Volatile keeps
   the compiler from merging or dropping accesses to the device. */
volatile unsigned char *reg;

/* ---- The report (ksft.h) ------------------------------------------------ */

/* The count of the stream, in memory that the cases' processes share, and
 * after each result in the file that KSFT_STATE names, where it does. */
static struct ksft_count *ksft;
/* Null where this process reports a stream of its own, with header and closing counts; otherwise
   the counts carry on from the file and both are left out. */
static const char *ksft_state;
static int in_case; /* this process runs one case, under run_case() */

static void ksft_write_stdout(const char *text, size_t len)
{
	ssize_t n;

	/* A short write goes on with the rest; a failed or empty one drops it, since there is nowhere
	   left to report to. */
	for (; len > 0; text += n, len -= (size_t)n)
		if ((n = write(1, text, len)) <= 0)
			return;
}

static void ksft_save(void)
{
	FILE *f;

	if (!ksft_state || !(f = fopen(ksft_state, "w")))
		return;
	fprintf(f, "%d %d %d %d\n", ksft->tests, ksft->passed, ksft->failed, ksft->skipped);
	fclose(f);
}

void ksft_start(void)
{
	static struct ksft_count unshared;
	FILE *f;

	/* Shared, so that results counted in a forked case reach the parent; in private memory they
	   would be lost when the case exits. */
	ksft = mmap(NULL, sizeof(*ksft), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (ksft == MAP_FAILED) {
		/* The bail-out line needs an output and a count, so a static one stands in for the
		   mapping. */
		ksft_set_output(ksft_write_stdout, &unshared, NULL);
		ksft_print_bail("mmap: %s\n", strerror(errno));
		exit(1);
	}
	ksft_set_output(ksft_write_stdout, ksft, ksft_save);
	ksft_state = getenv("KSFT_STATE");
	if (ksft_state && (f = fopen(ksft_state, "r"))) {
		/* A file without four numbers may have filled some fields already, so all are cleared. */
		if (fscanf(f, "%d %d %d %d", &ksft->tests, &ksft->passed, &ksft->failed,
			   &ksft->skipped) != 4)
			memset(ksft, 0, sizeof(*ksft));
		fclose(f);
	} else {
		ksft_state = NULL;
		ksft_print_header();
	}
}

void ksft_finished(void)
{
	if (!ksft_state)
		ksft_print_cnts();
	/* The failures read from the state file count too: after "5 4 1 0" the status is 1 even if
	   nothing failed here. */
	exit(ksft->failed ? 1 : 0);
}

/* ---- Cases -------------------------------------------------------------- */

void die(const char *what)
{
	ksft_print_msg("setup: %s: %s\n", what, strerror(errno));
	/* In a case, status 3 makes run_case() report the failure under the case's name; a result from
	   here as well would count it twice. */
	if (in_case)
		_exit(3);
	ksft_test_result_fail("setup: %s\n", what);
	ksft_finished();
}

void run_case(const char *name, int seconds, void (*fn)(const void *), const void *arg)
{
	pid_t pid;
	int status, waited;

	/* Text still buffered at the fork would be copied into the child and printed twice. */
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
	/* Twenty polls of 50 ms make a second, so 2 seconds give 40 rounds. The count reaches its
	   limit only if the child was never reaped; after a break, status is set. */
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
		ksft_print_msg("no end within %d s: killed\n", seconds);
		/* Only a bad end adds a result here. A case that exits with 0 has reported its own through
		   fn. */
		ksft_test_result_fail("%s\n", name);
	} else if (WIFSIGNALED(status)) {
		ksft_print_msg("killed by signal %d\n", WTERMSIG(status));
		ksft_test_result_fail("%s\n", name);
	} else if (WEXITSTATUS(status)) {
		ksft_print_msg("stopped with status %d\n", WEXITSTATUS(status));
		ksft_test_result_fail("%s\n", name);
	}
}

pid_t spawn(void)
{
	pid_t pid = fork();

	if (pid < 0)
		die("fork");
	return pid;
}

int reap(pid_t pid)
{
	int status;

	if (waitpid(pid, &status, 0) != pid)
		die("waitpid");
	/* Death by a signal gives 0, as a nonzero exit status does. */
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* ---- The file, the parameter and the register --------------------------- */

void map_register(void)
{
	long page = sysconf(_SC_PAGESIZE);
	int fd = open("/dev/mem", O_RDWR | O_SYNC);
	unsigned char *base;

	if (fd < 0)
		die("/dev/mem");
	/* The offset of a mapping must be a multiple of the page size: with 4096-byte pages,
	   0x12345006 would map 0x12345000 and leave 6 to add to base. */
	base = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
		    FAN_CTRL_PHYS & ~(unsigned long)(page - 1));
	if (base == MAP_FAILED)
		die("mmap /dev/mem");
	reg = base + (FAN_CTRL_PHYS & (page - 1));
	close(fd);
}

void set_mask_text(const char *text)
{
	char line[32];
	int fd = open(MASK_FILE, O_WRONLY);
	int n = snprintf(line, sizeof(line), "%s\n", text);

	/* A refused value ends in die(), so this suits only values that the kernel is expected to
	   take. */
	if (fd < 0 || write(fd, line, n) != n)
		die(MASK_FILE);
	close(fd);
}

void set_mask(int mask)
{
	char text[16];

	snprintf(text, sizeof(text), "%d", mask);
	set_mask_text(text);
}

int open_proc(int flags)
{
	int fd = open(PROC_FILE, flags);

	if (fd < 0)
		die(PROC_FILE);
	return fd;
}

void put_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	long n = (long)strlen(text);

	if (fd < 0 || write(fd, text, n) != n)
		die(path);
	close(fd);
}

long get_number(const char *path)
{
	char buf[32];
	int fd = open(path, O_RDONLY);
	/* A failed open becomes -1, so it ends in die() below, as an empty file does. */
	long n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);

	if (n <= 0)
		die(path);
	close(fd);
	buf[n] = '\0';
	return strtol(buf, NULL, 10);
}

long write_result(int fd, const void *buf, size_t len)
{
	ssize_t n = write(fd, buf, len);

	return n < 0 ? -errno : n;
}

const char *result_text(long r)
{
	/* The next call overwrites this text, so a caller that needs two results at once must copy the
	   first, as check_write() does. */
	static char text[32];

	if (r == -EINVAL)
		return "EINVAL";
	if (r == -EFAULT)
		return "EFAULT";
	if (r == -ENOMEM)
		return "ENOMEM";
	if (r < 0)
		snprintf(text, sizeof(text), "errno %ld", -r);
	else
		snprintf(text, sizeof(text), "%ld", r);
	return text;
}

long read_all(int fd, char *buf, size_t cap, size_t size)
{
	long total = 0;
	ssize_t n;

	/* Pieces of 4 from an 11-byte line come as 4, 4 and 3, then 0 ends the loop with 11. The
	   buffer gets no terminator. */
	while ((n = read(fd, buf + total, size < cap - total ? size : cap - total)) > 0) {
		if ((size_t)n > size)
			return -1;
		total += n;
		if ((size_t)total == cap)
			break;
	}
	return n < 0 ? -1 : total;
}

/* ---- Checks ------------------------------------------------------------- */

void check_write(const char *name, long got, long want, int want_reg)
{
	/* Read once, so that the comparison and the message show the same value. */
	unsigned char now = *reg;

	/* A negative want_reg means that nothing was stored, which holds only if the caller put PRESET
	   in the register before the write. */
	if (want_reg < 0)
		want_reg = PRESET;
	if (got != want) {
		char wanted[32];

		snprintf(wanted, sizeof(wanted), "%s", result_text(want));
		ksft_print_msg("write returned %s, wanted %s\n", result_text(got), wanted);
		ksft_test_result_fail("%s\n", name);
	} else if (now != want_reg) {
		ksft_print_msg("register %02x, wanted %02x\n", now, want_reg);
		ksft_test_result_fail("%s\n", name);
	} else {
		ksft_test_result_pass("%s\n", name);
	}
}

void check_line(const char *name, long n, const char *buf, unsigned char value)
{
	char want[16];
	int ok;

	snprintf(want, sizeof(want), "status: %02x\n", value);
	/* Eight characters, two digits and a newline make 11. The length is tested first, so memcmp()
	   never looks past what was read. */
	ok = n == 11 && !memcmp(buf, want, 11);
	if (!ok)
		ksft_print_msg("read %ld bytes [%.*s], wanted [status: %02x\\n]\n", n,
			       n > 0 ? (int)n : 0, buf, value);
	ksft_test_result(ok, "%s\n", name);
}

/* The kernel log since it was last cleared, which this clears; a string that
 * the caller frees. */
static char *take_log(void)
{
	/* Asking for the size of the whole log buffer leaves room for all its text, plus one byte for
	   the terminator. */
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

void log_check(const char *name, int injected)
{
	char *text = take_log(), *line, *next;
	/* Every other line is counted, but only the first three are shown: five give three "log:"
	   lines and a total of 5. One such line fails the check even if the injected faults match. */
	int forced = 0, other = 0;

	for (line = text; *line; line = next) {
		next = line + strcspn(line, "\n");
		if (*next)
			*next++ = '\0';
		/* An injected fault's two lines: "FAULT_INJECTION: forcing a
		 * failure." and "name fail_usercopy, interval 1, ..." */
		if (strstr(line, "FAULT_INJECTION: forcing a failure."))
			forced++;
		else if (!(strstr(line, "name fail") && strstr(line, ", interval ")) && other++ < 3)
			ksft_print_msg("log: %s\n", line);
	}
	if (other)
		ksft_print_msg("%d other lines in the kernel log\n", other);
	else if (forced != injected)
		ksft_print_msg("%d injected faults logged, wanted %d\n", forced, injected);
	ksft_test_result(!other && forced == injected, "%s\n", name);
	free(text);
}
