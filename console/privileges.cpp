#include "privileges.hpp"

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>

#include "fail.hpp"
#include "hostkernel/modules.hpp"

namespace kestralo {
namespace {

// Only what is safe in a signal handler: the line is put together by hand.
void report_fault(int signal, siginfo_t *info, void * /*context*/) {
  // Sent by a program, not raised by a fault: the board cannot end it so.
  if (info->si_code <= 0) return;
  const char *what = signal == SIGSEGV  ? "Segmentation fault"
                     : signal == SIGBUS ? "Bus error"
                     : signal == SIGILL ? "Illegal instruction"
                                        : "Floating point exception";
  // The board stops first, while its files are still served: once this
  // process is gone, a program waiting on one of them would see an error
  // and go on, until the namespace's end reached it.
  ::kill(-1, SIGKILL);
  const char *module = hostkernel::running_module_name();
  char line[256];
  std::size_t length = 0;
  const auto add = [&](const char *text) {
    for (; *text != '\0' && length < sizeof line; ++text) line[length++] = *text;
  };
  add("kestralo: ");
  if (module != nullptr) {
    add("the module ");
    add(module);
  } else {
    add("the host kernel");
  }
  add(" crashed (");
  add(what);
  add("): the board is down\n");
  (void)!::write(STDERR_FILENO, line, length);
  ::_exit(128 + signal);
}

}  // namespace

void drop_privileges() {
  constexpr int kept[] = {CAP_SYS_PTRACE, CAP_DAC_OVERRIDE, CAP_KILL};
  const auto is_kept = [&](int cap) {
    return std::find(std::begin(kept), std::end(kept), cap) != std::end(kept);
  };
  for (int cap = 0; cap <= 63; ++cap)
    if (!is_kept(cap) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      fail("cannot drop capabilities");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (const int cap : kept) {
    data[cap / 32].effective |= 1U << (cap % 32);
    data[cap / 32].permitted |= 1U << (cap % 32);
  }
  if (::syscall(SYS_capset, &header, data) != 0 ||
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    fail("cannot drop capabilities");
}

FaultStack::FaultStack() {
  stack_t now{};
  if (::sigaltstack(nullptr, &now) != 0 || (now.ss_flags & SS_DISABLE) == 0) return;
  size_ = static_cast<std::size_t>(::sysconf(_SC_SIGSTKSZ)) + std::size_t{64} * 1024;
  void *stack = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) fail("cannot have a stack for the fault report");
  const stack_t alternate{stack, 0, size_};
  if (::sigaltstack(&alternate, nullptr) != 0) {
    ::munmap(stack, size_);
    fail("sigaltstack");
  }
  stack_ = stack;
}

FaultStack::~FaultStack() {
  if (stack_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(stack_, size_);
}

void catch_faults() {
  static const FaultStack stack;
  struct sigaction action {};
  action.sa_sigaction = report_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(signal, &action, nullptr);
}

}  // namespace kestralo
