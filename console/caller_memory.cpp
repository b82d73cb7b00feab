#include "caller_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace kestralo {
namespace {

constexpr std::size_t page = 4096;

}  // namespace

std::optional<WaitingCall> waiting_call(pid_t tid) {
  const std::string name = "/proc/" + std::to_string(tid) + "/syscall";
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // "NR ARG1 ... ARG6 SP PC", the arguments in hexadecimal; "running" or
  // "-1 SP PC" when in none.
  char *at = text;
  char *end = nullptr;
  WaitingCall call{std::strtol(at, &end, 10), {}};
  if (end == at || call.nr < 0) return std::nullopt;
  for (std::uint64_t &arg : call.args) {
    at = end;
    arg = std::strtoull(at, &end, 16);
  }
  return call;
}

std::optional<CallerMemory> CallerMemory::reach(pid_t pid,
                                                const std::function<bool()> &still_waits) {
  // Memory that cannot be opened, of a caller that still waits, is memory
  // that no read or write reaches (EFAULT): the call is answered all the same.
  CallerMemory memory(
      ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
  if (!still_waits()) return std::nullopt;
  return memory;
}

CallerMemory::~CallerMemory() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> CallerMemory::read(std::uint64_t address, std::size_t size) const {
  std::string bytes(size, '\0');
  if (size == 0) return bytes;
  if (fd_ < 0) return std::nullopt;
  if (::pread(fd_, bytes.data(), size, static_cast<off_t>(address)) != static_cast<ssize_t>(size))
    return std::nullopt;
  return bytes;
}

std::string CallerMemory::readable(std::uint64_t address, std::size_t size) const {
  if (auto whole = read(address, size)) return *whole;
  std::string bytes;
  while (bytes.size() < size) {
    const std::size_t chunk = std::min<std::size_t>(page - (address % page), size - bytes.size());
    const auto piece = read(address, chunk);
    if (!piece) break;
    bytes += *piece;
    address += chunk;
  }
  return bytes;
}

std::optional<std::string> CallerMemory::read_string(std::uint64_t address,
                                                     std::size_t longest) const {
  std::string text;
  while (text.size() < longest) {
    const std::size_t chunk = std::min<std::size_t>(page - (address % page), longest - text.size());
    auto bytes = read(address, chunk);
    if (!bytes) return std::nullopt;
    const auto end = bytes->find('\0');
    text += bytes->substr(0, end);
    if (end != std::string::npos) return text;
    address += chunk;
  }
  return text;
}

bool CallerMemory::write(std::uint64_t address, const void *bytes, std::size_t size) const {
  if (size == 0) return true;
  if (fd_ < 0) return false;
  return ::pwrite(fd_, bytes, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size);
}

}  // namespace kestralo
