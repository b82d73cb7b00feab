// SPDX-License-Identifier: GPL-2.0
/*
 * The emulated KESTRALO's stand-in for the fan control register, as brezlo
 * reaches it: an object of brezlo.ko that the emulated board's build adds on
 * today's kernels (board/qemu/build, BREZLO_IO_STANDIN in Kbuild), which
 * have no register at the module's address.  The module's byte accesses at
 * the register's address reach, in place, the byte that kestralo_fanreg
 * keeps (kestralo_fanreg.c, loaded at boot); an access at any other address
 * warns, as it would fault on the board.  Where the build records the
 * module's accesses (on the checking kernels), each goes to kestralo_fanreg's
 * counts.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/bug.h>

#define KAPI_LINUX_BINDING
#include "kapi/kernel.h"
#include "kestralo_fanreg.h"

static void kestralo_standin_miss(const void *addr)
{
	WARN(1,
	     "kestralo: no register at %08lx, the fan control register is at %08lx\n",
	     (unsigned long)addr, KESTRALO_FANREG_ADDR);
}

static void kestralo_standin_record(int store, u8 value)
{
	if (store)
		WRITE_ONCE(kestralo_fanreg_stores, kestralo_fanreg_stores + 1);
	else
		WRITE_ONCE(kestralo_fanreg_loads, kestralo_fanreg_loads + 1);
}

const struct kapi_io_standin kapi_io_standin = {
	.byte = &kestralo_fanreg,
	.miss = kestralo_standin_miss,
	.record = kestralo_standin_record,
};
