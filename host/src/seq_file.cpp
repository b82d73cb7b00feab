// Sequential files: a text produced record by record by a show routine,
// served to reads from a kernel buffer, regenerated from the start after a
// seek.  single_open makes a file of one record.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "hostkernel/process.hpp"
#include "vfs.hpp"

struct seq_file {
  char *buf = nullptr;
  std::size_t size = 0;
  std::size_t from = 0;
  std::size_t count = 0;
  loff_t index = 0;
  loff_t read_pos = 0;
  std::mutex lock;
  const hostkernel::seq_operations *op = nullptr;
  void *private_data = nullptr;
};

namespace hostkernel {
namespace {

constexpr std::size_t seq_buffer_size = 4096;

bool ensure_buffer(seq_file *m) {
  if (m->buf != nullptr) return true;
  m->buf = static_cast<char *>(kernel_alloc(seq_buffer_size));
  m->size = m->buf ? seq_buffer_size : 0;
  return m->buf != nullptr;
}

bool grow_buffer(seq_file *m) {
  kernel_free(m->buf);
  m->buf = static_cast<char *>(kernel_alloc(m->size * 2));
  if (m->buf == nullptr) {
    m->size = 0;
    return false;
  }
  m->size *= 2;
  return true;
}

// The number of bytes copied, of n.
std::size_t copy_to_user(char __user *to, const char *from, std::size_t n) {
  return current_process()->memory().copy_out(to, from, n);
}

// Regenerates the text from its start up to `offset`, so that the buffer then
// holds what lies at and after it.
int traverse(seq_file *m, loff_t offset) {
  m->index = 0;
  m->count = m->from = 0;
  if (offset == 0) return 0;
  if (!ensure_buffer(m)) return -ENOMEM;
  loff_t pos = 0;
  int error = 0;
  void *p = m->op->start(m, &m->index);
  while (p != nullptr) {
    error = m->op->show(m, p);
    if (error < 0) break;
    if (m->count == m->size) {
      m->op->stop(m, p);
      if (!grow_buffer(m)) return -ENOMEM;
      m->count = 0;
      m->index = 0;
      pos = 0;
      p = m->op->start(m, &m->index);
      continue;
    }
    if (pos + static_cast<loff_t>(m->count) > offset) {
      m->from = static_cast<std::size_t>(offset - pos);
      m->count -= m->from;
      m->index++;
      break;
    }
    pos += static_cast<loff_t>(m->count);
    m->count = 0;
    if (pos == offset) {
      m->index++;
      break;
    }
    p = m->op->next(m, p, &m->index);
  }
  m->op->stop(m, p);
  return error < 0 ? error : 0;
}

void *single_start(seq_file *, loff_t *pos) {
  // Any non-null pointer stands for the one record.
  static int the_record;
  return *pos == 0 ? &the_record : nullptr;
}
void *single_next(seq_file *, void *, loff_t *pos) {
  ++*pos;
  return nullptr;
}
void single_stop(seq_file *, void *) {}

struct SingleFile {
  seq_operations ops;
};

}  // namespace

int seq_open(struct file *file, const seq_operations *ops, void *private_data) {
  void *memory = kernel_alloc(sizeof(seq_file));
  if (memory == nullptr) return -ENOMEM;
  auto *m = new (memory) seq_file;
  m->op = ops;
  m->private_data = private_data;
  file->private_data = m;
  return 0;
}

int seq_release(struct inode *, struct file *file) {
  auto *m = static_cast<seq_file *>(file->private_data);
  kernel_free(m->buf);
  m->~seq_file();
  kernel_free(m);
  file->private_data = nullptr;
  return 0;
}

void *seq_private(struct seq_file *m) { return m->private_data; }

}  // namespace hostkernel

using hostkernel::kernel_alloc;
using hostkernel::kernel_free;

extern "C" {

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data) {
  auto *single =
      static_cast<hostkernel::SingleFile *>(kernel_alloc(sizeof(hostkernel::SingleFile)));
  if (single == nullptr) return -ENOMEM;
  single->ops = {hostkernel::single_start, hostkernel::single_stop, hostkernel::single_next, show};
  const int err = hostkernel::seq_open(file, &single->ops, data);
  if (err != 0) kernel_free(single);
  return err;
}

int single_release(struct inode *inode, struct file *file) {
  const auto *ops = static_cast<seq_file *>(file->private_data)->op;
  const int result = hostkernel::seq_release(inode, file);
  kernel_free(const_cast<hostkernel::seq_operations *>(ops));
  return result;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos) {
  auto *m = static_cast<seq_file *>(file->private_data);
  std::lock_guard guard(m->lock);
  std::size_t copied = 0;
  long err = 0;

  // Reads continue where the last one ended; any other position is reached
  // by regenerating the text up to it.
  if (*ppos != m->read_pos) {
    m->read_pos = *ppos;
    err = hostkernel::traverse(m, *ppos);
    if (err != 0) {
      m->read_pos = 0;
      m->index = 0;
      m->count = 0;
      return err;
    }
  }
  if (!hostkernel::ensure_buffer(m)) return -ENOMEM;

  // First what the last read left in the buffer.
  if (m->count != 0) {
    const std::size_t n = std::min(m->count, size);
    const std::size_t done = hostkernel::copy_to_user(buf, m->buf + m->from, n);
    if (done != n) return -EFAULT;
    m->count -= n;
    m->from += n;
    size -= n;
    buf += n;
    copied += n;
    if (m->count == 0) m->index++;
  }

  // Then new records, as many as fit the caller's buffer.
  if (size != 0) {
    loff_t pos = m->index;
    void *p = m->op->start(m, &pos);
    while (p != nullptr) {
      err = m->op->show(m, p);
      if (err < 0) break;
      if (m->count < m->size) break;
      m->op->stop(m, p);
      if (!hostkernel::grow_buffer(m)) return copied != 0 ? static_cast<ssize_t>(copied) : -ENOMEM;
      m->count = 0;
      p = m->op->start(m, &pos);
    }
    if (p != nullptr && err >= 0) {
      while (m->count < size) {
        const std::size_t offs = m->count;
        loff_t next = pos;
        p = m->op->next(m, p, &next);
        if (p == nullptr) break;
        err = m->op->show(m, p);
        if (m->count == m->size || err < 0) {
          m->count = offs;
          break;
        }
        pos = next;
      }
      m->op->stop(m, p);
      const std::size_t n = std::min(m->count, size);
      const std::size_t done = hostkernel::copy_to_user(buf, m->buf, n);
      if (done != n) {
        // The record stays in the buffer for the next read.
        m->from = 0;
        err = -EFAULT;
      } else {
        copied += n;
        m->count -= n;
        if (m->count != 0)
          m->from = n;
        else
          pos++;
        m->index = pos;
      }
    } else {
      m->op->stop(m, p);
      m->count = 0;
    }
  }

  if (copied == 0) return err < 0 ? err : 0;
  *ppos += static_cast<loff_t>(copied);
  m->read_pos += static_cast<loff_t>(copied);
  return static_cast<ssize_t>(copied);
}

loff_t seq_lseek(struct file *file, loff_t offset, int origin) {
  auto *m = static_cast<seq_file *>(file->private_data);
  std::lock_guard guard(m->lock);
  switch (origin) {
    case 1:
      offset += file->f_pos;
      [[fallthrough]];
    case 0:
      break;
    default:
      return -EINVAL;
  }
  if (offset < 0) return -EINVAL;
  if (offset != m->read_pos) {
    const int err = hostkernel::traverse(m, offset);
    if (err != 0) {
      file->f_pos = 0;
      m->read_pos = 0;
      m->index = 0;
      m->count = 0;
      return err;
    }
    m->read_pos = offset;
  }
  file->f_pos = offset;
  return offset;
}

int seq_printf(struct seq_file *m, const char *fmt, ...) {
  if (m->count < m->size) {
    va_list args;
    va_start(args, fmt);
    const int len = std::vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    va_end(args);
    if (len >= 0 && m->count + static_cast<std::size_t>(len) < m->size) {
      m->count += static_cast<std::size_t>(len);
      return 0;
    }
  }
  m->count = m->size;  // overflow: seq_read retries with a larger buffer
  return -1;
}

}  // extern "C"
