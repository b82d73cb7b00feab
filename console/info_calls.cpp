// uname, sysinfo and syslog: the board's name, figures and kernel log.
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostkernel/log.hpp"
#include "kernel_calls.hpp"
#include "process_files.hpp"

namespace kestralo {
namespace {

// What the board's uname(2) tells besides its host name, which is the
// console's own (namespaces.hpp).
constexpr const char *board_machine = "armv5tejl";
constexpr const char *board_version = "#1";

}  // namespace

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
  const std::string uptime =
      tasks_.of(hostkernel::Credentials::root()).read_file("/proc/uptime").data;
  info.uptime = std::strtol(uptime.c_str(), nullptr, 10);
  const auto [total_kb, free_kb] = hostkernel::Kernel::running().memory();
  info.totalram = total_kb;
  info.freeram = free_kb;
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
      const std::string text = log.buffer();
      const std::size_t count = std::min(static_cast<std::size_t>(len), text.size());
      if (!memory->write(buf, text.data() + (text.size() - count), count)) return -EFAULT;
      if (type == 4) log.clear();
      return static_cast<long>(count);
    }
    case 5:  // clear
      log.clear();
      return 0;
    case 8:  // console level
      return len < 1 || len > 8 ? -EINVAL : 0;
    case 9:  // unread characters
      return static_cast<long>(log.unread());
    case 10:  // the buffer's size
      return static_cast<long>(hostkernel::KernelLog::size);
    default:  // 2, the blocking read that klogd makes, is not served
      return -EINVAL;
  }
}

}  // namespace kestralo
