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

// Linux 6.6's, which Debian 12's headers do not have yet.
constexpr unsigned long set_notification_flags = _IOW(SECCOMP_IOC_MAGIC, 4, std::uint64_t);
constexpr std::uint64_t sync_wake_up = 1;

// Stopped whatever their arguments.  lseek: FUSE moves a position of its
// own, unseen by its file system, while the file's is the host kernel's
// (kernel_files.hpp).  sendfile: this machine's FUSE reads the kernel's
// files for it, where 2.6.18's have no sendfile (EINVAL).
const int filtered_calls[] = {
    SCMP_SYS(init_module), SCMP_SYS(finit_module), SCMP_SYS(delete_module), SCMP_SYS(syslog),
    SCMP_SYS(uname),       SCMP_SYS(sendfile),     SCMP_SYS(lseek),         SCMP_SYS(sysinfo)};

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

}  // namespace

int install_kernel_call_filter() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return -ENOMEM;
  int result = 0;
  for (const int call : filtered_calls) {
    result = seccomp_rule_add(filter, SCMP_ACT_NOTIFY, call, 0);
    if (result != 0) break;
  }
  // This machine's FUSE refuses a write whose buffer cannot be read from
  // its first byte (EFAULT) before it asks the file, where 2.6.18 hands the
  // file's write the count and the buffer as they are (brezlo refuses a
  // count before it copies: EINVAL).  Of those a filter can tell only the
  // write from a null buffer, and the writev of one segment (its vector it
  // cannot read).  Every other writev reaches the file system, which hands
  // those on the kernel's files to this thread (KernelFiles::VectorWrite).
  if (result == 0)
    result = seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(write), 1, SCMP_A1(SCMP_CMP_EQ, 0));
  if (result == 0)
    result =
        seccomp_rule_add(filter, SCMP_ACT_NOTIFY, SCMP_SYS(writev), 1, SCMP_A2(SCMP_CMP_EQ, 1));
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
      vector_writes_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      kernel_files_(std::move(kernel_files)) {
  if (stop_ < 0 || released_ < 0 || vector_writes_ < 0)
    throw std::runtime_error("cannot make an eventfd for the calls");
  for (KernelFiles *files : kernel_files_)
    files->hand_over_vector_writes([this](const KernelFiles::VectorWrite &write) {
      {
        const std::lock_guard lock(handed_over_mutex_);
        handed_over_.push_back(write);
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(vector_writes_, &one, sizeof one);
    });
  // A caller that stops on a call hands its processor to this thread at
  // once, rather than waking it for later (Linux 6.6; older ones refuse).
  std::uint64_t flags = sync_wake_up;
  ::ioctl(listener_, set_notification_flags, flags);
}

KernelCalls::~KernelCalls() {
  ::close(listener_);
  ::close(stop_);
  ::close(released_);
  ::close(vector_writes_);
}

void KernelCalls::serve() {
  // When no program is left to make a call, the thread waits for its stop.
  bool calling = true;
  for (;;) {
    pollfd fds[] = {{calling ? listener_ : -1, POLLIN, 0},
                    {released_, POLLIN, 0},
                    {stop_, POLLIN, 0},
                    {vector_writes_, POLLIN, 0}};
    if (::poll(fds, std::size(fds), -1) < 0) continue;
    if ((fds[2].revents & POLLIN) != 0) return;
    if ((fds[3].revents & POLLIN) != 0) answer_vector_writes();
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
  if (!unloads_wait_.load()) return;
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
  Tasks::call_taken();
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

void KernelCalls::answer_vector_writes() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(vector_writes_, &count, sizeof count);
  for (;;) {
    KernelFiles::VectorWrite write{};
    {
      const std::lock_guard lock(handed_over_mutex_);
      if (handed_over_.empty()) return;
      write = handed_over_.front();
      handed_over_.pop_front();
    }
    answer_vector_write(write);
  }
}

void KernelCalls::answer_vector_write(const KernelFiles::VectorWrite &write) {
  // FUSE passes a writev of more than its largest write in parts, each
  // handed over alike: the first writes it all, the later ones take their
  // share of what it wrote.
  if (const auto ahead = written_ahead_.find(write.caller); ahead != written_ahead_.end()) {
    WrittenAhead rest = ahead->second;
    written_ahead_.erase(ahead);
    if (rest.vector == write.vector && rest.segments == write.segments &&
        rest.offset == write.offset) {
      const long part = std::min<long>(rest.left, write.size);
      rest.left -= part;
      rest.offset += static_cast<std::uint64_t>(part);
      if (rest.left > 0) written_ahead_.emplace(write.caller, rest);
      write.files->answer_write(write.request, part);
      return;
    }
  }
  // FUSE lets the caller of a write that its server has taken go only with
  // the answer, even when killed: the call waits until then, and the pid
  // is the caller's (KernelFiles::handed_over saw it in that writev).
  const auto memory = CallerMemory::reach(write.caller, [] { return true; }).value();
  long result = write_vector(write.open, true, memory, write.vector, write.segments);
  if (result > static_cast<long>(write.size)) {
    written_ahead_[write.caller] = {write.vector, write.segments, write.offset + write.size,
                                    result - static_cast<long>(write.size)};
    result = write.size;
  }
  write.files->answer_write(write.request, result);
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
  Tasks::call_answered();
  ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

}  // namespace kestralo
