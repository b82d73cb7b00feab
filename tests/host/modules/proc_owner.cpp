/*
 * A module whose proc file names the module as its entry's owner, not as
 * the owner of its operations: /proc/proc_owner shows one line.
 */
#include "kapi/kernel.h"

static int show_line(struct seq_file *m, void *v) {
  (void)v;
  seq_printf(m, "owned\n");
  return 0;
}

static int open_line(struct inode *inode, struct file *file) {
  return single_open(file, show_line, PDE(inode)->data);
}

static const struct file_operations line_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = open_line,
    .release = single_release,
};

static int __init proc_owner_init(void) {
  struct proc_dir_entry *entry = create_proc_entry("proc_owner", 0, NULL);

  if (entry == NULL) return -EBUSY;
  entry->owner = THIS_MODULE;
  entry->proc_fops = &line_fops;
  return 0;
}

static void __exit proc_owner_exit(void) { remove_proc_entry("proc_owner", NULL); }

module_init(proc_owner_init);
module_exit(proc_owner_exit);
MODULE_LICENSE("GPL");
