/*
 * Our kernel interface on today's kernels (KAPI_LINUX without KAPI_NATIVE):
 * what is in place for the module, where the kernel no longer has a service
 * as 2.6.18 had it.  Included by kapi/kernel.h, after the services'
 * declarations.  The binding (linux/brezlo_today.c) takes the numbers and
 * the declarations of the module's routines that it calls.
 */
#ifndef KAPI_TODAY_H
#define KAPI_TODAY_H

/*
 * What today's kernels keep of a sequential file, for seq_printf's result
 * (checked by the binding against their headers): where its buffer's size
 * and the count in it are.  A full buffer is one that overflowed.
 */
#define KAPI_SEQ_SIZE  4
#define KAPI_SEQ_COUNT 12

/* The top of user space (TASK_SIZE, below the kernel's 16 MiB of modules,
 * and below KASAN's shadow where the kernel has KASAN), against which a
 * user copy's range is checked; the binding checks it against the
 * kernel's. */
#ifdef KAPI_CONFIG_KASAN
#define KAPI_TASK_SIZE 0xb6e00000UL
#else
#define KAPI_TASK_SIZE 0xbf000000UL
#endif

#ifdef KAPI_LINUX_BINDING

/* The module's load and unload routines (module_init and module_exit in
 * kapi/kernel.h), which the binding's own load and unload call. */
int brezlo_kapi_init_module(void);
void brezlo_kapi_cleanup_module(void);

#else

/* The kernel's checked copy from user space, in place as its copy_from_user
 * (linux/uaccess.h, inline on ARM) has it, calling the kernel's own pieces:
 * the check of the destination's size where the compiler knows it (a copy
 * larger than its destination is refused whole, with the kernel's warning)
 * and of the count (the kernel warns too); the hardened usercopy's check of
 * the destination; the check that the caller may sleep; the fault
 * injection's choice; the range check against the task's size; KASAN's check
 * of the destination (where this object is instrumented, as the kernel's
 * objects are); the raw copy; the bytes not copied zeroed.  What the
 * configuration has, the build says (KAPI_CONFIG_*, Kbuild), and the
 * binding checks that it knows every part of this kernel's. */
static inline unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long size = __builtin_object_size(to, 0);
	unsigned long left = n;

	if (size != (unsigned long)-1 && size < n) {
		__copy_overflow((int)size, n);
		return n;
	}
	if (n > 0x7fffffffUL)
		return n;
#ifdef KAPI_CONFIG_HARDENED_USERCOPY
	__check_object_size(to, n, false);
#endif
#ifdef KAPI_CONFIG_MIGHT_FAULT
	__might_fault(__FILE__, __LINE__);
#endif
#ifdef KAPI_CONFIG_FAULT_INJECTION_USERCOPY
	if (!should_fail_usercopy())
#endif
		if (n <= KAPI_TASK_SIZE && (unsigned long)from <= KAPI_TASK_SIZE - n) {
#ifdef __SANITIZE_ADDRESS__
			__kasan_check_write(to, n);
#endif
			left = arm_copy_from_user(to, from, n);
		}
	if (left)
		__builtin_memset((char *)to + (n - left), 0, left);
	return left;
}

/* The compiler's, in place (or the kernel's memset). */
static inline void memzero(void *ptr, size_t n)
{
	__builtin_memset(ptr, 0, n);
}

/* Today's seq_printf returns nothing: 0, or -1 when the text did not fit the
 * buffer (which 2.6.18's returned) is made here, from the file's buffer,
 * and costs nothing where it is not used. */
static inline int kapi_seq_result(const struct seq_file *m)
{
	const char *f = (const char *)m;

	return *(const size_t *)(f + KAPI_SEQ_COUNT) == *(const size_t *)(f + KAPI_SEQ_SIZE) ? -1
											     : 0;
}
#define seq_printf(m, ...)                            \
	({                                            \
		struct seq_file *kapi_m = (m);        \
		kapi_seq_printf(kapi_m, __VA_ARGS__); \
		kapi_seq_result(kapi_m);              \
	})

#ifndef KAPI_IO_STANDIN
/* Single byte accesses at the address, as the kernel's own, where a board's
 * kernel maps the fan control register. */
static inline u8 __raw_readb(const volatile void __iomem *addr)
{
	return *(const volatile u8 *)addr;
}

static inline void __raw_writeb(u8 value, volatile void __iomem *addr)
{
	*(volatile u8 *)addr = value;
}
#endif

#endif /* KAPI_LINUX_BINDING */

/* A board whose kernel does not map the register stands in for it. */
#ifdef KAPI_IO_STANDIN
#include "kapi/standin.h"
#endif

#endif /* KAPI_TODAY_H */
