#include "kernel_calls.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "file_calls.hpp"
#include "hostkernel/log.hpp"
#include "hostkernel/module_record.h"
#include "hostkernel/modules.hpp"
#include "process_files.hpp"

namespace kestralo {
namespace {

// What the board's uname(2) tells besides its host name, which is the
// console's own (namespaces.hpp).
constexpr const char *board_machine = "armv5tejl";
constexpr const char *board_version = "#1";

// The largest module image 2.6.18's loader takes.
constexpr unsigned long largest_image = 64UL * 1024 * 1024;

constexpr std::size_t page = 4096;

// Linux 6.6's, which Debian 12's headers do not have yet.
constexpr unsigned long set_notification_flags = _IOW(SECCOMP_IOC_MAGIC, 4, std::uint64_t);
constexpr std::uint64_t sync_wake_up = 1;

// What a call's answer is when its caller went while the call was read: none.
constexpr long gone = LONG_MIN;

const int filtered_calls[] = {
    SCMP_SYS(init_module), SCMP_SYS(finit_module), SCMP_SYS(delete_module), SCMP_SYS(syslog),
    SCMP_SYS(uname),       SCMP_SYS(sendfile),     SCMP_SYS(lseek),         SCMP_SYS(pread64),
    SCMP_SYS(pwrite64),    SCMP_SYS(writev),       SCMP_SYS(sysinfo)};

// The caller's effective user and group, from /proc/PID/status.
hostkernel::Credentials credentials_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  hostkernel::Credentials credentials{65534, 65534};
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    unsigned int real = 0;
    unsigned int effective = 0;
    fields >> key >> real >> effective;
    if (key == "Uid:") credentials.uid = effective;
    if (key == "Gid:") credentials.gid = effective;
  }
  return credentials;
}

std::set<std::string> loaded_names(hostkernel::Kernel &kernel) {
  std::set<std::string> names;
  for (const auto &status : kernel.modules().list()) names.insert(status.name);
  return names;
}

}  // namespace

struct KernelCalls::Call {
  std::uint64_t id;
  pid_t pid;
  int nr;
  std::uint64_t args[6];
  hostkernel::Credentials credentials;
};

int install_kernel_call_filter() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return -ENOMEM;
  int result = 0;
  for (const int call : filtered_calls) {
    result = seccomp_rule_add(filter, SCMP_ACT_NOTIFY, call, 0);
    if (result != 0) break;
  }
  // A write from a null buffer, which FUSE would refuse unasked.
  if (result == 0)
    result = seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(write), 1, SCMP_A1(SCMP_CMP_EQ, 0));
  if (result == 0) result = seccomp_load(filter);
  if (result == 0) result = seccomp_notify_fd(filter);
  seccomp_release(filter);
  return result;
}

KernelCalls::KernelCalls(Tasks &tasks, int listener, std::vector<KernelFiles *> kernel_files)
    : tasks_(tasks),
      listener_(listener),
      stop_(::eventfd(0, EFD_CLOEXEC)),
      released_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      kernel_files_(std::move(kernel_files)) {
  if (stop_ < 0 || released_ < 0) throw std::runtime_error("cannot make an eventfd for the calls");
  // A caller that stops on a call hands its processor to this thread at
  // once, rather than waking it for later (Linux 6.6; older ones refuse).
  std::uint64_t flags = sync_wake_up;
  ::ioctl(listener_, set_notification_flags, flags);
}

KernelCalls::~KernelCalls() {
  ::close(listener_);
  ::close(stop_);
  ::close(released_);
  for (const auto &[name, fd] : images_) ::close(fd);
}

void KernelCalls::serve() {
  // The calls stay (they hold the images of the loaded modules) when no
  // program is left to make one.
  bool calling = true;
  for (;;) {
    pollfd fds[] = {
        {calling ? listener_ : -1, POLLIN, 0}, {released_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, std::size(fds), -1) < 0) continue;
    if ((fds[2].revents & POLLIN) != 0) return;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(released_, &count, sizeof count);
      finish_unloads();
    }
    if ((fds[0].revents & POLLIN) != 0) {
      if (!answer()) calling = false;
    } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      calling = false;
    }
  }
}

void KernelCalls::stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
}

void KernelCalls::released() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(released_, &one, sizeof one);
}

std::optional<CallerMemory> KernelCalls::memory_of(const Call &call) const {
  return CallerMemory::reach(call.pid, [&] { return still_waits(call); });
}

bool KernelCalls::answer() {
  struct seccomp_notif *request = nullptr;
  struct seccomp_notif_resp *response = nullptr;
  if (seccomp_notify_alloc(&request, &response) != 0) return false;
  const int received = seccomp_notify_receive(listener_, request);
  if (received != 0) {
    seccomp_notify_free(request, response);
    // The caller is gone (ENOENT) or a signal came between: nothing to answer.
    return received == -ENOENT || received == -EINTR || received == -ECANCELED;
  }
  // Only the calls that check the caller's rights read them: the others come
  // often (writev), and the caller's status is slow to read.
  const int nr = request->data.nr;
  const bool checks_rights = nr == SYS_syslog || nr == SYS_init_module || nr == SYS_delete_module;
  const auto pid = static_cast<pid_t>(request->pid);
  Call call{request->id,
            pid,
            nr,
            {},
            checks_rights ? credentials_of(pid) : hostkernel::Credentials::nobody()};
  std::copy(std::begin(request->data.args), std::end(request->data.args), call.args);
  seccomp_notify_free(request, response);
  // The pid may have been another process's by the time its status was read.
  if (checks_rights && !still_waits(call)) return true;

  long result = 0;
  switch (call.nr) {
    case SYS_uname:
      result = uname(call);
      break;
    case SYS_syslog:
      result = syslog(call);
      break;
    case SYS_sysinfo:
      result = sysinfo(call);
      break;
    case SYS_init_module:
      result = init_module(call);
      break;
    // The board's 2.6.18 has no finit_module; busybox then loads the module
    // with init_module, as it does on the board.
    case SYS_finit_module:
      result = -ENOSYS;
      break;
    case SYS_delete_module:
      result = delete_module(call);
      if (result == hostkernel::ModuleLoader::unload_waits) return true;
      break;
    case SYS_sendfile:
      // 2.6.18's proc and sysfs files have no sendfile operation: EINVAL.
      // Any other file is the real kernel's business.
      {
        const bool kernel_file = sendfile_from_kernel_file(call);
        if (!still_waits(call)) return true;
        if (!kernel_file) {
          send(call.id, 0, true);
          return true;
        }
      }
      result = -EINVAL;
      break;
    case SYS_write:
    case SYS_lseek:
    case SYS_writev:
    case SYS_pread64:
    case SYS_pwrite64:
      if (const auto answered = kernel_file_call(call)) {
        result = *answered;
      } else {
        send(call.id, 0, true);
        return true;
      }
      break;
    default:
      result = -ENOSYS;
      break;
  }
  if (result != gone) send(call.id, result);
  return true;
}

bool KernelCalls::still_waits(const Call &call) const {
  std::uint64_t id = call.id;
  return ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

void KernelCalls::send(std::uint64_t id, long result, bool go_on) const {
  seccomp_notif_resp response{};
  response.id = id;
  response.flags = go_on ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  if (result < 0) {
    response.error = static_cast<int>(result);
  } else {
    response.val = result;
  }
  // A caller that has gone meanwhile (ENOENT) needs no answer.
  ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

void KernelCalls::finish_unloads() {
  for (auto it = unloads_.begin(); it != unloads_.end();) {
    int result = 0;
    {
      const auto lock = tasks_.lock();
      result = tasks_.kernel().modules().finish_unload(it->name);
    }
    if (result == hostkernel::ModuleLoader::unload_waits) {
      ++it;
      continue;
    }
    if (result == 0) forget_image(it->name);
    send(it->id, result);
    it = unloads_.erase(it);
  }
}

long KernelCalls::uname(const Call &call) {
  struct utsname name {};
  if (::uname(&name) != 0) return -EFAULT;
  std::strncpy(name.sysname, "Linux", sizeof name.sysname - 1);
  const std::string release(hostkernel::Kernel::release);
  std::strncpy(name.release, release.c_str(), sizeof name.release - 1);
  std::strncpy(name.version, board_version, sizeof name.version - 1);
  std::strncpy(name.machine, board_machine, sizeof name.machine - 1);
  const auto memory = memory_of(call);
  if (!memory) return gone;
  return memory->write(call.args[0], &name, sizeof name) ? 0 : -EFAULT;
}

// The board's uptime and memory, as its /proc/uptime and /proc/meminfo
// have them, and its processes; no load, no swap.
long KernelCalls::sysinfo(const Call &call) {
  struct sysinfo info {};
  std::string uptime;
  {
    const auto lock = tasks_.lock();
    uptime = tasks_.of(hostkernel::Credentials::root()).read_file("/proc/uptime").data;
  }
  info.uptime = std::strtol(uptime.c_str(), nullptr, 10);
  info.totalram = hostkernel::Kernel::memory_kb;
  info.freeram = hostkernel::Kernel::free_memory_kb;
  info.procs = static_cast<unsigned short>(board_pids().size());
  info.mem_unit = 1024;
  const auto memory = memory_of(call);
  if (!memory) return gone;
  return memory->write(call.args[0], &info, sizeof info) ? 0 : -EFAULT;
}

long KernelCalls::syslog(const Call &call) {
  const int type = static_cast<int>(call.args[0]);
  const std::uint64_t buf = call.args[1];
  const int len = static_cast<int>(call.args[2]);
  // Anyone may read the log and ask for its size; the rest is root's.
  if (type != 3 && type != 10 && !call.credentials.privileged()) return -EPERM;
  hostkernel::KernelLog &log = tasks_.kernel().log();
  switch (type) {
    case 0:  // close
    case 1:  // open
    case 6:  // console off
    case 7:  // console on
      return 0;
    case 3:    // read the last messages
    case 4: {  // and clear them
      if (buf == 0 || len < 0) return -EINVAL;
      if (len == 0) return 0;
      const auto memory = memory_of(call);
      if (!memory) return gone;
      std::string text;
      {
        const auto lock = tasks_.lock();
        text = log.buffer();
      }
      const std::size_t count = std::min(static_cast<std::size_t>(len), text.size());
      if (!memory->write(buf, text.data() + (text.size() - count), count)) return -EFAULT;
      if (type == 4) {
        const auto lock = tasks_.lock();
        log.clear();
      }
      return static_cast<long>(count);
    }
    case 5: {  // clear
      const auto lock = tasks_.lock();
      log.clear();
      return 0;
    }
    case 8:  // console level
      return len < 1 || len > 8 ? -EINVAL : 0;
    case 9: {  // unread characters
      const auto lock = tasks_.lock();
      return static_cast<long>(log.unread());
    }
    case 10:  // the buffer's size
      return static_cast<long>(hostkernel::KernelLog::size);
    default:  // 2, the blocking read that klogd makes, is not served
      return -EINVAL;
  }
}

long KernelCalls::init_module(const Call &call) {
  if (!call.credentials.privileged()) return -EPERM;
  const std::uint64_t length = call.args[1];
  if (length > largest_image) return -ENOMEM;
  const auto memory = memory_of(call);
  if (!memory) return gone;
  const auto image = memory->read(call.args[0], length);
  const auto args = memory->read_string(call.args[2], page * 16);
  if (!image || !args) return -EFAULT;

  const int fd = ::memfd_create("module", MFD_CLOEXEC);
  if (fd < 0) return -ENOMEM;
  if (::write(fd, image->data(), image->size()) != static_cast<ssize_t>(image->size())) {
    ::close(fd);
    return -ENOMEM;
  }
  const auto lock = tasks_.lock();
  const auto before = loaded_names(tasks_.kernel());
  const int result =
      tasks_.of(call.credentials).init_module("/proc/self/fd/" + std::to_string(fd), *args);
  if (result != 0) {
    ::close(fd);
    return result;
  }
  for (const auto &name : loaded_names(tasks_.kernel()))
    if (!before.contains(name)) images_[name] = fd;
  return 0;
}

long KernelCalls::delete_module(const Call &call) {
  if (!call.credentials.privileged()) return -EPERM;
  const auto memory = memory_of(call);
  if (!memory) return gone;
  const auto name = memory->read_string(call.args[0], MODULE_NAME_LEN - 1);
  if (!name) return -EFAULT;
  // The closes that the caller made before this call reach the module first.
  for (KernelFiles *files : kernel_files_) files->wait_until_served();
  // A module that is still referenced is going from now on; the call is
  // answered when the last reference is dropped (finish_unloads).
  int result = 0;
  {
    const auto lock = tasks_.lock();
    result = tasks_.kernel().modules().start_unload(*name, static_cast<int>(call.args[1]));
  }
  if (result == hostkernel::ModuleLoader::unload_waits) unloads_.push_back({call.id, *name});
  if (result == 0) forget_image(*name);
  return result;
}

void KernelCalls::forget_image(const std::string &name) {
  if (const auto it = images_.find(name); it != images_.end()) {
    ::close(it->second);
    images_.erase(it);
  }
}

namespace {

// The mount id of a process's descriptor (from /proc/PID/fdinfo); -1 when
// there is no such descriptor.
int mount_of(const std::string &pid, int fd) {
  std::ifstream info("/proc/" + pid + "/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("mnt_id:")) return std::stoi(line.substr(7));
  return -1;
}

}  // namespace

bool KernelCalls::sendfile_from_kernel_file(const Call &call) {
  const int mount = mount_of(std::to_string(call.pid), static_cast<int>(call.args[1]));
  return std::any_of(kernel_files_.begin(), kernel_files_.end(),
                     [mount](const KernelFiles *files) { return files->mount_id() == mount; });
}

std::optional<long> KernelCalls::kernel_file_call(const Call &call) {
  // The program's open file itself, not its descriptor's number, which
  // could name another file by now.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, call.pid, 0));
  if (pidfd < 0) return std::nullopt;
  const int file =
      static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(call.args[0]), 0));
  ::close(pidfd);
  if (file < 0) return std::nullopt;
  // Its mount, from what the kernel has at hand: asking FUSE would wait for
  // the console itself.  Most of these calls are on other files: they go on
  // untouched.
  struct statx about {};
  const int mount =
      ::statx(file, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &about) == 0 &&
              (about.stx_mask & STATX_MNT_ID) != 0
          ? static_cast<int>(about.stx_mnt_id)
          : mount_of("self", file);
  const auto files = std::find_if(
      kernel_files_.begin(), kernel_files_.end(),
      [mount](const KernelFiles *candidate) { return candidate->mount_id() == mount; });
  if (files == kernel_files_.end()) {
    ::close(file);
    return std::nullopt;
  }
  // The descriptor is the caller's only while the call still waits:
  // checked once it is held (with the caller's memory, which a seek does not
  // need), the pid cannot have passed to another process under it.
  std::optional<CallerMemory> memory;
  if (call.nr != SYS_lseek) memory = memory_of(call);
  const bool waits = call.nr == SYS_lseek ? still_waits(call) : memory.has_value();
  const int flags = ::fcntl(file, F_GETFL);
  const auto open = waits ? (*files)->open_of(file) : std::nullopt;
  // The duplicate held the open until the call was done: closed first, it
  // could be the open's last close, whose release ends the open.
  std::optional<long> result;
  if (!waits) {
    result = gone;
  } else if (open) {
    const auto offset = static_cast<std::int64_t>(call.args[3]);
    switch (call.nr) {
      case SYS_lseek:
        result = seek_file(tasks_, *open, static_cast<std::int64_t>(call.args[1]),
                           static_cast<int>(call.args[2]));
        break;
      case SYS_pread64:
        result = read_at(tasks_, *open, *memory, call.args[1], call.args[2], offset);
        break;
      case SYS_pwrite64:
        result = write_at(tasks_, *open, *memory, call.args[1], call.args[2], offset);
        break;
      case SYS_write:
        result = write_null(tasks_, *open, *memory, call.args[2]);
        break;
      default:
        result = write_vector(tasks_, *open, (flags & O_ACCMODE) != O_RDONLY, *memory, call.args[1],
                              call.args[2]);
        break;
    }
  }
  ::close(file);
  return result;
}

}  // namespace kestralo
