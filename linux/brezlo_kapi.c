// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel binding of brezlo: our kernel interface (kapi/kernel.h), the
 * services of the board's 2.6.18 kernel, implemented with the services of the
 * real kernel that this file is built against.  It only translates: every
 * call does what the 2.6.18 service did, through what this kernel has.
 *
 * The module (brezlo.cpp) reaches every service through the link name
 * brezlo_kapi_<name>.  This file includes the kernel's headers first, then
 * our header with the clashing names renamed, so that the compiler checks each
 * definition here against the declaration that the module was built with.
 *
 * What differs from kernel to kernel, by LINUX_VERSION_CODE:
 *   - the proc file: create_proc_entry before 2.6.25, proc_create with a
 *     file_operations table from 2.6.25, with a proc_ops table from 5.6;
 *   - the module held from open to release (try_module_get/module_put), which
 *     proc itself no longer does from 5.6 (harmless where it still does);
 *   - the level prefix "<N>" of a log line, which printk reads from the text
 *     until 3.6 and from its own marker KERN_SOH afterwards;
 *   - memzero, which ARM kernels dropped (2.6.28): memset then;
 *   - seq_printf, which returns nothing from 3.19.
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
#include <linux/uaccess.h>
#include <linux/io.h>

/* Our header, with the names that the kernel's headers already define turned
 * into our structure tags and link names; the kernel's macros of the same
 * names are saved around it. */
#pragma push_macro("printk")
#pragma push_macro("copy_from_user")
#pragma push_macro("memzero")
#pragma push_macro("simple_strtol")
#pragma push_macro("create_proc_entry")
#pragma push_macro("remove_proc_entry")
#pragma push_macro("PDE")
#pragma push_macro("single_open")
#pragma push_macro("seq_read")
#pragma push_macro("seq_lseek")
#pragma push_macro("single_release")
#pragma push_macro("seq_printf")
#pragma push_macro("__raw_readb")
#pragma push_macro("__raw_writeb")
#undef printk
#undef copy_from_user
#undef memzero
#undef simple_strtol
#undef create_proc_entry
#undef remove_proc_entry
#undef PDE
#undef single_open
#undef seq_read
#undef seq_lseek
#undef single_release
#undef seq_printf
#undef __raw_readb
#undef __raw_writeb
#define size_t		  kapi_size_t
#define ssize_t		  kapi_ssize_t
#define loff_t		  kapi_loff_t
#define mode_t		  kapi_mode_t
#define u8		  kapi_u8
#define fl_owner_t	  kapi_fl_owner_t
#define filldir_t	  kapi_filldir_t
#define file_operations	  kapi_file_operations
#define proc_dir_entry	  kapi_proc_dir_entry
#define printk		  brezlo_kapi_printk
#define copy_from_user	  brezlo_kapi_copy_from_user
#define memzero		  brezlo_kapi_memzero
#define simple_strtol	  brezlo_kapi_simple_strtol
#define create_proc_entry brezlo_kapi_create_proc_entry
#define remove_proc_entry brezlo_kapi_remove_proc_entry
#define PDE		  brezlo_kapi_PDE
#define single_open	  brezlo_kapi_single_open
#define seq_read	  brezlo_kapi_seq_read
#define seq_lseek	  brezlo_kapi_seq_lseek
#define single_release	  brezlo_kapi_single_release
#define seq_printf	  brezlo_kapi_seq_printf
#define __raw_readb	  brezlo_kapi___raw_readb
#define __raw_writeb	  brezlo_kapi___raw_writeb
#define KAPI_LINUX_BINDING
#include "kapi/kernel.h"
#undef size_t
#undef ssize_t
#undef loff_t
#undef mode_t
#undef u8
#undef fl_owner_t
#undef filldir_t
#undef file_operations
#undef proc_dir_entry
#undef printk
#undef copy_from_user
#undef memzero
#undef simple_strtol
#undef create_proc_entry
#undef remove_proc_entry
#undef PDE
#undef single_open
#undef seq_read
#undef seq_lseek
#undef single_release
#undef seq_printf
#undef __raw_readb
#undef __raw_writeb
#pragma pop_macro("printk")
#pragma pop_macro("copy_from_user")
#pragma pop_macro("memzero")
#pragma pop_macro("simple_strtol")
#pragma pop_macro("create_proc_entry")
#pragma pop_macro("remove_proc_entry")
#pragma pop_macro("PDE")
#pragma pop_macro("single_open")
#pragma pop_macro("seq_read")
#pragma pop_macro("seq_lseek")
#pragma pop_macro("single_release")
#pragma pop_macro("seq_printf")
#pragma pop_macro("__raw_readb")
#pragma pop_macro("__raw_writeb")

#define BREZLO_PROC_OPS	   (LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0))
#define BREZLO_PROC_CREATE (LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 25))

/* ---- Loader entry points and the parameter ------------------------------ */

/* The module's load and unload routines (module_init/module_exit in our
 * header), under their link names. */
extern int brezlo_kapi_init_module(void);
extern void brezlo_kapi_cleanup_module(void);

/*
 * The module's variable `mask', registered here as the int parameter "mask",
 * mode 0644, parsed and printed by the kernel's own int operations.  The
 * module hands over a pointer to it (brezlo_kapi_param_mask), so the
 * operations get the variable itself; the module declares the parameter's
 * type in its own metadata.
 */
extern int *const brezlo_kapi_param_mask;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
#define BREZLO_PARAM_CONST const
#else
#define BREZLO_PARAM_CONST
#endif

static int brezlo_param_set_int(const char *val, BREZLO_PARAM_CONST struct kernel_param *kp)
{
	struct kernel_param p = *kp;

	p.arg = *(int *const *)kp->arg;
	return param_set_int(val, &p);
}

static int brezlo_param_get_int(char *buffer, BREZLO_PARAM_CONST struct kernel_param *kp)
{
	struct kernel_param p = *kp;

	p.arg = *(int *const *)kp->arg;
	return param_get_int(buffer, &p);
}

#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36)
static const struct kernel_param_ops brezlo_param_ops_int = {
	.set = brezlo_param_set_int,
	.get = brezlo_param_get_int,
};
module_param_cb(mask, &brezlo_param_ops_int, (void *)&brezlo_kapi_param_mask, 0644);
#else
module_param_call(mask, brezlo_param_set_int, brezlo_param_get_int, (void *)&brezlo_kapi_param_mask,
		  0644);
#endif

/* ---- The proc file system ----------------------------------------------- */

/*
 * create_proc_entry hands the module an entry of our layout; the module
 * attaches its operations table to it afterwards.  The real proc file gets
 * the table translated into this kernel's, so it is attached once the table
 * is there: for an entry made while the module's load routine runs, right
 * after that routine has returned; for one made later, at once.  Before 2.6.25
 * the real entry is made at once, as there, and only its table waits.
 */
struct brezlo_entry {
	struct kapi_proc_dir_entry pub; /* what the module sees */
	struct proc_dir_entry *real;	/* null until attached (2.6.25 on) */
	struct list_head link;
#if BREZLO_PROC_OPS
	struct proc_ops ops;
#else
	struct file_operations ops;
#endif
	char name[];
};

static LIST_HEAD(brezlo_entries);
static DEFINE_MUTEX(brezlo_entries_lock);
static bool brezlo_loading;

static struct brezlo_entry *brezlo_entry_of(const struct inode *inode)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0)
	return pde_data(inode);
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(3, 10, 0)
	return PDE_DATA(inode);
#else
	return PDE(inode)->data;
#endif
}

/* The module's open and release, with the module held in between. */
static int brezlo_fwd_open(struct inode *inode, struct file *file)
{
	const struct kapi_file_operations *fops = brezlo_entry_of(inode)->pub.proc_fops;
	int ret = 0;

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
	const struct kapi_file_operations *fops = brezlo_entry_of(inode)->pub.proc_fops;
	int ret = 0;

	if (fops->release)
		ret = fops->release(inode, file);
	module_put(fops->owner);
	return ret;
}

/* Translates the module's table into this kernel's.  The operations whose
 * signature is the kernel's are taken as they are; a slot that this kernel's
 * table of a proc file has no place for is a bug in the module. */
static void brezlo_translate(struct brezlo_entry *e)
{
	const struct kapi_file_operations *f = e->pub.proc_fops;

	memset(&e->ops, 0, sizeof(e->ops));
	if (!f)
		return;
	WARN(f->aio_read || f->aio_write || f->readdir || f->ioctl || f->flush || f->fsync ||
		     f->aio_fsync || f->fasync || f->lock || f->flock,
	     "brezlo: /proc/%s: operation not supported by this kernel's proc\n", e->name);
#if BREZLO_PROC_OPS
	e->ops.proc_open = brezlo_fwd_open;
	e->ops.proc_release = brezlo_fwd_release;
	e->ops.proc_read = f->read;
	e->ops.proc_write = f->write;
	e->ops.proc_lseek = f->llseek;
	e->ops.proc_poll = f->poll;
	e->ops.proc_ioctl = f->unlocked_ioctl;
#ifdef CONFIG_COMPAT
	e->ops.proc_compat_ioctl = f->compat_ioctl;
#endif
	e->ops.proc_mmap = f->mmap;
#else
	e->ops.owner = f->owner;
	e->ops.open = brezlo_fwd_open;
	e->ops.release = brezlo_fwd_release;
	e->ops.read = f->read;
	e->ops.write = f->write;
	e->ops.llseek = f->llseek;
	e->ops.poll = f->poll;
	e->ops.unlocked_ioctl = f->unlocked_ioctl;
#ifdef CONFIG_COMPAT
	e->ops.compat_ioctl = f->compat_ioctl;
#endif
	e->ops.mmap = f->mmap;
#endif
}

static struct proc_dir_entry *brezlo_real_parent(struct kapi_proc_dir_entry *parent)
{
	return parent ? container_of(parent, struct brezlo_entry, pub)->real : NULL;
}

/* Gives the entry its real proc file with the module's operations. */
static int brezlo_attach(struct brezlo_entry *e)
{
	brezlo_translate(e);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26)
	e->real = proc_create_data(e->name, e->pub.mode, brezlo_real_parent(e->pub.parent), &e->ops,
				   e);
	return e->real ? 0 : -EBUSY;
#elif BREZLO_PROC_CREATE
	e->real = proc_create(e->name, e->pub.mode, brezlo_real_parent(e->pub.parent), &e->ops);
	if (e->real)
		e->real->data = e;
	return e->real ? 0 : -EBUSY;
#else
	e->real->proc_fops = &e->ops;
	return 0;
#endif
}

static void brezlo_free(struct brezlo_entry *e)
{
	list_del(&e->link);
	kfree(e);
}

struct kapi_proc_dir_entry *brezlo_kapi_create_proc_entry(const char *name, kapi_mode_t mode,
							  struct kapi_proc_dir_entry *parent)
{
	size_t len = strlen(name);
	struct brezlo_entry *e;

	/* A mode without a file type is a regular file; one without
	 * permission bits is 0444.  Directories are not ours to make. */
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	if (!S_ISREG(mode))
		return NULL;
	if (!(mode & S_IALLUGO))
		mode |= S_IRUGO;

	e = kzalloc(sizeof(*e) + len + 1, GFP_KERNEL);
	if (!e)
		return NULL;
	memcpy(e->name, name, len + 1);
	e->pub.name = e->name;
	e->pub.namelen = len;
	e->pub.mode = mode;
	e->pub.nlink = 1;
	e->pub.parent = parent;
#if !BREZLO_PROC_CREATE
	e->real = create_proc_entry(name, mode, brezlo_real_parent(parent));
	if (!e->real) {
		kfree(e);
		return NULL;
	}
	e->real->data = e;
	e->pub.low_ino = e->real->low_ino;
#endif

	mutex_lock(&brezlo_entries_lock);
	list_add_tail(&e->link, &brezlo_entries);
	if (!brezlo_loading && brezlo_attach(e)) {
		brezlo_free(e);
		e = NULL;
	}
	mutex_unlock(&brezlo_entries_lock);
	return e ? &e->pub : NULL;
}

void brezlo_kapi_remove_proc_entry(const char *name, struct kapi_proc_dir_entry *parent)
{
	struct brezlo_entry *e;

	mutex_lock(&brezlo_entries_lock);
	list_for_each_entry(e, &brezlo_entries, link)
	{
		if (e->pub.parent == parent && !strcmp(e->name, name)) {
			/* Returns once no call is inside the file's operations. */
			if (e->real)
				remove_proc_entry(e->name, brezlo_real_parent(parent));
			brezlo_free(e);
			break;
		}
	}
	mutex_unlock(&brezlo_entries_lock);
}

struct kapi_proc_dir_entry *brezlo_kapi_PDE(const struct inode *inode)
{
	return &brezlo_entry_of(inode)->pub;
}

/* ---- Single-record sequential files ------------------------------------- */

int brezlo_kapi_single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	return single_open(file, show, data);
}

kapi_ssize_t brezlo_kapi_seq_read(struct file *file, char __user *buf, kapi_size_t size,
				  kapi_loff_t *ppos)
{
	return seq_read(file, buf, size, ppos);
}

kapi_loff_t brezlo_kapi_seq_lseek(struct file *file, kapi_loff_t offset, int origin)
{
	return seq_lseek(file, offset, origin);
}

int brezlo_kapi_single_release(struct inode *inode, struct file *file)
{
	return single_release(inode, file);
}

/* 0, or -1 when the text did not fit the sequential file's buffer. */
int brezlo_kapi_seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 19, 0)
	seq_vprintf(m, fmt, args);
	ret = seq_has_overflowed(m) ? -1 : 0;
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(3, 11, 0)
	ret = seq_vprintf(m, fmt, args);
#else
	{
		char text[128];

		vsnprintf(text, sizeof(text), fmt, args);
		ret = seq_puts(m, text);
	}
#endif
	va_end(args);
	return ret;
}

/* ---- User memory, strings, log ------------------------------------------ */

unsigned long brezlo_kapi_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	return copy_from_user(to, from, n);
}

void brezlo_kapi_memzero(void *ptr, kapi_size_t n)
{
#ifdef memzero
	memzero(ptr, n);
#else
	memset(ptr, 0, n);
#endif
}

long brezlo_kapi_simple_strtol(const char *cp, char **endp, unsigned int base)
{
	return simple_strtol(cp, endp, base);
}

int brezlo_kapi_printk(const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 6, 0)
	/* "<N>" becomes this kernel's level marker. */
	if (fmt[0] == '<' && fmt[1] >= '0' && fmt[1] <= '7' && fmt[2] == '>') {
		struct va_format vaf = {.fmt = fmt + 3, .va = &args};

		ret = printk("%c%c%pV", KERN_SOH_ASCII, fmt[1], &vaf);
	} else {
		ret = vprintk(fmt, args);
	}
#else
	ret = vprintk(fmt, args);
#endif
	va_end(args);
	return ret;
}

/* ---- The fan control register ------------------------------------------- */

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19) || defined(CONFIG_MACH_KESTRALO)
/* The board's kernel maps the register at the module's fixed address. */
kapi_u8 brezlo_kapi___raw_readb(const volatile void __iomem *addr)
{
	return __raw_readb(addr);
}

void brezlo_kapi___raw_writeb(kapi_u8 value, volatile void __iomem *addr)
{
	__raw_writeb(value, addr);
}
#else
/*
 * Any other kernel has no fan control register at the module's address: the
 * module's byte accesses reach a stand-in byte instead.  That byte is the one
 * that kestralo_fanreg points to when a module of the emulated board
 * (board/qemu/fanreg) provides it, so that it outlives loads of brezlo and
 * user space can read and preset it; otherwise a byte of this module.
 */
extern u8 *kestralo_fanreg __attribute__((weak));
static u8 brezlo_fanreg_fallback;

static u8 *brezlo_fanreg(void)
{
	return &kestralo_fanreg ? kestralo_fanreg : &brezlo_fanreg_fallback;
}

kapi_u8 brezlo_kapi___raw_readb(const volatile void __iomem *addr)
{
	return *(volatile u8 *)brezlo_fanreg();
}

void brezlo_kapi___raw_writeb(kapi_u8 value, volatile void __iomem *addr)
{
	*(volatile u8 *)brezlo_fanreg() = value;
}
#endif

/* ---- Load and unload ---------------------------------------------------- */

static int __init brezlo_kapi_load(void)
{
	struct brezlo_entry *e, *next;
	int ret;

	brezlo_loading = true;
	ret = brezlo_kapi_init_module();
	brezlo_loading = false;
	if (ret)
		return ret;

	mutex_lock(&brezlo_entries_lock);
	list_for_each_entry(e, &brezlo_entries, link)
	{
		ret = brezlo_attach(e);
		if (ret)
			break;
	}
	mutex_unlock(&brezlo_entries_lock);
	if (ret) {
		/* A proc file of that name exists already, which this kernel
		 * tells only now: the load fails, as it would have in the
		 * module's load routine, without its error line. */
		mutex_lock(&brezlo_entries_lock);
		list_for_each_entry_safe(e, next, &brezlo_entries, link)
		{
			if (e->real)
				remove_proc_entry(e->name, brezlo_real_parent(e->pub.parent));
			brezlo_free(e);
		}
		mutex_unlock(&brezlo_entries_lock);
	}
	return ret;
}

static void __exit brezlo_kapi_unload(void)
{
	brezlo_kapi_cleanup_module();
}

module_init(brezlo_kapi_load);
module_exit(brezlo_kapi_unload);
