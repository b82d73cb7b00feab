#include "fail.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kestralo {

int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

void say(const std::string &line) { std::fprintf(stderr, "kestralo: %s\n", line.c_str()); }

void fail(const std::string &what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int report(const std::exception &error) {
  say(error.what());
  std::fflush(stderr);
  return cannot_run;
}

}  // namespace kestralo
