/*
 * A module whose sequential file has no seq_lseek: /proc/no_seq_lseek shows
 * how many times its record was made.
 */
#include "kapi/kernel.h"

static int samples;

static int show_samples(struct seq_file *m, void *v) {
  (void)v;
  // The increment comes first, so the first record reads "sample 1". The counter is shared by all
  // opens and lasts as long as the module is loaded, so the number tells how many records were
  // made before.
  seq_printf(m, "sample %d\n", ++samples);
  return 0;
}

static int open_samples(struct inode *inode, struct file *file) {
  return single_open(file, show_samples, PDE(inode)->data);
}

static const struct file_operations samples_fops = {
    .owner = THIS_MODULE,
    .read = seq_read,
    .open = open_samples,
    .release = single_release,
};

static int __init no_seq_lseek_init(void) {
  struct proc_dir_entry *entry = create_proc_entry("no_seq_lseek", 0, NULL);

  // A failed creation must end the load here, because the next line writes through entry.
  if (entry == NULL) return -EBUSY;
  entry->proc_fops = &samples_fops;
  return 0;
}

static void __exit no_seq_lseek_exit(void) { remove_proc_entry("no_seq_lseek", NULL); }

module_init(no_seq_lseek_init);
module_exit(no_seq_lseek_exit);
MODULE_LICENSE("GPL");
