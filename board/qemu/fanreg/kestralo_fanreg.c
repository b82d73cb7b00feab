// SPDX-License-Identifier: GPL-2.0
/*
 * kestralo_fanreg: the fan control register of the emulated KESTRALO board.
 *
 * QEMU's versatilepb has no fan control register.  This module of the
 * emulated board holds a byte that stands in for it, in a page of its own:
 *   - brezlo's module stores to it and loads from it in place, through
 *     kestralo_fanreg (kestralo_standin.c, an object of its brezlo.ko);
 *   - user space reaches it as on the KESTRALO, at physical address
 *     0xFE8D0006 through /dev/mem (busybox devmem 0xFE8D0006 8 [VALUE]):
 *     this module is the board's /dev/mem (the kernel's own is configured
 *     out), and maps that page, and no other, at that address.
 * Like the register it outlives loads and unloads of brezlo: the board loads
 * this module at boot.  On the board's checking kernels brezlo's stand-in
 * counts the module's loads and stores here (kestralo_fanreg_loads and
 * _stores); the tests read the counts, and set them back to 0, as this module's parameters
 * loads and stores (user space's accesses through /dev/mem are not counted).  QEMU models no caches, so the kernel's and user
 * space's mappings of the page see the same byte.
 */
#include <linux/module.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/fs.h>
#include <linux/gfp.h>

#define KESTRALO_FANREG_MODULE
#include "kestralo_fanreg.h"

static unsigned long kestralo_fanreg_page;

/* The register's byte in that page. */
u8 *kestralo_fanreg;
EXPORT_SYMBOL_GPL(kestralo_fanreg);

unsigned long kestralo_fanreg_loads;
EXPORT_SYMBOL_GPL(kestralo_fanreg_loads);
unsigned long kestralo_fanreg_stores;
EXPORT_SYMBOL_GPL(kestralo_fanreg_stores);
module_param_named(loads, kestralo_fanreg_loads, ulong, 0644);
MODULE_PARM_DESC(loads, "brezlo's loads of the register (checking kernels)");
module_param_named(stores, kestralo_fanreg_stores, ulong, 0644);
MODULE_PARM_DESC(stores, "brezlo's stores to the register (checking kernels)");

static int kestralo_mem_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (vma->vm_pgoff != KESTRALO_FANREG_ADDR >> PAGE_SHIFT ||
	    vma->vm_end - vma->vm_start != PAGE_SIZE)
		return -EINVAL;
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	return remap_pfn_range(vma, vma->vm_start,
			       virt_to_pfn((void *)kestralo_fanreg_page),
			       PAGE_SIZE, vma->vm_page_prot);
}

static const struct file_operations kestralo_mem_fops = {
	.owner = THIS_MODULE,
	.mmap = kestralo_mem_mmap,
};

static struct miscdevice kestralo_mem = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "mem",
	.fops = &kestralo_mem_fops,
	.mode = 0600,
};

static int __init kestralo_fanreg_init(void)
{
	int ret;

	kestralo_fanreg_page = get_zeroed_page(GFP_KERNEL);
	if (!kestralo_fanreg_page)
		return -ENOMEM;
	kestralo_fanreg = (u8 *)kestralo_fanreg_page +
			  (KESTRALO_FANREG_ADDR & ~PAGE_MASK);
	ret = misc_register(&kestralo_mem);
	if (ret)
		free_page(kestralo_fanreg_page);
	return ret;
}

static void __exit kestralo_fanreg_exit(void)
{
	misc_deregister(&kestralo_mem);
	free_page(kestralo_fanreg_page);
}

module_init(kestralo_fanreg_init);
module_exit(kestralo_fanreg_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Fan control register of the emulated KESTRALO board");
MODULE_AUTHOR("The brezlo developers");
