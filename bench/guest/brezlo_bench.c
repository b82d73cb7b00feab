/*
 * brezlo-bench: times brezlo's file on the emulated board, side by side with
 * the floor (/proc/bfloor, a proc file that does nothing of its own), with
 * brezlo's driver in plain C (/proc/bplain) and with files of the kernel
 * itself.
 *
 *   brezlo-bench ROUNDS WRITES CYCLES
 *
 * Each round times, for each file of a group and in an order that turns from
 * round to round:
 *   - write: WRITES write(2)s of "1\n" to /proc/brezlo, /proc/bplain,
 *     /proc/bfloor, /proc/bfcopy, brezlo's parameter file
 *     /sys/module/brezlo/parameters/mask (the kernel's own int parameter)
 *     and /dev/null, each opened once for the whole run;
 *   - read: CYCLES read cycles of /proc/brezlo, /proc/bplain,
 *     /proc/bfloor and /proc/version: open, read(2) of 4096 bytes until
 *     end of file, close.
 * A round of untimed calls to each file comes first.
 *
 * Prints "info NAME VALUE" lines, then, once the last round is over, one line
 * per batch:
 *   sample GROUP.FILE ROUND NANOSECONDS-PER-CALL
 * with FILE one of brezlo, plain, floor, floorcopy, param, null, version.
 * Exits 1, with a message on standard error, when a call fails or returns
 * what it should not.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#define NWRITES	   6
#define NREADS	   4
#define MAX_ROUNDS 1000

struct target {
	const char *key;
	const char *path;
	int fd;		    /* write targets: open for the whole run */
	long long expected; /* read targets: bytes per cycle */
};

static struct target writes[NWRITES] = {
	{"write.brezlo", "/proc/brezlo", -1, 0},
	{"write.plain", "/proc/bplain", -1, 0},
	{"write.floor", "/proc/bfloor", -1, 0},
	{"write.floorcopy", "/proc/bfcopy", -1, 0},
	{"write.param", "/sys/module/brezlo/parameters/mask", -1, 0},
	{"write.null", "/dev/null", -1, 0},
};

static struct target reads[NREADS] = {
	{"read.brezlo", "/proc/brezlo", -1, 0},
	{"read.plain", "/proc/bplain", -1, 0},
	{"read.floor", "/proc/bfloor", -1, 0},
	{"read.version", "/proc/version", -1, 0},
};

static char buffer[4096];

/* Nanoseconds per call, by round: writes[i], then reads[i]. */
static double samples[NWRITES + NREADS][MAX_ROUNDS];

static void fail(const char *what, const char *path)
{
	fprintf(stderr, "brezlo-bench: %s %s: %s\n", what, path, strerror(errno));
	exit(1);
}

static long long now_ns(void)
{
	struct timespec ts;

	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
		fail("clock_gettime", "CLOCK_MONOTONIC");
	return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void write_batch(const struct target *t, long n)
{
	long i;

	for (i = 0; i < n; i++) {
		if (write(t->fd, "1\n", 2) != 2)
			fail("write", t->path);
	}
}

/* Returns the number of bytes that the cycles read. */
static long long read_batch(const struct target *t, long n)
{
	long long total = 0;
	long i;

	for (i = 0; i < n; i++) {
		ssize_t got;
		int fd = open(t->path, O_RDONLY);

		if (fd < 0)
			fail("open", t->path);
		while ((got = read(fd, buffer, sizeof(buffer))) > 0)
			total += got;
		if (got < 0)
			fail("read", t->path);
		if (close(fd) != 0)
			fail("close", t->path);
	}
	return total;
}

static long count_arg(const char *arg)
{
	char *end;
	long n = strtol(arg, &end, 10);

	if (*arg == '\0' || *end != '\0' || n < 1) {
		fprintf(stderr, "brezlo-bench: not a count: %s\n", arg);
		exit(2);
	}
	return n;
}

int main(int argc, char **argv)
{
	struct utsname uts;
	long rounds, nwrites, ncycles, round;
	int i;

	if (argc != 4) {
		fprintf(stderr, "usage: brezlo-bench ROUNDS WRITES CYCLES\n");
		return 2;
	}
	rounds = count_arg(argv[1]);
	nwrites = count_arg(argv[2]);
	ncycles = count_arg(argv[3]);
	if (rounds > MAX_ROUNDS) {
		fprintf(stderr, "brezlo-bench: at most %d rounds\n", MAX_ROUNDS);
		return 2;
	}

	if (uname(&uts) == 0)
		printf("info release %s\ninfo machine %s\n", uts.release, uts.machine);
	printf("info rounds %ld\ninfo writes %ld\ninfo cycles %ld\n", rounds, nwrites, ncycles);

	for (i = 0; i < NWRITES; i++) {
		writes[i].fd = open(writes[i].path, O_WRONLY);
		if (writes[i].fd < 0)
			fail("open", writes[i].path);
		write_batch(&writes[i], nwrites);
	}
	for (i = 0; i < NREADS; i++) {
		reads[i].expected = read_batch(&reads[i], 1);
		if (reads[i].expected <= 0) {
			fprintf(stderr, "brezlo-bench: %s is empty\n", reads[i].path);
			return 1;
		}
		if (read_batch(&reads[i], ncycles) != reads[i].expected * ncycles) {
			fprintf(stderr, "brezlo-bench: %s changes its length\n", reads[i].path);
			return 1;
		}
	}
	fflush(stdout);

	for (round = 0; round < rounds; round++) {
		for (i = 0; i < NWRITES; i++) {
			int k = (int)((round + i) % NWRITES);
			long long start = now_ns();

			write_batch(&writes[k], nwrites);
			samples[k][round] = (double)(now_ns() - start) / (double)nwrites;
		}
		for (i = 0; i < NREADS; i++) {
			int k = (int)((round + i) % NREADS);
			long long start = now_ns();
			long long total = read_batch(&reads[k], ncycles);

			samples[NWRITES + k][round] = (double)(now_ns() - start) / (double)ncycles;
			if (total != reads[k].expected * ncycles) {
				fprintf(stderr, "brezlo-bench: %s changes its length\n",
					reads[k].path);
				return 1;
			}
		}
	}

	/* Printed only now, so that the serial line is quiet while the
	 * rounds are timed. */
	for (i = 0; i < NWRITES + NREADS; i++) {
		const struct target *t = i < NWRITES ? &writes[i] : &reads[i - NWRITES];

		for (round = 0; round < rounds; round++)
			printf("sample %s %ld %.1f\n", t->key, round, samples[i][round]);
	}

	for (i = 0; i < NWRITES; i++) {
		if (close(writes[i].fd) != 0)
			fail("close", writes[i].path);
	}
	return 0;
}
