#include "namespaces.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestralo {

void enter_namespaces() {
  if (::unshare(CLONE_NEWNS) != 0)
    throw std::runtime_error(std::string("cannot have a mount namespace: ") + std::strerror(errno));
  // Nothing mounted here reaches the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(std::string("cannot make the mounts private: ") +
                             std::strerror(errno));
}

}  // namespace kestralo
