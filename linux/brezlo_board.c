// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel binding of brezlo on the board's own kernel, 2.6.18
 * (KAPI_NATIVE): our kernel interface (kapi/kernel.h, kapi/board.h) is the
 * kernel's, the module calls the kernel's symbols and hands it its tables as
 * they are.  This file only checks, at build time, that the interface's
 * types have the kernel's layout slot by slot, that its declarations are the
 * kernel's (the compiler compares each with the kernel's own,
 * linux/brezlo_kapi.h), and that the numbers behind the services in place
 * are the kernel's; it has no code.
 */
#include "brezlo_kapi.h"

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
