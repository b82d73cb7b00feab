#include "kernel_files.hpp"

#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "privileges.hpp"

namespace kestralo {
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

// The device's reads and writes, with the order of the calls they carry
// (Tasks::call_taken).
const struct fuse_custom_io &KernelFiles::device_io() {
  static const struct fuse_custom_io io = [] {
    struct fuse_custom_io table {};
    table.read = [](int fd, void *buf, std::size_t size, void *) {
      const ssize_t n = ::read(fd, buf, size);
      Tasks::call_taken();
      return n;
    };
    table.writev = [](int fd, struct iovec *iov, int count, void *) {
      Tasks::call_answered();
      return ::writev(fd, iov, count);
    };
    return table;
  }();
  return io;
}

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
  const std::string name = directory_ == "/proc" ? "proc" : "sysfs";
  std::vector<std::string> words = {"kestralo-console"};
  std::vector<char *> argv;
  argv.reserve(words.size());
  for (auto &word : words) argv.push_back(word.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_ = fuse_new(&args, &operations(), sizeof(struct fuse_operations), this);
  fuse_opt_free_args(&args);
  if (fuse_ == nullptr) throw std::runtime_error("cannot set up the FUSE file system");
  // Mounted here, on the device given: libfuse then only reads and writes
  // it.
  const std::string options =
      "fd=" + std::to_string(device) +
      ",rootmode=40000,user_id=0,group_id=0,default_permissions,allow_other";
  if (::mount(name.c_str(), mountpoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
          0 ||
      fuse_session_custom_io(fuse_get_session(fuse_), &device_io(), device) != 0) {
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
  names_ = current_names();
  for (unsigned int i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      const FaultStack fault_stack;  // module code runs here
      serve_requests();
    });
}

// A thread that has served a request takes the next one that waits, if
// any, or one that comes soon; when none does, one thread at a time sleeps
// on the device, the leader, and the others on the leader's lock.  So a
// request wakes at most one thread, and the board's processes that make one
// do not contend with a herd of waiting threads for the device's lock.
void KernelFiles::serve_requests() {
  struct fuse_buf buffer {};
  for (;;) {
    int received = take_request(buffer);
    if (received == -EAGAIN) received = take_request_soon(buffer);
    if (received == -EAGAIN) {
      const std::lock_guard leader(leader_mutex_);
      do {
        if (!await_request()) {
          received = -ESHUTDOWN;
          break;
        }
        received = take_request(buffer);
      } while (received == -EAGAIN || received == -EINTR);
    }
    if (received == -EINTR) continue;
    // The stop, or the file system is gone.
    if (received <= 0) break;
    if (!handed_over(buffer, static_cast<std::size_t>(received)))
      fuse_session_process_buf(session_, &buffer);
    served();
  }
  std::free(buffer.mem);
}

// Counted as taken before it is read, so that wait_until_served sees it
// either waiting or taken.  A request read leaves it counted until served.
int KernelFiles::take_request(struct fuse_buf &buffer) {
  busy_.fetch_add(1);
  const int received = fuse_session_receive_buf(session_, &buffer);
  if (received <= 0) served();
  return received;
}

// A request taken is served (or none was taken): wait_until_served hears of
// the last one, if it waits.
void KernelFiles::served() {
  if (busy_.fetch_sub(1) != 1 || awaited_.load() == 0) return;
  const std::lock_guard lock(busy_mutex_);
  idle_.notify_all();
}

namespace {

// A short pause of the processor in a wait that looks again.
void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// A caller that is answered makes its next call a few microseconds later
// (a shell reads a line a byte a call); waking a sleeping thread for it
// costs more than that here, where a processor that sleeps is a virtual
// one the machine's host must wake.  So a few threads look on for a while
// before they sleep.
int KernelFiles::take_request_soon(struct fuse_buf &buffer) {
  int received = -EAGAIN;
  if (watching_.fetch_add(1) < watchers) {
    const auto until = std::chrono::steady_clock::now() + watch_for;
    while (received == -EAGAIN && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 200; ++i) relax();
      received = take_request(buffer);
    }
  }
  watching_.fetch_sub(1);
  return received;
}

bool KernelFiles::await_request() {
  pollfd fds[] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
  for (;;) {
    const int count = ::poll(fds, std::size(fds), -1);
    if (count < 0 && errno == EINTR) continue;
    return count > 0 && (fds[1].revents & POLLIN) == 0;
  }
}

std::map<std::string, std::vector<std::string>> KernelFiles::current_names() {
  std::map<std::string, std::vector<std::string>> names;
  for (const std::string directory : {"/", "/module"}) {
    if (directory != "/" && directory_ != "/sys") continue;
    auto &list = names[directory];
    for (const auto &entry :
         tasks_.kernel().list_directory(directory == "/" ? directory_ : directory_ + directory))
      list.push_back(entry.name);
  }
  return names;
}

void KernelFiles::forget_gone_names() {
  auto now = current_names();
  for (const auto &[directory, before] : names_) {
    const auto &after = now[directory];
    for (const auto &name : before) {
      if (std::find(after.begin(), after.end(), name) != after.end()) continue;
      std::string path = directory == "/" ? "" : directory;
      path += "/";
      path += name;
      fuse_invalidate_path(fuse_, path.c_str());
    }
  }
  names_ = std::move(now);
}

void KernelFiles::wait_until_served() {
  awaited_.fetch_add(1);
  std::unique_lock lock(busy_mutex_);
  for (;;) {
    pollfd device{fd_, POLLIN, 0};
    const bool waiting = ::poll(&device, 1, 0) > 0 && (device.revents & POLLIN) != 0;
    if (!waiting && busy_.load() == 0) break;
    // A request ends with a notice; one that its caller's end took away
    // before a thread read it ends with none: looked at again a little later.
    idle_.wait_for(lock, std::chrono::milliseconds(10));
  }
  awaited_.fetch_sub(1);
}

std::optional<KernelFiles::Open> KernelFiles::open_of(int file) {
  Identity identity{token_, 0};
  if (::ioctl(file, identify, &identity) != 0) return std::nullopt;
  const std::lock_guard guard(opens_mutex_);
  const auto it = opens_.find(identity.handle);
  if (it == opens_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestralo
