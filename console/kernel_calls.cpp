#include "kernel_calls.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "hostkernel/log.hpp"
#include "hostkernel/module_record.h"
#include "hostkernel/modules.hpp"

namespace kestralo {
namespace {

// What the board's uname(2) tells besides its host name, which is the
// console's own (namespaces.hpp).
constexpr const char *board_machine = "armv5tejl";
constexpr const char *board_version = "#1";

// The largest module image 2.6.18's loader takes.
constexpr unsigned long largest_image = 64UL * 1024 * 1024;

constexpr std::size_t page = 4096;

// What a call's answer is when its caller went while the call was read: none.
constexpr long gone = LONG_MIN;

const int filtered_calls[] = {
    SCMP_SYS(init_module), SCMP_SYS(finit_module), SCMP_SYS(delete_module), SCMP_SYS(syslog),
    SCMP_SYS(uname),       SCMP_SYS(sendfile),     SCMP_SYS(lseek),         SCMP_SYS(pread64),
    SCMP_SYS(pwrite64),    SCMP_SYS(writev)};

// The caller's memory, through process_vm_readv and process_vm_writev.
std::optional<std::string> read_memory(pid_t pid, std::uint64_t address, std::size_t size) {
  std::string bytes(size, '\0');
  if (size == 0) return bytes;
  const iovec local{bytes.data(), size};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the caller's space
  const iovec remote{reinterpret_cast<void *>(address), size};
  const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n != static_cast<ssize_t>(size)) return std::nullopt;
  return bytes;
}

bool write_memory(pid_t pid, std::uint64_t address, const void *bytes, std::size_t size) {
  if (size == 0) return true;
  const iovec local{const_cast<void *>(bytes), size};
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the caller's space
  const iovec remote{reinterpret_cast<void *>(address), size};
  return ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// A NUL-terminated string of at most `longest` bytes, read a page at a time
// so that it may end just before an unreadable page.
std::optional<std::string> read_string(pid_t pid, std::uint64_t address, std::size_t longest) {
  std::string text;
  while (text.size() < longest) {
    const std::size_t chunk = std::min<std::size_t>(page - (address % page), longest - text.size());
    auto bytes = read_memory(pid, address, chunk);
    if (!bytes) return std::nullopt;
    const auto end = bytes->find('\0');
    text += bytes->substr(0, end);
    if (end != std::string::npos) return text;
    address += chunk;
  }
  return text;
}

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
  if (result == 0) result = seccomp_load(filter);
  if (result == 0) result = seccomp_notify_fd(filter);
  seccomp_release(filter);
  return result;
}

KernelCalls::KernelCalls(hostkernel::Kernel &kernel, Tasks &tasks, int listener,
                         std::vector<KernelFiles *> kernel_files)
    : kernel_(kernel), tasks_(tasks), listener_(listener), kernel_files_(std::move(kernel_files)) {}

KernelCalls::~KernelCalls() {
  ::close(listener_);
  for (const auto &[name, fd] : images_) ::close(fd);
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
    const int result = kernel_.modules().finish_unload(it->name);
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
  return write_memory(call.pid, call.args[0], &name, sizeof name) ? 0 : -EFAULT;
}

long KernelCalls::syslog(const Call &call) {
  const int type = static_cast<int>(call.args[0]);
  const std::uint64_t buf = call.args[1];
  const int len = static_cast<int>(call.args[2]);
  // Anyone may read the log and ask for its size; the rest is root's.
  if (type != 3 && type != 10 && !call.credentials.privileged()) return -EPERM;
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
      const std::string text = kernel_.log().buffer();
      const std::size_t count = std::min(static_cast<std::size_t>(len), text.size());
      if (!write_memory(call.pid, buf, text.data() + (text.size() - count), count)) return -EFAULT;
      if (type == 4) kernel_.log().clear();
      return static_cast<long>(count);
    }
    case 5:  // clear
      kernel_.log().clear();
      return 0;
    case 8:  // console level
      return len < 1 || len > 8 ? -EINVAL : 0;
    case 9:  // unread characters
      return static_cast<long>(kernel_.log().unread());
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
  const auto image = read_memory(call.pid, call.args[0], length);
  const auto args = read_string(call.pid, call.args[2], page * 16);
  if (!still_waits(call)) return gone;
  if (!image || !args) return -EFAULT;

  const int fd = ::memfd_create("module", MFD_CLOEXEC);
  if (fd < 0) return -ENOMEM;
  if (::write(fd, image->data(), image->size()) != static_cast<ssize_t>(image->size())) {
    ::close(fd);
    return -ENOMEM;
  }
  const auto before = loaded_names(kernel_);
  const int result =
      tasks_.of(call.credentials).init_module("/proc/self/fd/" + std::to_string(fd), *args);
  if (result != 0) {
    ::close(fd);
    return result;
  }
  for (const auto &name : loaded_names(kernel_))
    if (!before.contains(name)) images_[name] = fd;
  return 0;
}

long KernelCalls::delete_module(const Call &call) {
  if (!call.credentials.privileged()) return -EPERM;
  const auto name = read_string(call.pid, call.args[0], MODULE_NAME_LEN - 1);
  if (!still_waits(call)) return gone;
  if (!name) return -EFAULT;
  // A module that is still referenced is going from now on; the call is
  // answered when the last reference is dropped (finish_unloads).
  const int result = kernel_.modules().start_unload(*name, static_cast<int>(call.args[1]));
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
  // The caller's memory for its buffers, but for a seek, which has none.
  int memory = -1;
  if (call.nr != SYS_lseek) {
    memory = ::open(("/proc/" + std::to_string(call.pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    if (memory < 0) {
      ::close(file);
      return std::nullopt;
    }
  }
  // The descriptor and the memory are the caller's only while the call still
  // waits: checked once both are held, the pid cannot have passed to another
  // process under them.
  if (!still_waits(call)) {
    ::close(file);
    if (memory >= 0) ::close(memory);
    return gone;
  }
  const auto offset = static_cast<std::int64_t>(call.args[3]);
  std::optional<long> result;
  switch (call.nr) {
    case SYS_lseek:
      result = (*files)->seek(file, static_cast<std::int64_t>(call.args[1]),
                              static_cast<int>(call.args[2]));
      break;
    case SYS_pread64:
      result = (*files)->read_at(file, memory, call.args[1], call.args[2], offset);
      break;
    case SYS_pwrite64:
      result = (*files)->write_at(file, memory, call.args[1], call.args[2], offset);
      break;
    default:
      result = (*files)->write_vector(file, memory, call.args[1], call.args[2]);
      break;
  }
  if (memory >= 0) ::close(memory);
  return result;
}

}  // namespace kestralo
