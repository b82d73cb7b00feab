// SPDX-License-Identifier: GPL-2.0
/*
 * bench_plain: brezlo's driver as a driver author of 2.6.18's time writes it
 * in plain C, for the benchmarks only.
 *
 * /proc/bplain does what /proc/brezlo does, in the same steps: a write
 * of at most 15 bytes is copied from user space into a zeroed 16-byte buffer
 * on the stack, converted with simple_strtol (base 0), reduced to 1 or 0
 * while the parameter mask is nonzero, and stored into one byte; a read
 * shows that byte as "status: %02x\n" through a single-record sequential
 * file.  The byte is a static byte of this module rather than the fan
 * register, so that it can be loaded beside brezlo on any board.  The
 * file's name is as long as brezlo's (see bench_floor.c).
 *
 * What it costs over /proc/bfcopy is the price of the work itself;
 * what brezlo costs over it is the price of brezlo's design, the C++ module
 * behind its kernel interface.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>
#include <asm/page.h>

#define PLAIN_PROC_NAME "bplain"
#define PLAIN_WRITE_MAX 15

static int mask = 1;
module_param(mask, int, 0644);

/*
 * The byte that the driver stores into, as the real one stores into the fan
 * register.  It has a page of its own, as the register has: QEMU watches
 * every page that holds translated code for stores, which take its slow
 * path then, and this module's code and data share a page.
 */
static unsigned char plain_reg __attribute__((__aligned__(PAGE_SIZE)));

static int plain_show(struct seq_file *m, void *v)
{
	seq_printf(m, "status: %02x\n", (unsigned int)plain_reg);
	return 0;
}

static int plain_open(struct inode *inode, struct file *file)
{
	return single_open(file, plain_show, NULL);
}

static ssize_t plain_write(struct file *file, const char __user *buf,
			   size_t count, loff_t *ppos)
{
	char text[PLAIN_WRITE_MAX + 1];
	long value;

	if (count > PLAIN_WRITE_MAX)
		return -EINVAL;
	memset(text, 0, sizeof(text));
	if (copy_from_user(text, buf, count))
		return -EFAULT;
	value = simple_strtol(text, NULL, 0);
	if (mask)
		value = value ? 1 : 0;
	plain_reg = (unsigned char)value;
	return count;
}

#if KERNEL_VERSION(5, 6, 0) <= LINUX_VERSION_CODE
static const struct proc_ops plain_ops = {
	.proc_open = plain_open,
	.proc_read = seq_read,
	.proc_write = plain_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static int __init plain_init(void)
{
	if (!proc_create(PLAIN_PROC_NAME, 0, NULL, &plain_ops))
		return -EBUSY;
	return 0;
}
#else
static const struct file_operations plain_ops = {
	.owner = THIS_MODULE,
	.open = plain_open,
	.read = seq_read,
	.write = plain_write,
	.llseek = seq_lseek,
	.release = single_release,
};

static int __init plain_init(void)
{
	struct proc_dir_entry *entry =
		create_proc_entry(PLAIN_PROC_NAME, 0, NULL);

	if (!entry)
		return -EBUSY;
	entry->proc_fops = &plain_ops;
	return 0;
}
#endif

static void __exit plain_exit(void)
{
	remove_proc_entry(PLAIN_PROC_NAME, NULL);
}

module_init(plain_init);
module_exit(plain_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("brezlo's driver in plain C, a peer for brezlo's benchmarks");
MODULE_AUTHOR("The brezlo developers");
