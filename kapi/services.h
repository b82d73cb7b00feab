/*
 * The kernel services of our kernel interface: the one list from which the
 * module's declarations (kapi/kernel.h), the binding's (linux/brezlo_*.c),
 * the host kernel's exports and the build's check of the module's object
 * (linux/check-object) are made.  A service added or removed here is added
 * or removed everywhere, and a module that calls one that is not here does
 * not build.
 *
 * KAPI_SERVICE(name, host, board, today, type, parameters, attributes):
 * how the module reaches the service on the host kernel, on the board's
 * Linux 2.6.18 and on today's kernels:
 *   kernel   the kernel's own symbol of that name (on a real kernel its
 *            declaration here is checked against the kernel's);
 *   binding  the binding's translation, linked as brezlo_kapi_<name>;
 *   inplace  in place, in the kernel's header (kapi/board.h,
 *            kapi/today.h), with the kernel's own meaning;
 *   result   the kernel's own symbol, which returns nothing there: the
 *            result is made in place (kapi/today.h);
 *   config   the kernel's own symbol, there only in some configurations of
 *            the kernel, which only a service in place calls where the
 *            build says the configuration has it (KAPI_CONFIG_*); the
 *            binding, whose kernel declares it otherwise or not at all,
 *            does not declare it;
 *   none     not there: only a service in place calls it.
 * The includer defines KAPI_SERVICE; the list is one entry a line (the
 * object check reads the first four fields of each).
 */

/* Creates an entry under parent (the proc root when null).  A mode without a
 * file type is a regular file; a mode without permission bits is 0444.
 * Returns null on failure.  A name that is taken is not refused: the new
 * entry hides the older one until it is removed.  A regular file has default
 * operations (nothing to read, writes fail with EIO) until the caller
 * attaches proc_fops. */
KAPI_SERVICE(create_proc_entry, kernel, kernel, binding, struct proc_dir_entry *,
	     (const char *name, umode_t mode, struct proc_dir_entry *parent), plain)
/* Removes the newest entry of the name. */
KAPI_SERVICE(remove_proc_entry, kernel, kernel, binding, void,
	     (const char *name, struct proc_dir_entry *parent), plain)
/* The proc entry behind a proc inode. */
KAPI_SERVICE(PDE, kernel, inplace, binding, struct proc_dir_entry *, (const struct inode *inode),
	     plain)

/* Makes file a sequential file whose one record is what show prints;
 * data becomes the sequential file's private pointer.  0 or -ENOMEM. */
KAPI_SERVICE(single_open, kernel, kernel, kernel, int,
	     (struct file * file, int (*show)(struct seq_file *, void *), void *data), plain)
/* Reads on from where the last read stopped, whatever *ppos says. */
KAPI_SERVICE(seq_read, kernel, kernel, kernel, ssize_t,
	     (struct file * file, char __user *buf, size_t size, loff_t *ppos), plain)
/* Moves to a new position by making the text anew up to it: a file without
 * it cannot be read from the start again on the same open. */
KAPI_SERVICE(seq_lseek, kernel, kernel, kernel, loff_t,
	     (struct file * file, loff_t offset, int origin), plain)
KAPI_SERVICE(single_release, kernel, kernel, kernel, int, (struct inode * inode, struct file *file),
	     plain)
/* 0, or -1 when the text did not fit the sequential file's buffer. */
KAPI_SERVICE(seq_printf, kernel, kernel, result, int, (struct seq_file * m, const char *fmt, ...),
	     printf_2_3)

/* Copies n bytes from user space.  Returns the number of bytes not copied:
 * 0 on success.  A range not below the task's address limit is refused whole
 * and the n bytes of to are zeroed; on a fault part way, the bytes not copied
 * are zeroed. */
KAPI_SERVICE(copy_from_user, kernel, inplace, inplace, unsigned long,
	     (void *to, const void __user *from, unsigned long n), plain)
/* The board kernel's copy without the range check, which its copy_from_user
 * calls. */
KAPI_SERVICE(__copy_from_user, none, kernel, none, unsigned long,
	     (void *to, const void __user *from, unsigned long n), plain)
/* The pieces of today's kernels' checked copy, which their copy_from_user
 * (inline on ARM) calls and ours in place calls as it does: the warning of
 * a copy larger than its destination; the raw copy, which returns the bytes
 * not copied; the hardened usercopy's check of the destination; the fault
 * injection's choice; KASAN's check of the destination; the check that the
 * caller may sleep. */
KAPI_SERVICE(__copy_overflow, none, none, kernel, void, (int size, unsigned long count), plain)
KAPI_SERVICE(arm_copy_from_user, none, none, kernel, unsigned long,
	     (void *to, const void __user *from, unsigned long n), plain)
KAPI_SERVICE(__check_object_size, none, none, config, void,
	     (const void *ptr, unsigned long n, bool to_user), plain)
KAPI_SERVICE(should_fail_usercopy, none, none, config, bool, (void), plain)
KAPI_SERVICE(__kasan_check_write, none, none, config, bool,
	     (const volatile void *p, unsigned int size), plain)
KAPI_SERVICE(__might_fault, none, none, config, void, (const char *file, int line), plain)
/* Zeroes n bytes. */
KAPI_SERVICE(memzero, kernel, inplace, inplace, void, (void *ptr, size_t n), plain)
/* The board kernel's zeroing, which its memzero calls for a count that is
 * not 0. */
KAPI_SERVICE(__memzero, none, kernel, none, void, (void *ptr, size_t n), plain)
/* Converts a number: base 0 follows the text's prefix (0x hex, 0 octal, else
 * decimal); a leading '-' negates; stops at the first non-digit; no digits
 * give 0.  Leading blanks are not skipped, overflow is not reported. */
KAPI_SERVICE(simple_strtol, kernel, kernel, kernel, long,
	     (const char *cp, char **endp, unsigned int base), plain)
/* Appends to the kernel log; a leading "<N>" sets the level of a new line. */
KAPI_SERVICE(printk, kernel, kernel, binding, int, (const char *fmt, ...), printf_1_2)

/* Single 8-bit loads and stores of a register in the kernel's I/O mapping. */
KAPI_SERVICE(__raw_readb, kernel, inplace, inplace, u8, (const volatile void __iomem *addr), plain)
KAPI_SERVICE(__raw_writeb, kernel, inplace, inplace, void, (u8 value, volatile void __iomem *addr),
	     plain)

/* The operations of an int parameter, which module_param places in its
 * record (on today's kernels the binding registers the parameter with the
 * kernel's own). */
KAPI_SERVICE(param_set_int, kernel, kernel, none, int, (const char *val, struct kernel_param *kp),
	     plain)
KAPI_SERVICE(param_get_int, kernel, kernel, none, int, (char *buffer, struct kernel_param *kp),
	     plain)
