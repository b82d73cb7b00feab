// fs/seq_file.c beyond single_open: the sequential-file core, for the
// kernel's own files.
#pragma once

#include "vfs.hpp"

namespace hostkernel {

struct seq_operations {
  void *(*start)(struct seq_file *m, loff_t *pos);
  void (*stop)(struct seq_file *m, void *v);
  void *(*next)(struct seq_file *m, void *v, loff_t *pos);
  int (*show)(struct seq_file *m, void *v);
};
int seq_open(struct file *file, const seq_operations *ops, void *private_data);
int seq_release(struct inode *inode, struct file *file);
void *seq_private(struct seq_file *m);

}  // namespace hostkernel
