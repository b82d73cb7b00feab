/*
 * The kernel interface that brezlo is written against.
 *
 * These are the services of the board's Linux 2.6.18 kernel that the module
 * calls or places in a table, declared by us under the kernel's own names and
 * meanings (the types in kapi/types.h, the services listed in
 * kapi/services.h).  Two platforms implement them:
 *
 *   host   the user-space kernel under host/ (tests, console, fuzzers);
 *   linux  a real kernel, through the C binding under linux/, linked into
 *          brezlo.ko.
 *
 * On the board's own kernel (KAPI_NATIVE, which the build defines there) the
 * types are the kernel's, the module calls the kernel's own symbols, and what
 * the kernel has in place (the user copy, the register access) is in place
 * here too; the binding only checks, at build time, that all of it is the
 * kernel's.  On today's kernels (KAPI_LINUX alone) the services that the
 * kernel no longer has as they were are the binding's translations, under
 * the link names brezlo_kapi_<name>.
 *
 * The header is plain C that also compiles as C++, needs no other header and
 * pulls in no runtime.
 */
#ifndef KAPI_KERNEL_H
#define KAPI_KERNEL_H

#ifdef __cplusplus
#define KAPI_EXTERN_C	 extern "C"
#define KAPI_BEGIN_DECLS extern "C" {
#define KAPI_END_DECLS	 }
#else
#define KAPI_EXTERN_C extern
#define KAPI_BEGIN_DECLS
#define KAPI_END_DECLS
#endif

#define KAPI_CAT_(a, b) a##b
#define KAPI_CAT(a, b)	KAPI_CAT_(a, b)

/* KAPI_LINUX_BINDING: a translation unit of the binding, which includes the
 * real kernel's headers first.  It takes from here only the declarations of
 * the services, in the kernel's own types; the layouts it checks are
 * included apart (kapi/types.h), and the markers, macros and loader glue
 * that only the module uses are left out there. */

#ifndef KAPI_LINUX_BINDING

#ifndef NULL
#ifdef __cplusplus
#define NULL __null
#else
#define NULL ((void *)0)
#endif
#endif

/* Address-space markers: user pointers, I/O pointers, and the sections that
 * the module loader treats specially (.init.text is dropped after load). */
#define __user
#define __iomem
#if __GNUC__ > 4 || (__GNUC__ == 4 && __GNUC_MINOR__ >= 3)
#define KAPI_COLD cold,
#else
#define KAPI_COLD
#endif
#define __init __attribute__((KAPI_COLD section(".init.text")))
#define __exit __attribute__((KAPI_COLD section(".exit.text")))

#include "kapi/types.h"

#endif /* !KAPI_LINUX_BINDING */

/* ---- Error numbers ------------------------------------------------------ */

#ifndef ENOENT
#define ENOENT 2
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EACCES
#define EACCES 13
#endif
#ifndef EFAULT
#define EFAULT 14
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef EINVAL
#define EINVAL 22
#endif

/* ---- Services ---------------------------------------------------------- */

/* How the module reaches each service here (see kapi/services.h). */
#if !defined(KAPI_LINUX)
#define KAPI_REACH(host, board, today) host
#elif defined(KAPI_NATIVE)
#define KAPI_REACH(host, board, today) board
#else
#define KAPI_REACH(host, board, today) today
#endif

#define KAPI_ATTRIBUTES_plain
#define KAPI_ATTRIBUTES_printf_1_2 __attribute__((format(printf, 1, 2)))
#define KAPI_ATTRIBUTES_printf_2_3 __attribute__((format(printf, 2, 3)))
#define KAPI_DECLARE_kernel(name, type, params, attributes) \
	type name params KAPI_ATTRIBUTES_##attributes;
#ifdef KAPI_LINUX_BINDING
#define KAPI_DECLARE_binding(name, type, params, attributes) \
	type brezlo_kapi_##name params KAPI_ATTRIBUTES_##attributes;
#else
#define KAPI_DECLARE_binding(name, type, params, attributes) \
	type name params __asm__("brezlo_kapi_" #name) KAPI_ATTRIBUTES_##attributes;
#endif
#ifdef KAPI_LINUX_BINDING
#define KAPI_DECLARE_result(name, type, params, attributes) \
	void name params KAPI_ATTRIBUTES_##attributes;
#else
#define KAPI_DECLARE_result(name, type, params, attributes) \
	void kapi_##name params __asm__(#name) KAPI_ATTRIBUTES_##attributes;
#endif
#define KAPI_DECLARE_inplace(name, type, params, attributes)
#define KAPI_DECLARE_none(name, type, params, attributes)
#define KAPI_SERVICE(name, host, board, today, type, params, attributes) \
	KAPI_CAT(KAPI_DECLARE_, KAPI_REACH(host, board, today))(name, type, params, attributes)

KAPI_BEGIN_DECLS
#include "kapi/services.h"
KAPI_END_DECLS

#undef KAPI_SERVICE

#if defined(KAPI_LINUX_BINDING) && !defined(KAPI_NATIVE)
/* The module's load and unload routines (module_init and module_exit
 * below), which the binding's own call on today's kernels. */
int brezlo_kapi_init_module(void);
void brezlo_kapi_cleanup_module(void);
#endif

/*
 * What the board's kernel has in place, as it has it (KAPI_NATIVE); the
 * binding checks these numbers against the kernel's headers:
 *   KAPI_THREAD_SIZE        the kernel stack, with the thread's record at its
 *                           base (current_thread_info());
 *   KAPI_ADDR_LIMIT         where the record keeps the address limit;
 *   KAPI_PDE_BEFORE_INODE   how far before a proc inode its entry's pointer
 *                           is kept (struct proc_inode).
 */
#define KAPI_THREAD_SIZE      8192
#define KAPI_ADDR_LIMIT	      8
#define KAPI_PDE_BEFORE_INODE 4

/*
 * What today's kernels keep of a sequential file, for seq_printf's result
 * (checked by the binding against their headers): where its buffer's size
 * and the count in it are.  A full buffer is one that overflowed.
 */
#define KAPI_SEQ_SIZE  4
#define KAPI_SEQ_COUNT 12

#ifndef KAPI_LINUX_BINDING

/* ---- Module record, loader entry points, metadata ----------------------- */

/* The module record is generated by the module build; THIS_MODULE names it. */
KAPI_EXTERN_C struct module __this_module;
#define THIS_MODULE (&__this_module)

/* The loader calls init_module once after loading and cleanup_module once
 * before unloading; the macros export the module's own routines under those
 * names.  On today's kernels the binding owns the kernel's entry points and
 * calls these through their link names. */
#if defined(KAPI_LINUX) && !defined(KAPI_NATIVE)
#define KAPI_LINK(name) __asm__("brezlo_kapi_" #name)
#else
#define KAPI_LINK(name)
#endif
#define module_init(initfn)                                                \
	KAPI_EXTERN_C int init_module(void) KAPI_LINK(init_module) __init; \
	KAPI_EXTERN_C int init_module(void)                                \
	{                                                                  \
		return initfn();                                           \
	}                                                                  \
	KAPI_EXTERN_C int init_module(void)
#define module_exit(exitfn)                                                       \
	KAPI_EXTERN_C void cleanup_module(void) KAPI_LINK(cleanup_module) __exit; \
	KAPI_EXTERN_C void cleanup_module(void)                                   \
	{                                                                         \
		exitfn();                                                         \
	}                                                                         \
	KAPI_EXTERN_C void cleanup_module(void)

/* Metadata: "tag=value" strings in the .modinfo section, which modinfo and
 * the loader read from the built file. */
#define __MODULE_INFO(tag, name, info)                       \
	static const char KAPI_CAT(__mod_##name, __LINE__)[] \
		__attribute__((used, section(".modinfo"), aligned(1))) = #tag "=" info
#define MODULE_INFO(tag, info)	      __MODULE_INFO(tag, tag, info)
#define MODULE_LICENSE(text)	      MODULE_INFO(license, text)
#define MODULE_VERSION(text)	      MODULE_INFO(version, text)
#define MODULE_DESCRIPTION(text)      MODULE_INFO(description, text)
#define MODULE_AUTHOR(text)	      MODULE_INFO(author, text)
#define MODULE_PARM_DESC(param, text) __MODULE_INFO(parm, param##_desc, #param ":" text)

/* ---- Module parameters -------------------------------------------------- */

#if defined(KAPI_LINUX) && !defined(KAPI_NATIVE)
/* The binding registers the parameter with today's kernel, as the module
 * declares it here: the record "name type perm" in the section .kapi_param,
 * from which the build makes the kernel's own parameter record, and a
 * pointer to the variable under a link name of its own (an alias would have
 * to name the variable's assembler name, which C++ mangles for a static). */
#define module_param_named(name, value, type, perm)                                          \
	KAPI_EXTERN_C type *const brezlo_kapi_param_##name __attribute__((used)) = &(value); \
	static const char __kapi_param_##name[]                                              \
		__attribute__((used, section(".kapi_param"), aligned(1))) =                  \
			#name " " #type " " #perm;                                           \
	__MODULE_INFO(parmtype, name##type, #name ":" #type)
#else
/* The kernel's own record, which the loader reads from the __param section. */
#define module_param_named(name, value, type, perm)                                              \
	static type *const __check_##name __attribute__((unused)) = &(value);                    \
	static const char __param_str_##name[] = #name;                                          \
	static const struct kernel_param __param_##name                                          \
		__attribute__((used, section("__param"), aligned(sizeof(void *)))) = {           \
			__param_str_##name, perm, param_set_##type, param_get_##type, &(value)}; \
	__MODULE_INFO(parmtype, name##type, #name ":" #type)
#endif
#define module_param(name, type, perm) module_param_named(name, name, type, perm)

/* A single load of a variable that another context may change at any time. */
#ifdef KAPI_LINUX
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#else
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#endif

#define KERN_EMERG   "<0>"
#define KERN_ALERT   "<1>"
#define KERN_CRIT    "<2>"
#define KERN_ERR     "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE  "<5>"
#define KERN_INFO    "<6>"
#define KERN_DEBUG   "<7>"

/* ---- Services in place -------------------------------------------------- */

#ifdef KAPI_LINUX

#ifdef KAPI_NATIVE
/* The board kernel's own, in place: its zeroing for any count but 0. */
static inline void memzero(void *ptr, size_t n)
{
	if (n != 0)
		__memzero(ptr, n);
}
#else
/* The compiler's, in place (or the kernel's memset). */
static inline void memzero(void *ptr, size_t n)
{
	__builtin_memset(ptr, 0, n);
}
#endif

#ifdef KAPI_NATIVE
static inline struct proc_dir_entry *PDE(const struct inode *inode)
{
	return *(struct proc_dir_entry *const *)((const char *)inode - KAPI_PDE_BEFORE_INODE);
}

/* The board kernel's own, in place: the range check against the address
 * limit of the thread, in 33 bits (the range ends at or below the limit; a
 * limit of 0 lets every range through), then the copy.  A range refused is
 * not read and its destination is zeroed; a fault part way is reported as
 * the bytes not copied (zeroed by __copy_from_user). */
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
#endif /* KAPI_NATIVE */

#ifndef KAPI_NATIVE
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
#endif

#if defined(KAPI_NATIVE) || !defined(KAPI_IO_STANDIN)
/* Single byte accesses at the address, as the kernel's own. */
static inline u8 __raw_readb(const volatile void __iomem *addr)
{
	return *(const volatile u8 *)addr;
}

static inline void __raw_writeb(u8 value, volatile void __iomem *addr)
{
	*(volatile u8 *)addr = value;
}
#endif

#endif /* KAPI_LINUX */

#endif /* !KAPI_LINUX_BINDING */

/* ---- A stand-in for the register ---------------------------------------- */

/*
 * A kernel without the board's register mapping may stand in for it with a
 * byte that the module reaches in place, through kapi_io_standin: an object
 * of the build for such a board defines it, and the build gives the
 * register's address as KAPI_IO_STANDIN.  Only that address reaches the
 * byte (the module's addresses are constants, so the test is the
 * compiler's); any other is a fault, which miss reports.
 */
struct kapi_io_standin {
	u8 *const *byte;
	void (*miss)(const void *addr);
};

#if defined(KAPI_IO_STANDIN) && !defined(KAPI_NATIVE)
KAPI_EXTERN_C const struct kapi_io_standin kapi_io_standin;
#endif

#if defined(KAPI_IO_STANDIN) && !defined(KAPI_NATIVE) && !defined(KAPI_LINUX_BINDING)
static inline u8 __raw_readb(const volatile void __iomem *addr)
{
	if ((unsigned long)addr == (unsigned long)(KAPI_IO_STANDIN))
		return *(const volatile u8 *)*kapi_io_standin.byte;
	kapi_io_standin.miss((const void *)addr);
	return 0xff;
}

static inline void __raw_writeb(u8 value, volatile void __iomem *addr)
{
	if ((unsigned long)addr == (unsigned long)(KAPI_IO_STANDIN))
		*(volatile u8 *)*kapi_io_standin.byte = value;
	else
		kapi_io_standin.miss((const void *)addr);
}
#endif

#endif /* KAPI_KERNEL_H */
