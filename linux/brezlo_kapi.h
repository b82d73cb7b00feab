/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the two kernel bindings of brezlo share (linux/brezlo_board.c for the
 * board's own kernel, linux/brezlo_today.c for today's; Kbuild builds the
 * one of the kernel): the kernel's headers first, then our kernel
 * interface's layouts under names of their own (kapi_size_t, struct
 * kapi_file_operations, ...) and its declarations in the kernel's types,
 * and the build-time checks that compare the two.
 */
#ifndef BREZLO_KAPI_H
#define BREZLO_KAPI_H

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

#endif /* BREZLO_KAPI_H */
