/*
 * The types of our kernel interface, in the layout of the board's Linux
 * 2.6.18 for ARM: the basic types, the operations of a file, a proc entry and
 * a module parameter's record.
 *
 * On the board's kernel the module hands these to the kernel as they are, so
 * the binding checks every slot against the kernel's own struct when it is
 * built there (linux/brezlo_board.c); it includes this file with our names
 * renamed by macros (size_t to kapi_size_t, struct file_operations to struct
 * kapi_file_operations, ...) after the kernel's headers.
 */
#ifndef KAPI_TYPES_H
#define KAPI_TYPES_H

/* Chosen to be the very types of the host's C library on its platform, so
 * that host code may include both; the kernel's sizes on the board. */
typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ssize_t;
#ifdef __INT64_TYPE__
typedef __INT64_TYPE__ loff_t;
#else
/* Predefined only from gcc 4.5 on; before, long long is the 64-bit type. */
typedef long long loff_t;
#endif
typedef unsigned short umode_t;
typedef unsigned char u8;

struct module;
struct inode;
struct inode_operations;
struct file;
struct files_struct;
struct seq_file;
struct dentry;
struct kiocb;
struct iovec;
struct page;
struct pipe_inode_info;
struct poll_table_struct;
struct vm_area_struct;
struct file_lock;
struct kapi_read_descriptor;

typedef struct files_struct *fl_owner_t;
typedef int (*filldir_t)(void *, const char *, int, loff_t, unsigned long, unsigned int);
typedef int (*read_actor_t)(struct kapi_read_descriptor *, struct page *, unsigned long,
			    unsigned long);

/* The operations of an open file; a null slot is an operation the file does
 * not have. */
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*aio_read)(struct kiocb *, char __user *, size_t, loff_t);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	ssize_t (*aio_write)(struct kiocb *, const char __user *, size_t, loff_t);
	int (*readdir)(struct file *, void *, filldir_t);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, fl_owner_t id);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, struct dentry *, int datasync);
	int (*aio_fsync)(struct kiocb *, int datasync);
	int (*fasync)(int, struct file *, int);
	int (*lock)(struct file *, int, struct file_lock *);
	ssize_t (*readv)(struct file *, const struct iovec *, unsigned long, loff_t *);
	ssize_t (*writev)(struct file *, const struct iovec *, unsigned long, loff_t *);
	ssize_t (*sendfile)(struct file *, loff_t *, size_t, read_actor_t, void *);
	ssize_t (*sendpage)(struct file *, struct page *, int, size_t, loff_t *, int);
	unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long,
					   unsigned long, unsigned long);
	int (*check_flags)(int);
	int (*dir_notify)(struct file *filp, unsigned long arg);
	int (*flock)(struct file *, int, struct file_lock *);
	ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t,
				unsigned int);
	ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t,
			       unsigned int);
};

/* An entry of the proc file system.  The module sets proc_fops (and may set
 * data) of an entry that create_proc_entry made; the rest is the kernel's. */
struct proc_dir_entry {
	unsigned int low_ino;
	unsigned short namelen;
	const char *name;
	umode_t mode;
	unsigned short nlink;
	unsigned int uid;
	unsigned int gid;
	loff_t size;
	struct inode_operations *proc_iops;
	const struct file_operations *proc_fops;
	int (*get_info)(char *, char **, long, int);
	struct module *owner;
	struct proc_dir_entry *next, *parent, *subdir;
	void *data;
	int (*read_proc)(char *page, char **start, long off, int count, int *eof, void *data);
	int (*write_proc)(struct file *file, const char __user *buffer, unsigned long count,
			  void *data);
	int count;
	int deleted;
	void *set;
};

/* One record per parameter in the __param section: the loader parses
 * load-time settings through it and serves the parameter's file with it. */
struct kernel_param;
typedef int (*param_set_fn)(const char *val, struct kernel_param *kp);
typedef int (*param_get_fn)(char *buffer, struct kernel_param *kp);

struct kernel_param {
	const char *name;
	unsigned int perm;
	param_set_fn set;
	param_get_fn get;
	void *arg;
};

#endif /* KAPI_TYPES_H */
