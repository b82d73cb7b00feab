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
 * This header holds the types, the services' declarations and the module's
 * macros; what a real kernel has in place is in the header of that kernel:
 *
 *   kapi/board.h    the board's own kernel (KAPI_NATIVE, which the build
 *                   defines there): the types are the kernel's, the module
 *                   calls the kernel's own symbols, and what the kernel has
 *                   in place (the user copy, the register access) is in
 *                   place too; the binding only checks, at build time, that
 *                   all of it is the kernel's;
 *   kapi/today.h    today's kernels (KAPI_LINUX alone): the services that
 *                   the kernel no longer has as they were are the binding's
 *                   translations, under the link names brezlo_kapi_<name>;
 *   kapi/standin.h  a stand-in for the register where today's kernel of a
 *                   board does not map it (KAPI_IO_STANDIN).
 *
 * The headers are plain C that also compiles as C++, need no other header
 * and pull in no runtime.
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
#ifdef KAPI_LINUX_BINDING
#define KAPI_DECLARE_config(name, type, params, attributes)
#else
#define KAPI_DECLARE_config(name, type, params, attributes) \
	type name params KAPI_ATTRIBUTES_##attributes;
#endif
#define KAPI_DECLARE_inplace(name, type, params, attributes)
#define KAPI_DECLARE_none(name, type, params, attributes)
#define KAPI_SERVICE(name, host, board, today, type, params, attributes) \
	KAPI_CAT(KAPI_DECLARE_, KAPI_REACH(host, board, today))(name, type, params, attributes)

KAPI_BEGIN_DECLS
#include "kapi/services.h"
KAPI_END_DECLS

#undef KAPI_SERVICE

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

#endif /* !KAPI_LINUX_BINDING */

/* ---- Services in place -------------------------------------------------- */

/* What each real kernel has in place, in a header of its own (the host
 * kernel has every service as a symbol). */
#if defined(KAPI_NATIVE)
#include "kapi/board.h"
#elif defined(KAPI_LINUX)
#include "kapi/today.h"
#endif

#endif /* KAPI_KERNEL_H */
