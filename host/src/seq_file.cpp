// fs/seq_file.c: sequential files, as the board's 2.6.18 has them: a text
// produced record by record by a show routine and served to reads from a
// kernel buffer.  A read goes on from where the last one stopped, whatever
// the file position says: only seq_lseek moves the text to a new position
// (regenerating it from the start), so a file without it cannot be read
// again from the start on the same open.  single_open makes a file of one
// record.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "allocations.hpp"
#include "hostkernel/process.hpp"
#include "seq_file.hpp"
#include "vfs.hpp"

struct seq_file {
  char *buf = nullptr;
  std::size_t size = 0;
  std::size_t from = 0;
  std::size_t count = 0;
  loff_t index = 0;
  std::mutex lock;
  const hostkernel::seq_operations *op = nullptr;
  void *private_data = nullptr;
};

namespace hostkernel {
namespace {

constexpr std::size_t seq_buffer_size = 4096;

// A fresh buffer of twice the size, for a record that did not fit.
bool grow_buffer(seq_file *m) {
  kernel_free(m->buf);
  m->size *= 2;
  m->buf = static_cast<char *>(kernel_alloc(m->size));
  return m->buf != nullptr;
}

// Whether all n bytes were copied.
bool copy_to_user(char __user *to, const char *from, std::size_t n) {
  return current_process()->memory().copy_out(to, from, n) == n;
}

// Regenerates the text from its start up to `offset`, so that the buffer then
// holds what lies at and after it.  -EAGAIN: the buffer was too small for a
// record and has been doubled; try again.
int traverse(seq_file *m, loff_t offset) {
  m->index = 0;
  m->count = m->from = 0;
  if (offset == 0) return 0;
  if (m->buf == nullptr) {
    m->size = seq_buffer_size;
    m->buf = static_cast<char *>(kernel_alloc(m->size));
    if (m->buf == nullptr) return -ENOMEM;
  }
  loff_t pos = 0;
  int error = 0;
  void *p = m->op->start(m, &m->index);
  while (p != nullptr) {
    error = m->op->show(m, p);
    if (error != 0) break;
    if (m->count == m->size) {
      m->op->stop(m, p);
      return grow_buffer(m) ? -EAGAIN : -ENOMEM;
    }
    if (pos + static_cast<loff_t>(m->count) > offset) {
      m->from = static_cast<std::size_t>(offset - pos);
      m->count -= m->from;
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
  return error;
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

// The body of seq_read under the file's lock: the bytes copied, or an error
// (or a show routine's nonzero result) when none were.
ssize_t read_locked(seq_file *m, char __user *buf, std::size_t size, loff_t *ppos) {
  std::size_t copied = 0;
  long err = 0;
  const auto done = [&]() -> ssize_t {
    if (copied == 0) return err;
    *ppos += static_cast<loff_t>(copied);
    return static_cast<ssize_t>(copied);
  };

  if (m->buf == nullptr) {
    m->size = seq_buffer_size;
    m->buf = static_cast<char *>(kernel_alloc(m->size));
    if (m->buf == nullptr) return -ENOMEM;
  }
  // First what the last read left in the buffer.
  if (m->count != 0) {
    const std::size_t n = std::min(m->count, size);
    if (!copy_to_user(buf, m->buf + m->from, n)) {
      err = -EFAULT;
      return done();
    }
    m->count -= n;
    m->from += n;
    size -= n;
    buf += n;
    copied += n;
    if (m->count == 0) m->index++;
    if (size == 0) return done();
  }
  // Then at least one record, in a buffer large enough for it.
  loff_t pos = 0;
  void *p = nullptr;
  for (;;) {
    pos = m->index;
    p = m->op->start(m, &pos);
    if (p == nullptr) break;
    err = m->op->show(m, p);
    if (err != 0) break;
    if (m->count < m->size) break;
    m->op->stop(m, p);
    if (!grow_buffer(m)) {
      err = -ENOMEM;
      return done();
    }
    m->count = 0;
  }
  if (p == nullptr || err != 0) {
    m->op->stop(m, p);
    m->count = 0;
    return done();
  }
  // And more records, as many as fit the caller's buffer.
  while (m->count < size) {
    const std::size_t offs = m->count;
    loff_t next = pos;
    p = m->op->next(m, p, &next);
    if (p == nullptr) break;
    err = m->op->show(m, p);
    if (err != 0 || m->count == m->size) {
      m->count = offs;
      break;
    }
    pos = next;
  }
  m->op->stop(m, p);
  const std::size_t n = std::min(m->count, size);
  if (!copy_to_user(buf, m->buf, n)) {
    // The records stay in the buffer for the next read.  2.6.18 leaves
    // m->from as the last flush left it, so that the next read would start
    // at a stale offset and could run past the buffer; it starts at the
    // buffer's beginning here.
    m->from = 0;
    err = -EFAULT;
    return done();
  }
  copied += n;
  m->count -= n;
  if (m->count != 0)
    m->from = n;
  else
    pos++;
  m->index = pos;
  return done();
}

}  // namespace

int seq_open(struct file *file, const seq_operations *ops, void *private_data) {
  void *memory = kernel_alloc(sizeof(seq_file));
  if (memory == nullptr) return -ENOMEM;
  auto *m = new (memory) seq_file;
  m->op = ops;
  m->private_data = private_data;
  file->private_data = m;
  // A sequential file reads on from its last record: no offset of pread's.
  file->f_mode &= ~fmode_pread;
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
  return hostkernel::read_locked(m, buf, size, ppos);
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
  if (offset == file->f_pos) return offset;
  int err = 0;
  while ((err = hostkernel::traverse(m, offset)) == -EAGAIN) {
  }
  if (err != 0) {
    file->f_pos = 0;
    m->index = 0;
    m->count = 0;
    return err;
  }
  file->f_pos = offset;
  return offset;
}

int seq_printf(struct seq_file *m, const char *fmt, ...) {
  if (m->count < m->size) {
    va_list args;
    va_start(args, fmt);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above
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
