#include "kernel_files.hpp"

#include "hostkernel/user_memory.hpp"
#include "process_files.hpp"

#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace kestralo {
namespace {

// The board's busybox runs its applets by executing /proc/self/exe.  Every
// program on the board is busybox, so that link names it.
constexpr std::string_view self_directory = "/self";
constexpr std::string_view self_exe = "/self/exe";
constexpr const char *busybox = "/bin/busybox";

// The console's question to its own file system: which open is this?  Only
// a question with the console's token is answered, so that no program can
// ask it; the kernel's files have no ioctl of their own (ENOTTY).
struct Identity {
  std::uint64_t token;
  std::uint64_t handle;
};
constexpr unsigned int identify = _IOWR('K', 0x18, Identity);

}  // namespace

struct KernelFiles::Handlers {
  static KernelFiles &self() {
    return *static_cast<KernelFiles *>(fuse_get_context()->private_data);
  }

  static std::string host_path(const char *path) {
    const std::string_view name(path);
    return name == "/" ? self().directory_ : self().directory_ + std::string(name);
  }

  static bool is_proc() { return self().directory_ == "/proc"; }

  static long stat_mode(const std::string &name) {
    const auto lock = self().tasks_.lock();
    return self().tasks_.kernel().stat_mode(name);
  }

  static int get_attributes(const char *path, struct stat *st, struct fuse_file_info *) {
    std::memset(st, 0, sizeof *st);
    st->st_atime = st->st_mtime = st->st_ctime = static_cast<time_t>(self().boot_time_);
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
    if (const auto process = is_proc() ? process_path(path) : std::nullopt)
      return process_attributes(*process, st);
    const std::string name = host_path(path);
    const auto lock = self().tasks_.lock();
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
    if (!is_proc() || path != self_exe) return -EINVAL;
    if (size == 0) return -EINVAL;
    std::strncpy(buf, busybox, size - 1);
    buf[size - 1] = '\0';
    return 0;
  }

  static int read_directory(const char *path, void *buf, fuse_fill_dir_t fill, off_t,
                            struct fuse_file_info *, enum fuse_readdir_flags) {
    struct stat st {};
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    if (is_proc() && path == self_directory) {
      fill(buf, ".", nullptr, 0, none);
      fill(buf, "..", nullptr, 0, none);
      st.st_mode = S_IFLNK | 0777;
      fill(buf, "exe", &st, 0, none);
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
    {
      const auto lock = self().tasks_.lock();
      const long mode = self().tasks_.kernel().stat_mode(directory);
      if (mode < 0) return static_cast<int>(mode);
      if (!S_ISDIR(static_cast<mode_t>(mode))) return -ENOTDIR;
      entries = self().tasks_.kernel().list_directory(directory);
    }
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
      const auto lock = files.tasks_.lock();
      fi->fh = ++files.last_handle_;
      files.snapshots_.emplace(fi->fh, std::move(*contents));
      return 0;
    }
    const auto lock = files.tasks_.lock();
    hostkernel::Process &task = files.tasks_.of({context->uid, context->gid});
    const int fd = task.open(host_path(path), fi->flags);
    if (fd < 0) return fd;
    const std::uint64_t handle = ++files.last_handle_;
    files.opens_.emplace(handle, Open{&task, fd});
    fi->fh = handle;
    return 0;
  }

  // Reads and writes at the host kernel's file position: FUSE's offset is of
  // its own position, which is not the file's (see kernel_files.hpp).
  static int read_file(const char *, char *buf, std::size_t size, off_t offset,
                       struct fuse_file_info *fi) {
    const auto lock = self().tasks_.lock();
    if (const auto it = self().snapshots_.find(fi->fh); it != self().snapshots_.end()) {
      // A process's file, read at FUSE's offset: what it was at the open.
      const std::string &contents = it->second;
      const auto from =
          std::min(static_cast<std::size_t>(std::max<off_t>(offset, 0)), contents.size());
      const std::size_t n = contents.copy(buf, size, from);
      return static_cast<int>(n);
    }
    const Open &open = self().opens_.at(fi->fh);
    auto *user =
        reinterpret_cast<char *>(open.task->memory().scratch(std::max<std::size_t>(size, 1)));
    const ssize_t n = open.task->read(open.fd, user, size);
    if (n < 0) return static_cast<int>(n);
    std::memcpy(buf, user, static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }

  // The count that the caller's write(2) names, from its registers while it
  // waits in the call (its memory is not touched here); `size` when it is
  // in no write.
  static std::size_t asked_count(std::size_t size) {
    std::ifstream registers("/proc/" + std::to_string(fuse_get_context()->pid) + "/syscall");
    long nr = -1;
    std::string fd;
    std::string buffer;
    std::string count;
    if (!(registers >> nr >> fd >> buffer >> count) || nr != SYS_write) return size;
    return std::max<std::size_t>(size, std::stoull(count, nullptr, 16));
  }

  // FUSE passes the bytes of the caller's buffer up to its first page that
  // cannot be read, and no more; 2.6.18 hands the file's write the call's
  // whole count with the buffer as it is.  So the module sees that count,
  // with the bytes before an unreadable page (brezlo refuses a count that is
  // too long before it copies anything, and the register stays).
  static int write_file(const char *, const char *buf, std::size_t size, off_t,
                        struct fuse_file_info *fi) {
    const std::size_t asked = asked_count(size);
    const auto lock = self().tasks_.lock();
    // A process's files have no write operation.
    if (self().snapshots_.contains(fi->fh)) return -EINVAL;
    const Open &open = self().opens_.at(fi->fh);
    hostkernel::UserMemory &memory = open.task->memory();
    char *user = nullptr;
    if (asked > size) {
      user = memory.scratch_before_guard(std::string_view(buf, size));
    } else {
      user = reinterpret_cast<char *>(memory.scratch(std::max<std::size_t>(size, 1)));
      std::memcpy(user, buf, size);
    }
    const ssize_t n = open.task->write(open.fd, user, asked);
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
    {
      const auto lock = files.tasks_.lock();
      if (files.snapshots_.erase(fi->fh) != 0) return 0;
      const auto it = files.opens_.find(fi->fh);
      if (it == files.opens_.end()) return 0;
      it->second.task->close(it->second.fd);
      files.opens_.erase(it);
    }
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
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->auto_cache = 0;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 0;
    return fuse_get_context()->private_data;
  }

  static struct fuse_operations operations() {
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

namespace {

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

KernelFiles::KernelFiles(Tasks &tasks, std::string directory,
                         const std::filesystem::path &mountpoint, int device)
    : tasks_(tasks),
      directory_(std::move(directory)),
      mountpoint_(mountpoint),
      boot_time_(std::time(nullptr)),
      token_((std::uint64_t{std::random_device{}()} << 32) | std::random_device{}()) {
  static const struct fuse_operations operations = Handlers::operations();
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
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
    throw std::runtime_error("cannot make an eventfd for the FUSE file system");
  }
}

KernelFiles::~KernelFiles() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
  for (auto &thread : threads_) thread.join();
  ::close(stop_);
  for (auto &[handle, open] : opens_) open.task->close(open.fd);
  fuse_unmount(fuse_);
  fuse_destroy(fuse_);
}

void KernelFiles::serve(unsigned int threads, std::function<void()> released) {
  released_ = std::move(released);
  for (unsigned int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve_requests(); });
}

// Each thread waits for a request in an epoll of its own, the device
// exclusively (one thread wakes for a request), the stop for all.
void KernelFiles::serve_requests() {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) return;
  epoll_event request{};
  request.events = EPOLLIN | EPOLLEXCLUSIVE;
  request.data.fd = fd_;
  epoll_event stop{};
  stop.events = EPOLLIN;
  stop.data.fd = stop_;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, fd_, &request) != 0 ||
      ::epoll_ctl(poller, EPOLL_CTL_ADD, stop_, &stop) != 0) {
    ::close(poller);
    return;
  }
  struct fuse_buf buffer {};
  for (;;) {
    epoll_event ready[2];
    const int count = ::epoll_wait(poller, ready, 2, -1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 || std::any_of(ready, ready + count,
                                 [this](const epoll_event &e) { return e.data.fd == stop_; }))
      break;
    {
      const std::lock_guard lock(busy_mutex_);
      ++busy_;
    }
    const int received = fuse_session_receive_buf(session_, &buffer);
    if (received > 0) fuse_session_process_buf(session_, &buffer);
    {
      const std::lock_guard lock(busy_mutex_);
      --busy_;
    }
    idle_.notify_all();
    // None waiting (another thread took it), or the file system is gone.
    if (received == 0 || (received < 0 && received != -EAGAIN && received != -EINTR)) break;
  }
  std::free(buffer.mem);
  ::close(poller);
}

void KernelFiles::wait_until_served() {
  std::unique_lock lock(busy_mutex_);
  for (;;) {
    pollfd device{fd_, POLLIN, 0};
    const bool waiting = ::poll(&device, 1, 0) > 0 && (device.revents & POLLIN) != 0;
    if (!waiting && busy_ == 0) return;
    idle_.wait(lock);
  }
}

std::optional<KernelFiles::Open> KernelFiles::open_of(int file) {
  Identity identity{token_, 0};
  if (::ioctl(file, identify, &identity) != 0) return std::nullopt;
  const auto lock = tasks_.lock();
  const auto it = opens_.find(identity.handle);
  if (it == opens_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestralo
