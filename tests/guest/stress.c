/* brezlo-test's processes at once: see cases.h. */
#define _GNU_SOURCE
#include <ctype.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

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

void stress(int n, int seconds)
{
	pid_t flipper, workers[STRESS_MAX];
	long writes = 0, lines = 0, raw = 0, bad_writes = 0, bad_lines = 0;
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
			ksft_print_msg("worker %d: a write returned %s\n", i,
				       result_text(w->bad_write));
		if (w->bad_lines)
			ksft_print_msg("worker %d: read %ld bytes: %.*s\n", i, w->bad_line_len,
				       w->bad_line_len > 0 && w->bad_line_len < 24
					       ? (int)w->bad_line_len
					       : 0,
				       w->bad_line);
	}
	ksft_print_msg("stress: %d processes for %d s: %ld writes, %ld status lines read (%ld of "
		       "them a raw byte, %ld 00 or 01), %ld changes of mask\n",
		       n, seconds, writes, lines + bad_lines, raw, lines - raw, shared->flips);

	if (!exited)
		ksft_print_msg("a process failed or was killed\n");
	ksft_test_result(
		exited, "stress: %d processes and mask changes, every process ran to its end\n", n);
	if (bad_writes)
		ksft_print_msg("%ld did not\n", bad_writes);
	ksft_test_result(!bad_writes, "stress: every write returned its count\n");
	if (bad_lines)
		ksft_print_msg("%ld were not\n", bad_lines);
	ksft_test_result(!bad_lines, "stress: every status line read was 11 bytes, well formed, a "
				     "value written\n");
	if (shared->bad_flips)
		ksft_print_msg("%ld did not\n", shared->bad_flips);
	ksft_test_result(!shared->bad_flips,
			 "stress: every read of mask gave the value just set\n");
	last_ok = last >= STRESS_LAST && last < STRESS_LAST + n;
	if (!last_ok)
		ksft_print_msg("register %02x\n", last);
	ksft_test_result(last_ok,
			 "stress: the register holds what one of the last writes stored\n");
	log_check("stress: nothing in the kernel log (no warning, BUG, oops, bad context)", 0);
	munmap(shared, sizeof(*shared));
}
