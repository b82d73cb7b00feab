/* brezlo-test's count of the module's accesses to the register: see cases.h. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cases.h"
#include "harness.h"

/* The counts that the emulated board's register keeps on today's checking
 * kernels (board/qemu/fanreg), which writing 0 sets back. */
#define COUNTS "/sys/module/kestralo_fanreg/parameters/"

int have_access_counts(void)
{
	return !access(COUNTS "stores", F_OK);
}

static void reset_counts(void)
{
	put_file(COUNTS "loads", "0");
	put_file(COUNTS "stores", "0");
}

/* Reports the counts since the last reset against those wanted. */
static int counts_are(const char *name, long loads, long stores)
{
	long got_loads = get_number(COUNTS "loads"), got_stores = get_number(COUNTS "stores");

	if (got_loads == loads && got_stores == stores)
		return 1;
	ksft_print_msg("%ld loads and %ld stores, wanted %ld and %ld\n", got_loads, got_stores,
		       loads, stores);
	ksft_test_result_fail("%s\n", name);
	return 0;
}

void register_accesses(const void *arg)
{
	static const struct {
		const char *mask, *text;
		unsigned char stored;
	} writes[] = {
		{ "1", "0x1f", 0x01 },
		{ "1", "0", 0x00 },
		{ "0", "0x1f", 0x1f },
		{ "0", "511", 0xff },
	};
	char name[128], buf[64];
	size_t i;
	long n;
	int fd;

	(void)arg; /* each is a test of its own */
	for (i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		snprintf(name, sizeof(name),
			 "a control write of \"%s\" with mask %s stores once, the byte %02x",
			 writes[i].text, writes[i].mask, writes[i].stored);
		set_mask_text(writes[i].mask);
		*reg = PRESET;
		fd = open_proc(O_WRONLY);
		reset_counts();
		n = write_result(fd, writes[i].text, strlen(writes[i].text));
		if (counts_are(name, 0, 1))
			check_write(name, n, (long)strlen(writes[i].text), writes[i].stored);
		close(fd);
	}
	set_mask(1);
	*reg = 0x3c;
	fd = open_proc(O_RDONLY);
	reset_counts();
	n = read_all(fd, buf, sizeof(buf), 4);
	close(fd);
	if (counts_are("a status line read in pieces loads the register once", 1, 0))
		check_line("a status line read in pieces loads the register once", n, buf, 0x3c);
}
