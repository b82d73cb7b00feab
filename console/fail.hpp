// How the console fails where it cannot go on.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestralo {

[[noreturn]] inline void die(const char *what) {
  std::fprintf(stderr, "kestralo-console: %s: %s\n", what, std::strerror(errno));
  ::_exit(125);
}

}  // namespace kestralo
