/*
 * Our kernel interface on the board's own kernel, 2.6.18 (KAPI_NATIVE): what
 * the kernel has in place, as it has it.  Included by kapi/kernel.h, after
 * the services' declarations.  The binding (linux/brezlo_board.c) takes the
 * numbers alone and checks them against the kernel's headers.
 */
#ifndef KAPI_BOARD_H
#define KAPI_BOARD_H

/*
 * The numbers behind what is in place:
 *   KAPI_THREAD_SIZE        the kernel stack, with the thread's record at its
 *                           base (current_thread_info());
 *   KAPI_ADDR_LIMIT         where the record keeps the address limit;
 *   KAPI_PDE_BEFORE_INODE   how far before a proc inode its entry's pointer
 *                           is kept (struct proc_inode).
 */
#define KAPI_THREAD_SIZE      8192
#define KAPI_ADDR_LIMIT	      8
#define KAPI_PDE_BEFORE_INODE 4

#ifndef KAPI_LINUX_BINDING

/* The kernel's own zeroing, for any count but 0. */
static inline void memzero(void *ptr, size_t n)
{
	if (n != 0)
		__memzero(ptr, n);
}

static inline struct proc_dir_entry *PDE(const struct inode *inode)
{
	return *(struct proc_dir_entry *const *)((const char *)inode - KAPI_PDE_BEFORE_INODE);
}

/* The range check against the address limit of the thread, in 33 bits (the
 * range ends at or below the limit; a limit of 0 lets every range through),
 * then the copy.  A range refused is not read and its destination is
 * zeroed; a fault part way is reported as the bytes not copied (zeroed by
 * __copy_from_user). */
static inline unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	register unsigned long sp __asm__("sp");
	unsigned long limit =
		*(const unsigned long *)((sp & ~(KAPI_THREAD_SIZE - 1UL)) + KAPI_ADDR_LIMIT);
	unsigned long sum;

	__asm__("adds %1, %2, %3; sbcccs %1, %1, %0; movcc %0, #0"
		: "=&r"(limit), "=&r"(sum)
		: "r"(from), "Ir"(n), "0"(limit)
		: "cc");
	if (limit == 0)
		return __copy_from_user(to, from, n);
	memzero(to, n);
	return n;
}

/* Single byte accesses at the address, as the kernel's own: the board maps
 * the fan control register there. */
static inline u8 __raw_readb(const volatile void __iomem *addr)
{
	return *(const volatile u8 *)addr;
}

static inline void __raw_writeb(u8 value, volatile void __iomem *addr)
{
	*(volatile u8 *)addr = value;
}

#endif /* !KAPI_LINUX_BINDING */

#endif /* KAPI_BOARD_H */
