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

/* The write as copy_to_kernel_nofault makes it, which the kernel does not
 * export: the architecture's store, which a fault ends at the label.  Not in
 * .init.text, which the kernel's table of such stores may not name.
 */
static noinline int write_back(void *dst, const u8 *byte)
{
	int ret = 0;

	pagefault_disable();
	__put_kernel_nofault(dst, byte, u8, refused);
	goto done;
refused:
	ret = -EFAULT;
done:
	pagefault_enable();
	return ret;
}

static int __init write_probe_init(void)
{
	u8 byte;

	if (copy_from_kernel_nofault(&byte, (void *)addr, 1))
		return -ENXIO;
	return write_back((void *)addr, &byte);
}

static void __exit write_probe_exit(void)
{
}

module_init(write_probe_init);
module_exit(write_probe_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Whether a write to kernel memory goes through");
MODULE_AUTHOR("The brezlo developers");
