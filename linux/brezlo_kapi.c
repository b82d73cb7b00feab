// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel binding of brezlo: our kernel interface (kapi/kernel.h) on the
 * real kernel that this file is built against.
 *
 * On the board's own kernel, 2.6.18 (KAPI_NATIVE), the interface is the
 * kernel's: the module calls the kernel's symbols and hands it its tables as
 * they are.  This file then only checks, at build time, that the interface's
 * types have the kernel's layout slot by slot, that its declarations are the
 * kernel's (the compiler compares each with the kernel's own), and that the
 * numbers behind the services in place are the kernel's; it has no code.
 *
 * On today's kernels (6.1 to 6.12) it translates what they no longer have
 * as 2.6.18 had it: create_proc_entry and the module's operations table
 * (forwarded from the kernel's proc_ops, the module held from open to
 * release), PDE, printk's level markers, seq_printf's result, the user copy
 * (the kernel's own, checked one), the parameter's registration and the
 * loader's entry points.  The rest the module calls in the kernel directly.
 *
 * The kernel's headers come first; the interface's layouts are included
 * under names of their own (kapi_size_t, struct kapi_file_operations, ...),
 * its declarations in the kernel's types.
 */
#include <linux/version.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/stddef.h>
#include <asm/uaccess.h>

#define BREZLO_BOARD_KERNEL (KERNEL_VERSION(2, 6, 18) == LINUX_VERSION_CODE)
#if !BREZLO_BOARD_KERNEL && (KERNEL_VERSION(6, 1, 0) > LINUX_VERSION_CODE || \
			     KERNEL_VERSION(6, 13, 0) <= LINUX_VERSION_CODE)
#error "brezlo is built and tested for Linux 2.6.18 and 6.1 to 6.12 only"
#endif
#if defined(KAPI_NATIVE) != BREZLO_BOARD_KERNEL
#error "KAPI_NATIVE is for the board's kernel, 2.6.18, and for it alone"
#endif

#define size_t kapi_size_t
#define ssize_t kapi_ssize_t
#define loff_t kapi_loff_t
#define umode_t kapi_umode_t
#define u8 kapi_u8
#define fl_owner_t kapi_fl_owner_t
#define filldir_t kapi_filldir_t
#define read_actor_t kapi_read_actor_t
#define param_set_fn kapi_param_set_fn
#define param_get_fn kapi_param_get_fn
#define file_operations kapi_file_operations
#define proc_dir_entry kapi_proc_dir_entry
#define kernel_param kapi_kernel_param
#include "kapi/types.h"
#undef size_t
#undef ssize_t
#undef loff_t
#undef umode_t
#undef u8
#undef fl_owner_t
#undef filldir_t
#undef read_actor_t
#undef param_set_fn
#undef param_get_fn
#undef file_operations
#undef proc_dir_entry
#undef kernel_param

#define KAPI_LINUX_BINDING
#include "kapi/kernel.h"

/*
 * Checks that fail the build, naming what differs: "size of array
 * 'brezlo_differs_<what>' is negative".  Each is a struct that no code uses.
 */
#define BREZLO_OK(what, ok) char brezlo_differs_##what[(ok) ? 1 : -1]
#define BREZLO_CHECK(what, ok)       \
	struct brezlo_check_##what { \
		BREZLO_OK(what, ok); \
	}
#define BREZLO_SAME(ours, theirs) __builtin_types_compatible_p(ours, theirs)
#define BREZLO_SAME_TYPE(what, ours, theirs) \
	BREZLO_CHECK(what, BREZLO_SAME(ours, theirs))

/* The types that the module and the kernel pass each other. */
BREZLO_SAME_TYPE(size_t, kapi_size_t, size_t);
BREZLO_SAME_TYPE(ssize_t, kapi_ssize_t, ssize_t);
BREZLO_SAME_TYPE(loff_t, kapi_loff_t, loff_t);
BREZLO_SAME_TYPE(umode_t, kapi_umode_t, umode_t);
BREZLO_SAME_TYPE(u8, kapi_u8, u8);

#ifdef KAPI_NATIVE

/*
 * A slot of one of our structs where the kernel's has it, as large, and (for
 * SLOT_TYPED) of the same type.
 */
#define BREZLO_OURS(s, slot) (((struct kapi_##s *)0)->slot)
#define BREZLO_THEIRS(s, slot) (((struct s *)0)->slot)
#define BREZLO_AT(s, slot) \
	(offsetof(struct kapi_##s, slot) == offsetof(struct s, slot))
#define BREZLO_AS_LARGE(s, slot) \
	(sizeof(BREZLO_OURS(s, slot)) == sizeof(BREZLO_THEIRS(s, slot)))
#define BREZLO_SLOT(s, slot)                                            \
	struct brezlo_check_##s##_##slot {                              \
		BREZLO_OK(s##_##slot##_offset, BREZLO_AT(s, slot));     \
		BREZLO_OK(s##_##slot##_size, BREZLO_AS_LARGE(s, slot)); \
	}
#define BREZLO_SLOT_TYPED(s, slot)                                          \
	struct brezlo_check_##s##_##slot {                                  \
		BREZLO_OK(s##_##slot##_offset, BREZLO_AT(s, slot));         \
		BREZLO_OK(s##_##slot##_size, BREZLO_AS_LARGE(s, slot));     \
		BREZLO_OK(s##_##slot##_type,                                \
			  BREZLO_SAME(__typeof__(BREZLO_OURS(s, slot)),     \
				      __typeof__(BREZLO_THEIRS(s, slot)))); \
	}
#define BREZLO_STRUCT(s) \
	BREZLO_CHECK(s##_sizeof, sizeof(struct kapi_##s) == sizeof(struct s))

BREZLO_STRUCT(file_operations);
BREZLO_SLOT_TYPED(file_operations, owner);
BREZLO_SLOT_TYPED(file_operations, llseek);
BREZLO_SLOT_TYPED(file_operations, read);
BREZLO_SLOT_TYPED(file_operations, aio_read);
BREZLO_SLOT_TYPED(file_operations, write);
BREZLO_SLOT_TYPED(file_operations, aio_write);
BREZLO_SLOT_TYPED(file_operations, readdir);
BREZLO_SLOT_TYPED(file_operations, poll);
BREZLO_SLOT_TYPED(file_operations, ioctl);
BREZLO_SLOT_TYPED(file_operations, unlocked_ioctl);
BREZLO_SLOT_TYPED(file_operations, compat_ioctl);
BREZLO_SLOT_TYPED(file_operations, mmap);
BREZLO_SLOT_TYPED(file_operations, open);
BREZLO_SLOT_TYPED(file_operations, flush);
BREZLO_SLOT_TYPED(file_operations, release);
BREZLO_SLOT_TYPED(file_operations, fsync);
BREZLO_SLOT_TYPED(file_operations, aio_fsync);
BREZLO_SLOT_TYPED(file_operations, fasync);
BREZLO_SLOT_TYPED(file_operations, lock);
BREZLO_SLOT_TYPED(file_operations, readv);
BREZLO_SLOT_TYPED(file_operations, writev);
/* Its read actor's descriptor is a struct without a tag. */
BREZLO_SLOT(file_operations, sendfile);
BREZLO_SLOT_TYPED(file_operations, sendpage);
BREZLO_SLOT_TYPED(file_operations, get_unmapped_area);
BREZLO_SLOT_TYPED(file_operations, check_flags);
BREZLO_SLOT_TYPED(file_operations, dir_notify);
BREZLO_SLOT_TYPED(file_operations, flock);
BREZLO_SLOT_TYPED(file_operations, splice_write);
BREZLO_SLOT_TYPED(file_operations, splice_read);

/* The slots that point to our structs are checked as places. */
BREZLO_STRUCT(proc_dir_entry);
BREZLO_SLOT_TYPED(proc_dir_entry, low_ino);
BREZLO_SLOT_TYPED(proc_dir_entry, namelen);
BREZLO_SLOT_TYPED(proc_dir_entry, name);
BREZLO_SLOT_TYPED(proc_dir_entry, mode);
BREZLO_SLOT_TYPED(proc_dir_entry, nlink);
BREZLO_SLOT_TYPED(proc_dir_entry, uid);
BREZLO_SLOT_TYPED(proc_dir_entry, gid);
BREZLO_SLOT_TYPED(proc_dir_entry, size);
BREZLO_SLOT_TYPED(proc_dir_entry, proc_iops);
BREZLO_SLOT(proc_dir_entry, proc_fops);
BREZLO_SLOT_TYPED(proc_dir_entry, get_info);
BREZLO_SLOT_TYPED(proc_dir_entry, owner);
BREZLO_SLOT(proc_dir_entry, next);
BREZLO_SLOT(proc_dir_entry, parent);
BREZLO_SLOT(proc_dir_entry, subdir);
BREZLO_SLOT_TYPED(proc_dir_entry, data);
BREZLO_SLOT_TYPED(proc_dir_entry, read_proc);
BREZLO_SLOT_TYPED(proc_dir_entry, write_proc);
BREZLO_SLOT(proc_dir_entry, count);
BREZLO_SLOT_TYPED(proc_dir_entry, deleted);
BREZLO_SLOT_TYPED(proc_dir_entry, set);

BREZLO_STRUCT(kernel_param);
BREZLO_SLOT_TYPED(kernel_param, name);
BREZLO_SLOT_TYPED(kernel_param, perm);
BREZLO_SLOT(kernel_param, set);
BREZLO_SLOT(kernel_param, get);
BREZLO_SLOT_TYPED(kernel_param, arg);

/* The numbers behind what is in place: the thread's record at the base of
 * the kernel stack, its address limit, a proc inode's entry.
 */
BREZLO_CHECK(KAPI_THREAD_SIZE, THREAD_SIZE == KAPI_THREAD_SIZE);
BREZLO_CHECK(KAPI_ADDR_LIMIT,
	     offsetof(struct thread_info, addr_limit) == KAPI_ADDR_LIMIT);
BREZLO_SAME_TYPE(KAPI_ADDR_LIMIT_type, unsigned long, mm_segment_t);
BREZLO_CHECK(KAPI_PDE_BEFORE_INODE,
	     offsetof(struct proc_inode, vfs_inode) -
			     offsetof(struct proc_inode, pde) ==
		     KAPI_PDE_BEFORE_INODE);

#else /* !KAPI_NATIVE: today's kernels */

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

#endif /* KAPI_NATIVE */
