// The FUSE operations of the kernel's files (kernel_files.hpp): each hands
// the request to the host kernel's file API, on the thread that serves it,
// or to the board's processes (process_files.hpp); none reaches a caller's
// memory.
#include "kernel_files.hpp"

#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hostkernel/user_memory.hpp"
#include "process_files.hpp"

namespace kestralo {

struct KernelFiles::Handlers {
  static KernelFiles &self() {
    return *static_cast<KernelFiles *>(fuse_get_context()->private_data);
  }

  static std::string host_path(const char *path) {
    const std::string_view name(path);
    return name == "/" ? self().directory_ : self().directory_ + std::string(name);
  }

  static bool is_proc() { return self().directory_ == "/proc"; }

  static long stat_mode(const std::string &name) { return self().tasks_.kernel().stat_mode(name); }

  // The open of a FUSE handle; FUSE sends no release while a request on it
  // is served, so it stays valid for the request.
  static std::optional<Open> open_by_handle(std::uint64_t handle) {
    KernelFiles &files = self();
    const std::lock_guard guard(files.opens_mutex_);
    const auto it = files.opens_.find(handle);
    if (it == files.opens_.end()) return std::nullopt;
    return it->second;
  }

  static int get_attributes(const char *path, struct stat *st, struct fuse_file_info *) {
    std::memset(st, 0, sizeof *st);
    st->st_atime = st->st_mtime = st->st_ctime = static_cast<time_t>(self().boot_time_);
    if (is_proc() && is_self_path(path)) return self_attributes(fuse_get_context()->pid, path, st);
    if (const auto process = is_proc() ? process_path(path) : std::nullopt)
      return process_attributes(*process, st);
    const std::string name = host_path(path);
    hostkernel::Kernel &kernel = self().tasks_.kernel();
    const long mode = kernel.stat_mode(name);
    if (mode < 0) return static_cast<int>(mode);
    st->st_mode = static_cast<mode_t>(mode);
    st->st_nlink = 1;
    if (S_ISDIR(st->st_mode)) {
      // A directory's links: its own name, its ".", and each subdirectory's
      // "..", as proc and sysfs count them.
      st->st_nlink = 2;
      for (const auto &entry : kernel.list_directory(name))
        if (S_ISDIR(static_cast<mode_t>(entry.mode))) st->st_nlink++;
      if (is_proc() && std::string_view(path) == "/") st->st_nlink++;  // self
    } else {
      // The inode's size: a page for a sysfs attribute, 0 for a proc file.
      st->st_size = static_cast<off_t>(std::max(kernel.stat_size(name), 0LL));
    }
    return 0;
  }

  static int read_link(const char *path, char *buf, std::size_t size) {
    if (!is_proc() || !is_self_path(path) || size == 0) return -EINVAL;
    std::string target;
    if (const int error = self_link(fuse_get_context()->pid, path, &target); error != 0)
      return error;
    target.copy(buf, size - 1);
    buf[std::min(target.size(), size - 1)] = '\0';
    return 0;
  }

  static int read_directory(const char *path, void *buf, fuse_fill_dir_t fill, off_t,
                            struct fuse_file_info *, enum fuse_readdir_flags) {
    struct stat st {};
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    if (is_proc() && is_self_path(path)) {
      const auto entries = self_listing(fuse_get_context()->pid, path);
      if (!entries) return -ENOENT;
      fill(buf, ".", nullptr, 0, none);
      fill(buf, "..", nullptr, 0, none);
      for (const auto &[name, mode] : *entries) {
        st.st_mode = mode;
        fill(buf, name.c_str(), &st, 0, none);
      }
      return 0;
    }
    if (const auto process = is_proc() ? process_path(path) : std::nullopt) {
      if (process_attributes(*process, &st) != 0) return -ENOENT;
      if (!process->file.empty()) return -ENOTDIR;
      fill(buf, ".", nullptr, 0, none);
      fill(buf, "..", nullptr, 0, none);
      st.st_mode = S_IFREG | 0444;
      for (const auto &name : process_file_names()) fill(buf, name.c_str(), &st, 0, none);
      return 0;
    }
    const std::string directory = host_path(path);
    std::vector<hostkernel::DirEntry> entries;
    const long mode = self().tasks_.kernel().stat_mode(directory);
    if (mode < 0) return static_cast<int>(mode);
    if (!S_ISDIR(static_cast<mode_t>(mode))) return -ENOTDIR;
    entries = self().tasks_.kernel().list_directory(directory);
    fill(buf, ".", nullptr, 0, none);
    fill(buf, "..", nullptr, 0, none);
    if (is_proc() && std::string_view(path) == "/") {
      entries.push_back({"self", static_cast<unsigned int>(S_IFDIR | 0555)});
      for (const int pid : board_pids())
        entries.push_back({std::to_string(pid), static_cast<unsigned int>(S_IFDIR | 0555)});
    }
    for (const auto &entry : entries) {
      st.st_mode = entry.mode;
      fill(buf, entry.name.c_str(), &st, 0, none);
    }
    return 0;
  }

  static int open_file(const char *path, struct fuse_file_info *fi) {
    const struct fuse_context *context = fuse_get_context();
    KernelFiles &files = self();
    fi->direct_io = 1;
    fi->keep_cache = 0;
    // The kernel's files have no flush; and the console's own close of a
    // duplicate then needs no answer.
    fi->noflush = 1;
    if (const auto process = is_proc() ? process_path(path) : std::nullopt) {
      auto contents = process_file(*process);
      if (!contents) return -ENOENT;
      const std::lock_guard guard(files.opens_mutex_);
      fi->fh = ++files.last_handle_;
      files.snapshots_.emplace(fi->fh, std::move(*contents));
      return 0;
    }
    hostkernel::Process &task = files.tasks_.of({context->uid, context->gid});
    const int fd = task.open(host_path(path), fi->flags);
    if (fd < 0) return fd;
    const bool takes_offsets = task.takes_offsets(fd);
    {
      const std::lock_guard guard(files.opens_mutex_);
      fi->fh = ++files.last_handle_;
      files.opens_.emplace(fi->fh, Open{&task, fd, takes_offsets});
    }
    // A sequential file takes no pread or pwrite (2.6.18's seq_open clears
    // FMODE_PREAD): this machine's kernel refuses them then, unasked.
    fi->nonseekable = takes_offsets ? 0 : 1;
    return 0;
  }

  // The call that the caller waits in, from its registers (its memory is
  // not touched here): its number and count; none when it is in none.
  struct CallersCall {
    long nr = -1;
    std::size_t count = 0;
  };
  static CallersCall callers_call() {
    const auto call = call_of_request(fuse_get_context()->pid);
    if (!call) return {};
    return {call->nr, static_cast<std::size_t>(call->args[2])};
  }

  // Reads and writes at the host kernel's file position: FUSE's offset is of
  // its own position, which is not the file's (see kernel_files.hpp), but
  // for pread64 and pwrite64, whose offset it is.
  static int read_file(const char *, char *buf, std::size_t size, off_t offset,
                       struct fuse_file_info *fi) {
    const auto open = open_by_handle(fi->fh);
    if (!open) {
      // A process's file, read at FUSE's offset: what it was at the open.
      const std::lock_guard guard(self().opens_mutex_);
      const std::string &contents = self().snapshots_.at(fi->fh);
      const auto from =
          std::min(static_cast<std::size_t>(std::max<off_t>(offset, 0)), contents.size());
      const std::size_t n = contents.copy(buf, size, from);
      return static_cast<int>(n);
    }
    // Only a file that takes offsets may be read at one (FUSE refuses a
    // pread of the others, so theirs need not look at the call).
    const bool at_offset = open->takes_offsets && callers_call().nr == SYS_pread64;
    auto *user =
        reinterpret_cast<char *>(open->task->memory().scratch(std::max<std::size_t>(size, 1)));
    const ssize_t n = at_offset ? open->task->pread(open->fd, user, size, offset)
                                : open->task->read(open->fd, user, size);
    if (n < 0) return static_cast<int>(n);
    std::memcpy(buf, user, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }

  // FUSE passes the bytes of the caller's buffer up to its first page that
  // cannot be read, and no more; 2.6.18 hands the file's write the call's
  // whole count with the buffer as it is.  So the module sees that count,
  // with the bytes before an unreadable page (brezlo refuses a count that is
  // too long before it copies anything, and the register stays).
  static int write_file(const char *, const char *buf, std::size_t size, off_t offset,
                        struct fuse_file_info *fi) {
    const CallersCall call = callers_call();
    const bool at_offset = call.nr == SYS_pwrite64;
    const std::size_t asked = call.nr == SYS_write || at_offset ? std::max(size, call.count) : size;
    const auto open = open_by_handle(fi->fh);
    // A process's files have no write operation.
    if (!open) return -EINVAL;
    hostkernel::UserMemory &memory = open->task->memory();
    char *user = nullptr;
    if (asked > size) {
      user = memory.scratch_before_guard(std::string_view(buf, size));
    } else {
      user = reinterpret_cast<char *>(memory.scratch(std::max<std::size_t>(size, 1)));
      std::memcpy(user, buf, size);
    }
    const ssize_t n = at_offset ? open->task->pwrite(open->fd, user, asked, offset)
                                : open->task->write(open->fd, user, asked);
    return static_cast<int>(std::min<ssize_t>(n, static_cast<ssize_t>(size)));
  }

  static int control_file(const char *, int cmd, void *, struct fuse_file_info *fi,
                          unsigned int flags, void *data) {
    if (static_cast<unsigned int>(cmd) != identify || (flags & FUSE_IOCTL_DIR) != 0 ||
        data == nullptr)
      return -ENOTTY;
    auto *identity = static_cast<Identity *>(data);
    if (identity->token != self().token_) return -ENOTTY;
    identity->handle = fi->fh;
    return 0;
  }

  static int release_file(const char *, struct fuse_file_info *fi) {
    KernelFiles &files = self();
    std::optional<Open> open;
    {
      const std::lock_guard guard(files.opens_mutex_);
      if (files.snapshots_.erase(fi->fh) != 0) return 0;
      const auto it = files.opens_.find(fi->fh);
      if (it == files.opens_.end()) return 0;
      open = it->second;
      files.opens_.erase(it);
    }
    open->task->close(open->fd);
    if (files.released_) files.released_();
    return 0;
  }

  // Neither proc nor sysfs files have an fsync operation.
  static int sync_file(const char *, int, struct fuse_file_info *) { return -EINVAL; }

  // The kernel's files take a truncation (an open with O_TRUNC does one) and
  // keep their contents.
  static int truncate_file(const char *path, off_t, struct fuse_file_info *) {
    const long mode = stat_mode(host_path(path));
    if (mode < 0) return static_cast<int>(mode);
    return S_ISDIR(static_cast<mode_t>(mode)) ? -EISDIR : 0;
  }

  static int set_times_of(const char *path, const struct timespec *, struct fuse_file_info *) {
    const long mode = stat_mode(host_path(path));
    return mode < 0 ? static_cast<int>(mode) : 0;
  }

  // Programs cannot make files in these directories.  proc's lookup of a
  // name that is not there fails (ENOENT), so making anything fails so; a
  // sysfs directory has no create operation (EACCES) and no others (EPERM).
  static int refused_new_name(int sysfs_error) { return is_proc() ? -ENOENT : sysfs_error; }
  static int create_file(const char *, mode_t, struct fuse_file_info *) {
    return refused_new_name(-EACCES);
  }
  static int make_node(const char *, mode_t, dev_t) { return refused_new_name(-EPERM); }
  static int make_directory(const char *, mode_t) { return refused_new_name(-EPERM); }
  static int link_file(const char *, const char *) { return refused_new_name(-EPERM); }
  static int remove_name(const char *) { return -EPERM; }
  static int rename_file(const char *, const char *, unsigned int) { return -EPERM; }
  static int change_mode(const char *, mode_t, struct fuse_file_info *) { return -EPERM; }
  static int change_owner(const char *, uid_t, gid_t, struct fuse_file_info *) { return -EPERM; }

  static void *initialize(struct fuse_conn_info *conn, struct fuse_config *config) {
    // An open with O_TRUNC comes as one open, as the kernel's files see it.
    conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Each request read whole into memory, where KernelFiles::handed_over
    // looks at it (and a read, not a splice and a read).
    conn->want &= ~FUSE_CAP_SPLICE_READ;
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->auto_cache = 0;
    // A name that a load makes must be seen at once: none is known not to
    // be there.  One that an unload takes away is forgotten then.
    config->entry_timeout = 1;
    config->attr_timeout = 1;
    config->negative_timeout = 0;
    config->use_ino = 0;
    return fuse_get_context()->private_data;
  }

  static struct fuse_operations table() {
    struct fuse_operations ops {};
    ops.getattr = get_attributes;
    ops.readlink = read_link;
    ops.mknod = make_node;
    ops.mkdir = make_directory;
    ops.unlink = remove_name;
    ops.rmdir = remove_name;
    ops.symlink = link_file;
    ops.rename = rename_file;
    ops.link = link_file;
    ops.chmod = change_mode;
    ops.chown = change_owner;
    ops.truncate = truncate_file;
    ops.open = open_file;
    ops.read = read_file;
    ops.write = write_file;
    ops.release = release_file;
    ops.fsync = sync_file;
    ops.readdir = read_directory;
    ops.init = initialize;
    ops.create = create_file;
    ops.utimens = set_times_of;
    ops.ioctl = control_file;
    return ops;
  }
};

const struct fuse_operations &KernelFiles::operations() {
  static const struct fuse_operations table = Handlers::table();
  return table;
}

}  // namespace kestralo
