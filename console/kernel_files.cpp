#include "kernel_files.hpp"

#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace kestralo {
namespace {

KernelFiles &self() { return *static_cast<KernelFiles *>(fuse_get_context()->private_data); }

std::string host_path(const char *path) {
  const std::string_view name(path);
  return name == "/" ? self().directory() : self().directory() + std::string(name);
}

// The board's busybox runs its applets by executing /proc/self/exe.  Every
// program on the board is busybox, so that link names it.
constexpr std::string_view self_directory = "/self";
constexpr std::string_view self_exe = "/self/exe";
constexpr const char *busybox = "/bin/busybox";

bool is_proc() { return self().directory() == "/proc"; }

void set_times(struct stat *st) {
  st->st_atime = st->st_mtime = st->st_ctime = static_cast<time_t>(self().boot_time());
}

int get_attributes(const char *path, struct stat *st, struct fuse_file_info *) {
  std::memset(st, 0, sizeof *st);
  set_times(st);
  if (is_proc() && path == self_directory) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (is_proc() && path == self_exe) {
    st->st_mode = S_IFLNK | 0777;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(std::strlen(busybox));
    return 0;
  }
  const std::string name = host_path(path);
  const long mode = self().kernel().stat_mode(name);
  if (mode < 0) return static_cast<int>(mode);
  st->st_mode = static_cast<mode_t>(mode);
  st->st_nlink = 1;
  if (S_ISDIR(st->st_mode)) {
    // A directory's links: its own name, its ".", and each subdirectory's
    // "..", as proc and sysfs count them.
    st->st_nlink = 2;
    for (const auto &entry : self().kernel().list_directory(name))
      if (S_ISDIR(static_cast<mode_t>(entry.mode))) st->st_nlink++;
    if (is_proc() && std::string_view(path) == "/") st->st_nlink++;  // self
  } else {
    // The inode's size: a page for a sysfs attribute, 0 for a proc file.
    st->st_size = static_cast<off_t>(std::max(self().kernel().stat_size(name), 0LL));
  }
  return 0;
}

int read_link(const char *path, char *buf, std::size_t size) {
  if (!is_proc() || path != self_exe) return -EINVAL;
  if (size == 0) return -EINVAL;
  std::strncpy(buf, busybox, size - 1);
  buf[size - 1] = '\0';
  return 0;
}

int read_directory(const char *path, void *buf, fuse_fill_dir_t fill, off_t,
                   struct fuse_file_info *, enum fuse_readdir_flags) {
  struct stat st {};
  if (is_proc() && path == self_directory) {
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    st.st_mode = S_IFLNK | 0777;
    fill(buf, "exe", &st, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  }
  const std::string directory = host_path(path);
  const long mode = self().kernel().stat_mode(directory);
  if (mode < 0) return static_cast<int>(mode);
  if (!S_ISDIR(static_cast<mode_t>(mode))) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  std::vector<hostkernel::DirEntry> entries = self().kernel().list_directory(directory);
  if (is_proc() && std::string_view(path) == "/")
    entries.push_back({"self", static_cast<unsigned int>(S_IFDIR | 0555)});
  for (const auto &entry : entries) {
    st.st_mode = entry.mode;
    fill(buf, entry.name.c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int open_file(const char *path, struct fuse_file_info *fi) {
  const struct fuse_context *context = fuse_get_context();
  hostkernel::Process &task = self().tasks().of({context->uid, context->gid});
  const int fd = task.open(host_path(path), fi->flags);
  if (fd < 0) return fd;
  const std::uint64_t handle = self().next_handle();
  self().opens().emplace(handle, KernelFiles::Open{&task, fd});
  fi->fh = handle;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  // The kernel's files have no flush; and the console's own close of a
  // duplicate (KernelFiles::close_duplicate) then needs no answer.
  fi->noflush = 1;
  return 0;
}

// Reads and writes at the host kernel's file position: FUSE's offset is of
// its own position, which is not the file's (see kernel_files.hpp).
int read_file(const char *, char *buf, std::size_t size, off_t, struct fuse_file_info *fi) {
  KernelFiles::Open &open = self().opens().at(fi->fh);
  auto *user =
      reinterpret_cast<char *>(open.task->memory().scratch(std::max<std::size_t>(size, 1)));
  const ssize_t n = open.task->read(open.fd, user, size);
  if (n < 0) return static_cast<int>(n);
  std::memcpy(buf, user, static_cast<std::size_t>(n));
  return static_cast<int>(n);
}

int write_file(const char *, const char *buf, std::size_t size, off_t, struct fuse_file_info *fi) {
  KernelFiles::Open &open = self().opens().at(fi->fh);
  auto *user =
      reinterpret_cast<char *>(open.task->memory().scratch(std::max<std::size_t>(size, 1)));
  std::memcpy(user, buf, size);
  const ssize_t n = open.task->write(open.fd, user, size);
  if (n < 0) return static_cast<int>(n);
  return static_cast<int>(n);
}

// The console's question to its own file system: which open is this?  Only
// a question with the console's token is answered, so that no program can
// ask it; the kernel's files have no ioctl of their own (ENOTTY).
struct Identity {
  std::uint64_t token;
  std::uint64_t handle;
};
constexpr unsigned int identify = _IOWR('K', 0x18, Identity);

int control_file(const char *, int cmd, void *, struct fuse_file_info *fi, unsigned int flags,
                 void *data) {
  if (static_cast<unsigned int>(cmd) != identify || (flags & FUSE_IOCTL_DIR) != 0 ||
      data == nullptr)
    return -ENOTTY;
  auto *identity = static_cast<Identity *>(data);
  if (identity->token != self().token()) return -ENOTTY;
  identity->handle = fi->fh;
  return 0;
}

int release_file(const char *, struct fuse_file_info *fi) {
  const auto it = self().opens().find(fi->fh);
  if (it == self().opens().end()) return 0;
  it->second.task->close(it->second.fd);
  self().opens().erase(it);
  return 0;
}

// Neither proc nor sysfs files have an fsync operation.
int sync_file(const char *, int, struct fuse_file_info *) { return -EINVAL; }

// The kernel's files take a truncation (an open with O_TRUNC does one) and
// keep their contents.
int truncate_file(const char *path, off_t, struct fuse_file_info *) {
  const long mode = self().kernel().stat_mode(host_path(path));
  if (mode < 0) return static_cast<int>(mode);
  return S_ISDIR(static_cast<mode_t>(mode)) ? -EISDIR : 0;
}

int set_times_of(const char *path, const struct timespec *, struct fuse_file_info *) {
  const long mode = self().kernel().stat_mode(host_path(path));
  return mode < 0 ? static_cast<int>(mode) : 0;
}

// Programs cannot make files in these directories.  proc's lookup of a name
// that is not there fails (ENOENT), so making anything fails so; a sysfs
// directory has no create operation (EACCES) and no others (EPERM).
int refused_new_name(int sysfs_error) { return is_proc() ? -ENOENT : sysfs_error; }
int create_file(const char *, mode_t, struct fuse_file_info *) { return refused_new_name(-EACCES); }
int make_node(const char *, mode_t, dev_t) { return refused_new_name(-EPERM); }
int make_directory(const char *, mode_t) { return refused_new_name(-EPERM); }
int link_file(const char *, const char *) { return refused_new_name(-EPERM); }
int remove_name(const char *) { return -EPERM; }
int rename_file(const char *, const char *, unsigned int) { return -EPERM; }
int change_mode(const char *, mode_t, struct fuse_file_info *) { return -EPERM; }
int change_owner(const char *, uid_t, gid_t, struct fuse_file_info *) { return -EPERM; }

void *initialize(struct fuse_conn_info *conn, struct fuse_config *config) {
  // An open with O_TRUNC comes as one open, as the kernel's files see it.
  conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->auto_cache = 0;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->use_ino = 0;
  return fuse_get_context()->private_data;
}

const struct fuse_operations operations = [] {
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
}();

// Undoes the escapes of /proc/self/mountinfo (\040 for a blank and so on).
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 3)), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

int mount_id_of(pid_t pid, const std::string &mountpoint) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/mountinfo");
  int found = -1;
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    int id = 0;
    std::string parent;
    std::string device;
    std::string root;
    std::string point;
    fields >> id >> parent >> device >> root >> point;
    if (unescape(point) == mountpoint) found = id;  // the last one is on top
  }
  return found;
}

KernelFiles::KernelFiles(hostkernel::Kernel &kernel, Tasks &tasks, std::string directory,
                         const std::filesystem::path &mountpoint, int device)
    : kernel_(kernel),
      tasks_(tasks),
      directory_(std::move(directory)),
      mountpoint_(mountpoint),
      boot_time_(std::time(nullptr)),
      token_((std::uint64_t{std::random_device{}()} << 32) | std::random_device{}()) {
  const std::string name = directory_ == "/proc" ? "proc" : "sysfs";
  std::vector<std::string> words = {"kestralo-console"};
  std::vector<char *> argv;
  argv.reserve(words.size());
  for (auto &word : words) argv.push_back(word.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_ = fuse_new(&args, &operations, sizeof operations, this);
  fuse_opt_free_args(&args);
  if (fuse_ == nullptr) throw std::runtime_error("cannot set up the FUSE file system");
  // Mounted here, on the device given: libfuse then only takes it.
  const std::string options =
      "fd=" + std::to_string(device) +
      ",rootmode=40000,user_id=0,group_id=0,default_permissions,allow_other";
  if (::mount(name.c_str(), mountpoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
          0 ||
      fuse_mount(fuse_, ("/dev/fd/" + std::to_string(device)).c_str()) != 0) {
    fuse_destroy(fuse_);
    throw std::runtime_error("cannot mount the FUSE file system at " + mountpoint_.string());
  }
  session_ = fuse_get_session(fuse_);
  fd_ = fuse_session_fd(session_);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  buffer_ = new fuse_buf{};
}

KernelFiles::~KernelFiles() {
  for (auto &[handle, open] : opens_) open.task->close(open.fd);
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
  std::free(buffer_->mem);
  delete buffer_;
}

void KernelFiles::serve_pending() {
  for (;;) {
    const int received = fuse_session_receive_buf(session_, buffer_);
    if (received <= 0) return;  // none waiting (-EAGAIN), or unmounted
    fuse_session_process_buf(session_, buffer_);
  }
}

void KernelFiles::serve_while(const std::function<void()> &work) {
  const int done = ::eventfd(0, EFD_CLOEXEC);
  if (done < 0) {
    work();  // without a way to wait, as the caller would have done it
    return;
  }
  std::thread worker([&] {
    work();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(done, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[] = {{fd_, POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(fds, std::size(fds), -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) break;
    serve_pending();
  }
  worker.join();
  ::close(done);
}

KernelFiles::Open *KernelFiles::open_of(int file) {
  Identity identity{token_, 0};
  int result = -1;
  serve_while([&] { result = ::ioctl(file, identify, &identity); });
  if (result != 0) return nullptr;
  const auto it = opens_.find(identity.handle);
  return it == opens_.end() ? nullptr : &it->second;
}

void KernelFiles::close_duplicate(int file) {
  // A close that is the file's last makes a release, which FUSE sends
  // without waiting; one that is not asks for nothing (noflush).  Served
  // all the same, for a kernel that would ask.
  serve_while([file] { ::close(file); });
}

std::optional<long> KernelFiles::on_open(int file, const std::function<long(Open &)> &call) {
  // The duplicate holds the open until the call is done: closed first, it
  // could be the open's last close, and its release would end the open.
  Open *open = open_of(file);
  std::optional<long> result;
  if (open != nullptr) result = call(*open);
  close_duplicate(file);
  return result;
}

std::optional<long> KernelFiles::seek(int file, std::int64_t offset, int whence) {
  return on_open(file, [&](Open &open) -> long {
    return open.task->lseek(open.fd, static_cast<off_t>(offset), whence);
  });
}

namespace {

// Bytes of a program's memory; nullopt when they cannot be read.
std::optional<std::string> program_bytes(int memory, std::uint64_t address, std::size_t size) {
  std::string bytes(size, '\0');
  if (size == 0) return bytes;
  if (::pread(memory, bytes.data(), size, static_cast<off_t>(address)) !=
      static_cast<ssize_t>(size))
    return std::nullopt;
  return bytes;
}

// 2.6.18's UIO_MAXIOV.
constexpr std::uint64_t most_segments = 1024;

// The most that the console moves between a program and the module at once.
constexpr std::size_t largest_piece = std::size_t{1} << 20;

bool program_writes(int memory, std::uint64_t address, const void *bytes, std::size_t size) {
  if (size == 0) return true;
  return ::pwrite(memory, bytes, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
}

// One write of a program's bytes at `at` (the file's position when null).
long write_bytes(KernelFiles::Open &open, int memory, std::uint64_t address, std::size_t size,
                 std::int64_t *at) {
  size = std::min(size, largest_piece);  // a short write, as FUSE's would be
  const auto bytes = program_bytes(memory, address, size);
  if (!bytes) return -EFAULT;
  auto *user = open.task->memory().scratch(std::max<std::size_t>(size, 1));
  std::memcpy(user, bytes->data(), size);
  return at != nullptr ? open.task->pwrite(open.fd, user, size, static_cast<off_t>(*at))
                       : open.task->write(open.fd, user, size);
}

}  // namespace

// As 2.6.18's do_readv_writev for a file with a write and no writev: the
// vector is checked whole, then each segment is one write at the file's
// position, until one fails or writes less than its length.
std::optional<long> KernelFiles::write_vector(int file, int memory, std::uint64_t vector,
                                              std::uint64_t count) {
  const int flags = ::fcntl(file, F_GETFL);
  return on_open(file, [&](Open &open) -> long {
    if ((flags & O_ACCMODE) == O_RDONLY) return -EBADF;
    if (count == 0) return 0;
    if (count > most_segments) return -EINVAL;
    const auto table = program_bytes(memory, vector, count * sizeof(iovec));
    if (!table) return -EFAULT;
    std::vector<iovec> segments(count);
    std::memcpy(segments.data(), table->data(), table->size());
    std::size_t total = 0;
    for (const iovec &segment : segments) {
      if (static_cast<ssize_t>(segment.iov_len) < 0) return -EINVAL;
      total += segment.iov_len;
      if (static_cast<ssize_t>(total) < 0) return -EINVAL;
    }
    if (total == 0) return 0;
    long written = 0;
    for (const iovec &segment : segments) {
      const long n = write_bytes(open, memory, reinterpret_cast<std::uintptr_t>(segment.iov_base),
                                 segment.iov_len, nullptr);
      if (n < 0) {
        if (written == 0) written = n;
        break;
      }
      written += n;
      if (static_cast<std::size_t>(n) != segment.iov_len) break;
    }
    return written;
  });
}

// As 2.6.18's pread64 and pwrite64: one read or write at the offset, which
// the file's position does not follow.
std::optional<long> KernelFiles::read_at(int file, int memory, std::uint64_t buffer,
                                         std::uint64_t count, std::int64_t offset) {
  return on_open(file, [&](Open &open) -> long {
    if (offset < 0) return -EINVAL;
    const std::size_t size = std::min<std::uint64_t>(count, largest_piece);
    auto *user = open.task->memory().scratch(std::max<std::size_t>(size, 1));
    const long n = open.task->pread(open.fd, user, size, static_cast<off_t>(offset));
    if (n <= 0) return n;
    return program_writes(memory, buffer, user, static_cast<std::size_t>(n)) ? n : -EFAULT;
  });
}

std::optional<long> KernelFiles::write_at(int file, int memory, std::uint64_t buffer,
                                          std::uint64_t count, std::int64_t offset) {
  return on_open(file, [&](Open &open) -> long {
    if (offset < 0) return -EINVAL;
    return write_bytes(open, memory, buffer, count, &offset);
  });
}

}  // namespace kestralo
