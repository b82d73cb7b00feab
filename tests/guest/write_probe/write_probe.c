// SPDX-License-Identifier: GPL-2.0
/*
 * write_probe: whether the kernel lets a write to its memory at addr through
 * (the guest tests on today's kernels, which ask it of the operations that
 * brezlo's binding hands the kernel).  Its load reads the byte there and
 * writes it back as it was, through the kernel's accesses that fail instead
 * of faulting: it fails with EFAULT where the write is refused (read-only
 * memory), with ENXIO where nothing can be read, and succeeds otherwise,
 * the byte left as it was.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/uaccess.h>

static unsigned long addr;
module_param(addr, ulong, 0);

static int __init write_probe_init(void)
{
	u8 byte;

	if (copy_from_kernel_nofault(&byte, (void *)addr, 1))
		return -ENXIO;
	if (copy_to_kernel_nofault((void *)addr, &byte, 1))
		return -EFAULT;
	return 0;
}

static void __exit write_probe_exit(void)
{
}

module_init(write_probe_init);
module_exit(write_probe_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Whether a write to kernel memory goes through, for brezlo's guest tests");
MODULE_AUTHOR("The brezlo developers");
