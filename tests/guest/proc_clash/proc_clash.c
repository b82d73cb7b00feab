// SPDX-License-Identifier: GPL-2.0
/*
 * proc_clash: takes the name /proc/brezlo, so that brezlo's load meets a
 * proc file that cannot be made (the guest tests on today's kernels).
 */
#include <linux/module.h>
#include <linux/proc_fs.h>

static const struct proc_ops proc_clash_ops;

static int __init proc_clash_init(void)
{
	return proc_create("brezlo", 0444, NULL, &proc_clash_ops) ? 0 : -EBUSY;
}

static void __exit proc_clash_exit(void)
{
	remove_proc_entry("brezlo", NULL);
}

module_init(proc_clash_init);
module_exit(proc_clash_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Takes /proc/brezlo, for brezlo's tests");
MODULE_AUTHOR("The brezlo developers");
