// SPDX-License-Identifier: GPL-2.0
/*
 * bench_floor: the least that a proc file costs, for the benchmarks.
 *
 * /proc/bfloor is made the way /proc/brezlo is (mode 0444, root writes
 * it), but does nothing of its own: a write returns its count at once, and a
 * read shows one fixed line of 11 bytes, as long as brezlo's status line,
 * through the same single-record sequential file.  What a benchmark measures
 * on it is the kernel's own proc path: brezlo's figures are read against it.
 *
 * /proc/bfcopy is the same file with the least work that a control
 * write needs: its write copies the bytes in from user space (at most 15, as
 * brezlo takes) and returns the count.  It tells how much of a control
 * write's cost is the kernel's user copy.
 *
 * The names are as long as brezlo's: an open looks the name up, and on
 * ARMv5 the kernel hashes and compares it byte by byte, so that a longer
 * name would cost more on every open (on 6.1 about 100 instructions of a
 * read cycle for bench_floor's 11 bytes against brezlo's 6).
 */
#include <linux/module.h>
#include <linux/version.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>

#define BENCH_FLOOR_NAME "bfloor"
#define BENCH_FLOOR_COPY_NAME "bfcopy"

static int bench_floor_show(struct seq_file *m, void *v)
{
	seq_puts(m, "status: 00\n");
	return 0;
}

static int bench_floor_open(struct inode *inode, struct file *file)
{
	return single_open(file, bench_floor_show, NULL);
}

static ssize_t bench_floor_write(struct file *file, const char __user *buf,
				 size_t count, loff_t *ppos)
{
	return count;
}

static ssize_t bench_floor_copy_write(struct file *file, const char __user *buf,
				      size_t count, loff_t *ppos)
{
	char text[16];

	if (count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buf, count))
		return -EFAULT;
	return count;
}

#if KERNEL_VERSION(5, 6, 0) <= LINUX_VERSION_CODE
static const struct proc_ops bench_floor_copy_ops = {
	.proc_open = bench_floor_open,
	.proc_read = seq_read,
	.proc_write = bench_floor_copy_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static const struct proc_ops bench_floor_ops = {
	.proc_open = bench_floor_open,
	.proc_read = seq_read,
	.proc_write = bench_floor_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};
#else
static const struct file_operations bench_floor_copy_ops = {
	.owner = THIS_MODULE,
	.open = bench_floor_open,
	.read = seq_read,
	.write = bench_floor_copy_write,
	.llseek = seq_lseek,
	.release = single_release,
};

static const struct file_operations bench_floor_ops = {
	.owner = THIS_MODULE,
	.open = bench_floor_open,
	.read = seq_read,
	.write = bench_floor_write,
	.llseek = seq_lseek,
	.release = single_release,
};
#endif

#if KERNEL_VERSION(2, 6, 25) <= LINUX_VERSION_CODE
#define bench_floor_create(name, fops) proc_create(name, 0444, NULL, fops)
#else
/* Before proc_create: the entry is made, then its operations are set. */
static struct proc_dir_entry *
bench_floor_create(const char *name, const struct file_operations *fops)
{
	struct proc_dir_entry *entry = create_proc_entry(name, 0444, NULL);

	if (entry)
		entry->proc_fops = fops;
	return entry;
}
#endif

static int __init bench_floor_init(void)
{
	if (!bench_floor_create(BENCH_FLOOR_NAME, &bench_floor_ops))
		return -ENOMEM;
	if (!bench_floor_create(BENCH_FLOOR_COPY_NAME, &bench_floor_copy_ops)) {
		remove_proc_entry(BENCH_FLOOR_NAME, NULL);
		return -ENOMEM;
	}
	return 0;
}

static void __exit bench_floor_exit(void)
{
	remove_proc_entry(BENCH_FLOOR_COPY_NAME, NULL);
	remove_proc_entry(BENCH_FLOOR_NAME, NULL);
}

module_init(bench_floor_init);
module_exit(bench_floor_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("The floor of a proc file's cost, for brezlo's benchmarks");
MODULE_AUTHOR("The brezlo developers");
