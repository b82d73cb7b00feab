// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel binding of brezlo: our kernel interface (kapi/kernel.h), the
 * services of the board's 2.6.18 kernel, implemented with the services of the
 * real kernel that this file is built against.  It only translates: every
 * call does what the 2.6.18 service did, through what this kernel has.
 *
 * The module (brezlo.cpp) reaches every service through the link name
 * brezlo_kapi_<name>.  This file includes our header first, with the names
 * that the kernel's headers define renamed to our structure tags and link
 * names, then the kernel's headers: the compiler checks each definition here
 * against the declaration that the module was built with.  (A compiler of
 * 2.6.18's time has no #pragma push_macro to do it the other way round.)
 *
 * Kernels built for and tested: 2.6.18 (the board's), 6.1 and 6.12.  What
 * differs between them, each named after the change that it follows:
 *   - 2.6.25: proc_create() makes a proc file with its operations at once;
 *   - 5.6: a proc file's operations are a struct proc_ops, which has no
 *     owner, so the module is held from open to release here;
 *   - 3.6: printk's level is its own marker (KERN_SOH), not "<N>";
 *   - 2.6.36: parameter operations take a const kernel_param;
 *   - 3.9: file_inode();
 *   - 3.19: seq_printf returns nothing;
 *   - 5.17: pde_data() replaces PDE()->data.
 */
#include <linux/compiler.h> /* __user, __iomem */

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
#include <asm/uaccess.h>
#include <asm/io.h>

#if LINUX_VERSION_CODE != KERNEL_VERSION(2, 6, 18) &&    \
	(LINUX_VERSION_CODE < KERNEL_VERSION(6, 1, 0) || \
	 LINUX_VERSION_CODE >= KERNEL_VERSION(6, 13, 0))
#error "brezlo is built and tested for Linux 2.6.18 and 6.1 to 6.12 only"
#endif

#define BREZLO_PROC_CREATE (LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 25))
#define BREZLO_PROC_OPS	   (LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0))
#define BREZLO_PRINTK_SOH  (LINUX_VERSION_CODE >= KERNEL_VERSION(3, 6, 0))
#define BREZLO_PARAM_CONST (LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 36))
#define BREZLO_FILE_INODE  (LINUX_VERSION_CODE >= KERNEL_VERSION(3, 9, 0))
#define BREZLO_SEQ_VOID	   (LINUX_VERSION_CODE >= KERNEL_VERSION(3, 19, 0))
#define BREZLO_PDE_DATA	   (LINUX_VERSION_CODE >= KERNEL_VERSION(5, 17, 0))

/* ---- Loader entry points and the parameter ------------------------------ */

/* The module's load and unload routines (module_init/module_exit in our
 * header), under their link names. */
extern int brezlo_kapi_init_module(void);
extern void brezlo_kapi_cleanup_module(void);

/*
 * The module's parameters, registered as the module declares them: the
 * build reads its records (name, type, mode) from the module's object into
 * brezlo_params.h, one BREZLO_PARAM(name, type, perm) each.  The module hands
 * over a pointer to each variable (brezlo_kapi_param_<name>), so the kernel's
 * own operations for the type parse and print the variable itself.
 */
#if BREZLO_PARAM_CONST
#define brezlo_param_const const
#else
#define brezlo_param_const
#endif

static int brezlo_param_set_int(const char *val, brezlo_param_const struct kernel_param *kp)
{
	struct kernel_param p = *kp;

	p.arg = *(int *const *)kp->arg;
	return param_set_int(val, &p);
}

static int brezlo_param_get_int(char *buffer, brezlo_param_const struct kernel_param *kp)
{
	struct kernel_param p = *kp;

	p.arg = *(int *const *)kp->arg;
	return param_get_int(buffer, &p);
}

#if BREZLO_PARAM_CONST
static const struct kernel_param_ops brezlo_param_ops_int = {
	.set = brezlo_param_set_int,
	.get = brezlo_param_get_int,
};
#define BREZLO_PARAM(name, type, perm)               \
	extern type *const brezlo_kapi_param_##name; \
	module_param_cb(name, &brezlo_param_ops_##type, (void *)&brezlo_kapi_param_##name, perm)
#else
#define BREZLO_PARAM(name, type, perm)                                            \
	extern type *const brezlo_kapi_param_##name;                              \
	module_param_call(name, brezlo_param_set_##type, brezlo_param_get_##type, \
			  (void *)&brezlo_kapi_param_##name, perm)
#endif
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
 * finds it, the newest entry first. */
static LIST_HEAD(brezlo_entries);
static DEFINE_MUTEX(brezlo_entries_lock);

static struct brezlo_entry *brezlo_entry_of(const struct inode *inode)
{
#if BREZLO_PDE_DATA
	return pde_data(inode);
#else
	return PDE(inode)->data;
#endif
}

/* The module's table behind an open proc file. */
static const struct kapi_file_operations *brezlo_fops_of(struct file *file)
{
#if BREZLO_FILE_INODE
	return brezlo_entry_of(file_inode(file))->pub.proc_fops;
#else
	return brezlo_entry_of(file->f_dentry->d_inode)->pub.proc_fops;
#endif
}

static int brezlo_fwd_open(struct inode *inode, struct file *file)
{
	const struct kapi_file_operations *fops = brezlo_entry_of(inode)->pub.proc_fops;
	int ret = 0;

	if (!fops)
		return -ENODEV;
#if BREZLO_PROC_OPS
	if (!try_module_get(fops->owner))
		return -ENODEV;
#endif
	if (fops->open)
		ret = fops->open(inode, file);
#if BREZLO_PROC_OPS
	if (ret)
		module_put(fops->owner);
#endif
	return ret;
}

static int brezlo_fwd_release(struct inode *inode, struct file *file)
{
	const struct kapi_file_operations *fops = brezlo_entry_of(inode)->pub.proc_fops;
	int ret = 0;

	if (fops->release)
		ret = fops->release(inode, file);
#if BREZLO_PROC_OPS
	module_put(fops->owner);
#endif
	return ret;
}

static ssize_t brezlo_fwd_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	const struct kapi_file_operations *fops = brezlo_fops_of(file);

	return fops->read ? fops->read(file, buf, count, ppos) : -EINVAL;
}

static ssize_t brezlo_fwd_write(struct file *file, const char __user *buf, size_t count,
				loff_t *ppos)
{
	const struct kapi_file_operations *fops = brezlo_fops_of(file);

	return fops->write ? fops->write(file, buf, count, ppos) : -EINVAL;
}

/* Without an llseek of its own a file seeks as the kernel's default does. */
static loff_t brezlo_fwd_llseek(struct file *file, loff_t offset, int origin)
{
	const struct kapi_file_operations *fops = brezlo_fops_of(file);

	return fops->llseek ? fops->llseek(file, offset, origin)
			    : default_llseek(file, offset, origin);
}

#if BREZLO_PROC_OPS
static const struct proc_ops brezlo_fwd_ops = {
	.proc_open = brezlo_fwd_open,
	.proc_release = brezlo_fwd_release,
	.proc_read = brezlo_fwd_read,
	.proc_write = brezlo_fwd_write,
	.proc_lseek = brezlo_fwd_llseek,
};
#else
static const struct file_operations brezlo_fwd_ops = {
	.owner = THIS_MODULE,
	.open = brezlo_fwd_open,
	.release = brezlo_fwd_release,
	.read = brezlo_fwd_read,
	.write = brezlo_fwd_write,
	.llseek = brezlo_fwd_llseek,
};
#endif

static struct proc_dir_entry *brezlo_real_parent(struct kapi_proc_dir_entry *parent)
{
	return parent ? container_of(parent, struct brezlo_entry, pub)->real : NULL;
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

	mutex_lock(&brezlo_entries_lock);
#if BREZLO_PROC_CREATE
	e->real = proc_create_data(name, mode, brezlo_real_parent(parent), &brezlo_fwd_ops, e);
#else
	e->real = create_proc_entry(name, mode, brezlo_real_parent(parent));
	if (e->real) {
		/* The data first: the operations find the entry through it. */
		e->real->data = e;
		wmb();
		e->real->proc_fops = &brezlo_fwd_ops;
	}
#endif
	if (e->real) {
#if !BREZLO_PROC_CREATE
		e->pub.low_ino = e->real->low_ino;
#endif
		list_add(&e->link, &brezlo_entries);
	}
	mutex_unlock(&brezlo_entries_lock);
	if (!e->real) {
		kfree(e);
		return NULL;
	}
	return &e->pub;
}

void brezlo_kapi_remove_proc_entry(const char *name, struct kapi_proc_dir_entry *parent)
{
	struct brezlo_entry *e;

	mutex_lock(&brezlo_entries_lock);
	list_for_each_entry(e, &brezlo_entries, link)
	{
		if (e->pub.parent == parent && !strcmp(e->name, name)) {
			/* From 2.6.25 on, returns once no call is inside the
			 * file's operations; on 2.6.18 the module's files are
			 * closed by then (an open file holds the module). */
			remove_proc_entry(e->name, brezlo_real_parent(parent));
			list_del(&e->link);
			kfree(e);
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
#if BREZLO_SEQ_VOID
	seq_vprintf(m, fmt, args);
	ret = seq_has_overflowed(m) ? -1 : 0;
#else
	/* This kernel has no seq_vprintf: the text is formatted into the
	 * file's buffer as its own seq_printf does it. */
	ret = -1;
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);

		if (m->count + len < m->size) {
			m->count += len;
			ret = 0;
		}
	}
	if (ret)
		m->count = m->size;
#endif
	va_end(args);
	return ret;
}

/* ---- User memory, strings, log ------------------------------------------ */

unsigned long brezlo_kapi_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	return copy_from_user(to, from, n);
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
#if BREZLO_PRINTK_SOH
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

#if LINUX_VERSION_CODE == KERNEL_VERSION(2, 6, 18)
/* The board's kernel maps the register at the module's fixed address (and
 * so does the emulated board's 2.6.18). */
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
 * Today's kernels have no fan control register at the module's address: the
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
	return brezlo_kapi_init_module();
}

static void __exit brezlo_kapi_unload(void)
{
	brezlo_kapi_cleanup_module();
}

module_init(brezlo_kapi_load);
module_exit(brezlo_kapi_unload);
