// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel binding of brezlo on today's kernels (6.1 to 6.12): our kernel
 * interface (kapi/kernel.h, kapi/today.h) on a kernel that no longer has
 * all of it as 2.6.18 had it.  It translates create_proc_entry and the
 * module's operations table (forwarded from the kernel's proc_ops, the
 * module held from open to release), PDE, printk's level markers, the user
 * copy (the kernel's own, checked one), the parameter's registration and
 * the loader's entry points.  The rest the module calls in the kernel
 * directly.
 */
#include "brezlo_kapi.h"

/* What seq_printf's result is made from. */
BREZLO_CHECK(KAPI_SEQ_SIZE, offsetof(struct seq_file, size) == KAPI_SEQ_SIZE);
BREZLO_CHECK(KAPI_SEQ_COUNT,
	     offsetof(struct seq_file, count) == KAPI_SEQ_COUNT);
BREZLO_SAME_TYPE(KAPI_SEQ_type, size_t,
		 __typeof__(((struct seq_file *)0)->count));

static inline struct kapi_proc_dir_entry *brezlo_ours(struct proc_dir_entry *de)
{
	return (struct kapi_proc_dir_entry *)de;
}

static inline struct proc_dir_entry *
brezlo_theirs(struct kapi_proc_dir_entry *de)
{
	return (struct proc_dir_entry *)de;
}

/* ---- Loader entry points and the parameter ------------------------------ */

/*
 * The module's parameters, registered as the module declares them: the
 * build reads its records (name, type, mode) from the module's object into
 * brezlo_params.h, one BREZLO_PARAM(name, type, perm) each after the
 * declaration of its pointer.  The module hands
 * over a pointer to each variable (brezlo_kapi_param_<name>), so the kernel's
 * own operations for the type parse and print the variable itself.
 */
static int brezlo_param_set_int(const char *val, const struct kernel_param *kp)
{
	struct kernel_param p = *kp;

	p.arg = *(int *const *)kp->arg;
	return param_set_int(val, &p);
}

static int brezlo_param_get_int(char *buffer, const struct kernel_param *kp)
{
	struct kernel_param p = *kp;

	p.arg = *(int *const *)kp->arg;
	return param_get_int(buffer, &p);
}

static const struct kernel_param_ops brezlo_param_ops_int = {
	.set = brezlo_param_set_int,
	.get = brezlo_param_get_int,
};

#define BREZLO_PARAM(name, type, perm)                  \
	module_param_cb(name, &brezlo_param_ops_##type, \
			(void *)&brezlo_kapi_param_##name, perm)
#include "brezlo_params.h"

/* ---- The proc file system ----------------------------------------------- */

/*
 * create_proc_entry makes the real proc file at once, as 2.6.18 did, so that
 * a refused name fails that call; the module sees an entry of our layout and
 * attaches its operations table to it afterwards.  The real file has the
 * binding's operations, which call the module's table as it is at the time
 * of each call: an open before the table is attached is refused.
 */
struct brezlo_entry {
	struct kapi_proc_dir_entry pub; /* what the module sees */
	struct proc_dir_entry *real;
	struct list_head link;
	char name[];
};

/* The entries, newest first: a name given twice is found as 2.6.18's proc
 * finds it, the newest entry first.
 */
static LIST_HEAD(brezlo_entries);
static DEFINE_MUTEX(brezlo_entries_lock);

static struct brezlo_entry *brezlo_entry_of(const struct inode *inode)
{
	return pde_data(inode);
}

/* The module's table behind an open proc file. */
static const struct kapi_file_operations *brezlo_fops_of(struct file *file)
{
	return brezlo_entry_of(file_inode(file))->pub.proc_fops;
}

/* proc_ops have no owner: the module is held from open to release here. */
static int brezlo_fwd_open(struct inode *inode, struct file *file)
{
	const struct kapi_file_operations *fops =
		brezlo_entry_of(inode)->pub.proc_fops;
	int ret = 0;

	if (!fops)
		return -ENODEV;
	if (!try_module_get(fops->owner))
		return -ENODEV;
	if (fops->open)
		ret = fops->open(inode, file);
	if (ret)
		module_put(fops->owner);
	return ret;
}

static int brezlo_fwd_release(struct inode *inode, struct file *file)
{
	const struct kapi_file_operations *fops =
		brezlo_entry_of(inode)->pub.proc_fops;
	int ret = 0;

	if (fops->release)
		ret = fops->release(inode, file);
	module_put(fops->owner);
	return ret;
}

static ssize_t brezlo_fwd_read(struct file *file, char __user *buf,
			       size_t count, loff_t *ppos)
{
	const struct kapi_file_operations *fops = brezlo_fops_of(file);

	return fops->read ? fops->read(file, buf, count, ppos) : -EINVAL;
}

static ssize_t brezlo_fwd_write(struct file *file, const char __user *buf,
				size_t count, loff_t *ppos)
{
	const struct kapi_file_operations *fops = brezlo_fops_of(file);

	return fops->write ? fops->write(file, buf, count, ppos) : -EINVAL;
}

/* Without an llseek of its own a file seeks as the kernel's default does. */
static loff_t brezlo_fwd_llseek(struct file *file, loff_t offset, int origin)
{
	const struct kapi_file_operations *fops = brezlo_fops_of(file);

	return fops->llseek ? fops->llseek(file, offset, origin) :
			      default_llseek(file, offset, origin);
}

static const struct proc_ops brezlo_fwd_ops = {
	.proc_open = brezlo_fwd_open,
	.proc_release = brezlo_fwd_release,
	.proc_read = brezlo_fwd_read,
	.proc_write = brezlo_fwd_write,
	.proc_lseek = brezlo_fwd_llseek,
};

static struct proc_dir_entry *
brezlo_real_parent(struct kapi_proc_dir_entry *parent)
{
	return parent ? container_of(parent, struct brezlo_entry, pub)->real :
			NULL;
}

struct proc_dir_entry *
brezlo_kapi_create_proc_entry(const char *name, umode_t mode,
			      struct proc_dir_entry *parent)
{
	size_t len = strlen(name);
	struct brezlo_entry *e;

	/* A mode without a file type is a regular file; one without
	 * permission bits is 0444.  Directories are not ours to make.
	 */
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	if (!S_ISREG(mode))
		return NULL;
	if (!(mode & 07777))
		mode |= 0444;

	e = kzalloc(sizeof(*e) + len + 1, GFP_KERNEL);
	if (!e)
		return NULL;
	memcpy(e->name, name, len + 1);
	e->pub.name = e->name;
	e->pub.namelen = len;
	e->pub.mode = mode;
	e->pub.nlink = 1;
	e->pub.parent = brezlo_ours(parent);

	mutex_lock(&brezlo_entries_lock);
	e->real = proc_create_data(name, mode,
				   brezlo_real_parent(e->pub.parent),
				   &brezlo_fwd_ops, e);
	if (e->real)
		list_add(&e->link, &brezlo_entries);
	mutex_unlock(&brezlo_entries_lock);
	if (!e->real) {
		kfree(e);
		return NULL;
	}
	return brezlo_theirs(&e->pub);
}

void brezlo_kapi_remove_proc_entry(const char *name,
				   struct proc_dir_entry *parent)
{
	struct brezlo_entry *e;

	mutex_lock(&brezlo_entries_lock);
	list_for_each_entry(e, &brezlo_entries, link) {
		if (e->pub.parent == brezlo_ours(parent) &&
		    !strcmp(e->name, name)) {
			/* Returns once no call is inside the file's
			 * operations.
			 */
			remove_proc_entry(e->name,
					  brezlo_real_parent(e->pub.parent));
			list_del(&e->link);
			kfree(e);
			break;
		}
	}
	mutex_unlock(&brezlo_entries_lock);
}

struct proc_dir_entry *brezlo_kapi_PDE(const struct inode *inode)
{
	return brezlo_theirs(&brezlo_entry_of(inode)->pub);
}

/* ---- User memory, log --------------------------------- */

/* The kernel's checked copy: the object's bounds, fault injection and
 * KASAN where the kernel has them.
 */
unsigned long brezlo_kapi_copy_from_user(void *to, const void __user *from,
					 unsigned long n)
{
	return copy_from_user(to, from, n);
}

int brezlo_kapi_printk(const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	/* "<N>" becomes this kernel's level marker. */
	if (fmt[0] == '<' && fmt[1] >= '0' && fmt[1] <= '7' && fmt[2] == '>')
		ret = vprintk_emit(0, fmt[1] - '0', NULL, fmt + 3, args);
	else
		ret = vprintk(fmt, args);
	va_end(args);
	return ret;
}

/* ---- Load and unload ---------------------------------------------------- */

static int __init brezlo_kapi_load(void)
{
	return brezlo_kapi_init_module();
}

static void __exit brezlo_kapi_unload(void)
{
	brezlo_kapi_cleanup_module();
}

module_init(brezlo_kapi_load);
module_exit(brezlo_kapi_unload);
