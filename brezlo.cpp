// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * brezlo: KESTRALO case fan control driver.
 *
 * /proc/brezlo shows the fan control register as "status: XX" and stores a
 * number written to it into the register.  While the parameter mask is
 * nonzero, the number is reduced to 1 or 0 before it is stored; while it is 0,
 * the number's low 8 bits are stored as they are.
 *
 * Everything runs in the calling process's context, without locks: the
 * register holds the fan's state, and the last store wins.
 */
#include "kapi/kernel.h"

#define BREZLO_PROC_NAME "brezlo"

/* The fan control register: one byte, mapped by the board kernel at this
 * fixed virtual address before the module is loaded. */
#define FAN_CTRL_REG ((volatile void __iomem *)0xFE8D0006UL)

/* A control write holds at most this many bytes of text; the write buffer has
 * one byte more, which stays zero and terminates the text. */
#define BREZLO_WRITE_MAX 15

static int mask = 1;
module_param(mask, int, 0644);

static struct proc_dir_entry *fan_proc_entry;

static int brezlo_read_state(struct seq_file *m, void *v)
{
	(void)v;
	seq_printf(m, "status: %02x\n", (unsigned int)__raw_readb(FAN_CTRL_REG));
	return 0;
}

static ssize_t brezlo_proc_write(struct file *file, const char __user *buf, size_t count,
				 loff_t *ppos)
{
	char text[BREZLO_WRITE_MAX + 1];
	long value;

	(void)file;
	(void)ppos;
	if (count > BREZLO_WRITE_MAX)
		return -EINVAL;
	/* No bytes, no number: storing 0 here would undo the write before it,
	 * as when a C library ends a writev with an empty segment, which
	 * 2.6.18 hands over as a write of its own. */
	if (count == 0)
		return 0;
	memzero(text, sizeof(text));
	if (copy_from_user(text, buf, count))
		return -EFAULT;

	value = simple_strtol(text, NULL, 0);
	if (READ_ONCE(mask))
		value = value ? 1 : 0;
	__raw_writeb((u8)value, FAN_CTRL_REG);
	return (ssize_t)count;
}

static int brezlo_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, brezlo_read_state, PDE(inode)->data);
}

/* The slots in order up to the last one used, each named by its comment:
 * g++ 3.4 takes no designator in C++ but its "name:", which today's refuse. */
static const struct file_operations brezlo_proc_fops = {
	THIS_MODULE,	   /* owner */
	seq_lseek,	   /* llseek */
	seq_read,	   /* read */
	NULL,		   /* aio_read */
	brezlo_proc_write, /* write */
	NULL,		   /* aio_write */
	NULL,		   /* readdir */
	NULL,		   /* poll */
	NULL,		   /* ioctl */
	NULL,		   /* unlocked_ioctl */
	NULL,		   /* compat_ioctl */
	NULL,		   /* mmap */
	brezlo_proc_open,  /* open */
	NULL,		   /* flush */
	single_release,	   /* release */
};

static int __init brezlo_init_module(void)
{
	fan_proc_entry = create_proc_entry(BREZLO_PROC_NAME, 0, NULL);
	if (fan_proc_entry == NULL) {
		/* The newline ends the line: without it the log would glue the
		 * next message, whoever logs it, onto this one. */
		printk(KERN_ERR "fail to create /proc/" BREZLO_PROC_NAME ".\n");
		return -EBUSY;
	}
	fan_proc_entry->proc_fops = &brezlo_proc_fops;
	printk("FAN control driver initialized.\n");
	return 0;
}

static void __exit brezlo_cleanup_module(void)
{
	remove_proc_entry(BREZLO_PROC_NAME, NULL);
	printk("FAN control driver cleanup.\n");
}

module_init(brezlo_init_module);
module_exit(brezlo_cleanup_module);

MODULE_VERSION("1.99");
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("KESTRALO Case Fan Control Driver");
MODULE_AUTHOR("The brezlo developers");
