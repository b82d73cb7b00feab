#include "file_copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <string>

#include "fail.hpp"

namespace kestralo {

FileCopy::FileCopy(const std::filesystem::path &from)
    : fd_(::memfd_create("kestralo-copy", MFD_CLOEXEC)) {
  if (fd_ < 0) fail("cannot copy " + from.string());
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ::close(fd_);
    fail("cannot read " + from.string());
  }
  ssize_t n = 0;
  while ((n = ::sendfile(fd_, in, nullptr, 1 << 20)) > 0) {
  }
  ::close(in);
  if (n < 0) {
    ::close(fd_);
    fail("cannot read " + from.string());
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

FileCopy::~FileCopy() { ::close(fd_); }

}  // namespace kestralo
