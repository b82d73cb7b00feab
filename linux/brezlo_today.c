// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel binding of brezlo on today's kernels (6.1 to 6.12): our kernel
 * interface (kapi/kernel.h, kapi/today.h) on a kernel that no longer has
 * all of it as 2.6.18 had it.  It translates create_proc_entry and the
 * module's operations table (forwarded from the kernel's proc_ops, the
 * module held from open to release), PDE, printk's level markers, the
 * parameter's registration and the loader's entry points; and it checks that
 * the user copy that the module makes in place is this kernel's.  The rest
 * the module calls in the kernel directly.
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
 * attaches its operations table to it afterwards.  The kernel's operations
 * of the real file are filled from the module's table once the module's
 * load routine has returned, still within the load, in memory that the
 * kernel makes read-only after it (__ro_after_init): the kernel then calls
 * the module's read, write and seek itself, as it calls a driver's own
 * proc_ops.  Only open and release are the binding's, which hold the module
 * from one to the other (proc_ops have no owner) and refuse an open before
 * the operations are filled.  So the module's entries are made by its load
 * routine, at most BREZLO_ENTRIES of them; an entry made later is refused.
 */
#define BREZLO_ENTRIES 4

struct brezlo_entry {
	struct kapi_proc_dir_entry pub; /* what the module sees */
	struct proc_dir_entry *real;
	struct proc_ops *ops; /* the real file's, in brezlo_ops */
	struct list_head link;
	char name[];
};

static struct proc_ops brezlo_ops[BREZLO_ENTRIES] __ro_after_init;
static unsigned int brezlo_ops_used;
/* While the module's load routine runs, and until the operations are
 * filled: entries may be made, files not opened.
 */
static bool brezlo_loading;

/* The entries, newest first: a name given twice is found as 2.6.18's proc
 * finds it, the newest entry first.
 */
static LIST_HEAD(brezlo_entries);
static DEFINE_MUTEX(brezlo_entries_lock);

static struct brezlo_entry *brezlo_entry_of(const struct inode *inode)
{
	return pde_data(inode);
}

static int brezlo_proc_open(struct inode *inode, struct file *file)
{
	const struct kapi_file_operations *fops =
		brezlo_entry_of(inode)->pub.proc_fops;
	int ret = 0;

	if (READ_ONCE(brezlo_loading) || !fops)
		return -ENODEV;
	if (!try_module_get(fops->owner))
		return -ENODEV;
	if (fops->open)
		ret = fops->open(inode, file);
	if (ret)
		module_put(fops->owner);
	return ret;
}

static int brezlo_proc_release(struct inode *inode, struct file *file)
{
	const struct kapi_file_operations *fops =
		brezlo_entry_of(inode)->pub.proc_fops;
	int ret = 0;

	if (fops->release)
		ret = fops->release(inode, file);
	module_put(fops->owner);
	return ret;
}

/* What 2.6.18 answers for a table without read or write. */
static ssize_t brezlo_no_read(struct file *file, char __user *buf, size_t count,
			      loff_t *ppos)
{
	return -EINVAL;
}

static ssize_t brezlo_no_write(struct file *file, const char __user *buf,
			       size_t count, loff_t *ppos)
{
	return -EINVAL;
}

/*
 * Fills the operations of each entry from the module's table, as it is at
 * the end of the load.  Without an llseek of its own a file seeks as the
 * kernel's default does.
 */
static void brezlo_fill_ops(void)
{
	const struct kapi_file_operations *fops;
	struct brezlo_entry *e;

	mutex_lock(&brezlo_entries_lock);
	list_for_each_entry(e, &brezlo_entries, link) {
		fops = e->pub.proc_fops;
		if (!fops)
			continue;
		e->ops->proc_read = fops->read ? fops->read : brezlo_no_read;
		e->ops->proc_write = fops->write ? fops->write :
						   brezlo_no_write;
		if (fops->llseek)
			e->ops->proc_lseek = fops->llseek;
	}
	mutex_unlock(&brezlo_entries_lock);
}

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

	if (!brezlo_loading || brezlo_ops_used == BREZLO_ENTRIES)
		return NULL;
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
	e->ops = &brezlo_ops[brezlo_ops_used];
	e->ops->proc_open = brezlo_proc_open;
	e->ops->proc_release = brezlo_proc_release;
	/* Set now: the kernel notes at creation whether the file can seek. */
	e->ops->proc_lseek = default_llseek;
	e->real = proc_create_data(
		name, mode, brezlo_real_parent(e->pub.parent), e->ops, e);
	if (e->real) {
		list_add(&e->link, &brezlo_entries);
		brezlo_ops_used++;
	}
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

/* The module's copy from user space is the kernel's, in place
 * (kapi/today.h): what it needs of this kernel.
 */
BREZLO_CHECK(task_size_is_KAPI_TASK_SIZE, TASK_SIZE_MAX == KAPI_TASK_SIZE);
#ifndef INLINE_COPY_FROM_USER
#error "this kernel's copy_from_user is not the inline one that kapi/today.h makes in place"
#endif
#if defined(CONFIG_CPU_SW_DOMAIN_PAN) ||                                \
	defined(CONFIG_UACCESS_WITH_MEMCPY) || defined(CONFIG_KCSAN) || \
	defined(CONFIG_KMSAN)
#error "this kernel's copy_from_user has parts that kapi/today.h does not make in place"
#endif
#if defined(CONFIG_HARDENED_USERCOPY) !=                         \
		defined(KAPI_CONFIG_HARDENED_USERCOPY) ||        \
	defined(CONFIG_KASAN) != defined(KAPI_CONFIG_KASAN) ||   \
	defined(CONFIG_FAULT_INJECTION_USERCOPY) !=              \
		defined(KAPI_CONFIG_FAULT_INJECTION_USERCOPY) || \
	(defined(CONFIG_PROVE_LOCKING) ||                        \
	 defined(CONFIG_DEBUG_ATOMIC_SLEEP)) !=                  \
		defined(KAPI_CONFIG_MIGHT_FAULT)
#error "the build's KAPI_CONFIG_* (Kbuild) are not this kernel's configuration"
#endif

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
	int ret;

	brezlo_loading = true;
	ret = brezlo_kapi_init_module();
	if (!ret)
		brezlo_fill_ops();
	WRITE_ONCE(brezlo_loading, false);
	return ret;
}

static void __exit brezlo_kapi_unload(void)
{
	brezlo_kapi_cleanup_module();
}

module_init(brezlo_kapi_load);
module_exit(brezlo_kapi_unload);
