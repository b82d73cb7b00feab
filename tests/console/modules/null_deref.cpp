/*
 * A module that reads through a null pointer: in its load routine, or with
 * at_load=0 in the show routine of its file /proc/null_deref; with
 * overflow=1 it calls itself there instead until its stack is gone.
 */
#include "kapi/kernel.h"

static int *volatile nowhere;
static int at_load = 1;
module_param(at_load, int, 0);
static int overflow;
module_param(overflow, int, 0);

/* Never that deep: a frame of its own each time, until the stack ends. */
static volatile int bottom = -1;

static int descend(int depth) {
  volatile char frame[512];

  frame[0] = (char)depth;
  if (depth == bottom) return 0;
  return descend(depth + 1) + frame[0];
}

static int fault(void) { return overflow ? descend(0) : *nowhere; }

static int show_nowhere(struct seq_file *m, void *v) {
  (void)v;
  seq_printf(m, "%d\n", fault());
  return 0;
}

static int open_nowhere(struct inode *inode, struct file *file) {
  return single_open(file, show_nowhere, PDE(inode)->data);
}

static const struct file_operations nowhere_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = open_nowhere,
    .release = single_release,
};

static int __init null_deref_init(void) {
  struct proc_dir_entry *entry;

  if (at_load) return fault();
  entry = create_proc_entry("null_deref", 0444, NULL);
  if (entry == NULL) return -EBUSY;
  entry->proc_fops = &nowhere_fops;
  return 0;
}

static void __exit null_deref_exit(void) { remove_proc_entry("null_deref", NULL); }

module_init(null_deref_init);
module_exit(null_deref_exit);
MODULE_LICENSE("GPL");
