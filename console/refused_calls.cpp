#include "refused_calls.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fail.hpp"

namespace kestralo {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t x32_bit = 0x40000000;  // __X32_SYSCALL_BIT
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t x32_bit = 0;
#else
#error "the console runs on x86_64 and aarch64"
#endif

constexpr std::uint32_t board_families[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK, AF_PACKET};
constexpr std::uint32_t terminal_requests[] = {TIOCSTI, TIOCSCTTY, TIOCLINUX};
// Calls that 2.6.18 lacks and that would let a board program hold the
// console: io_uring's workers act outside the filters, and a fault that
// userfaultfd holds stalls the supervisor's read of the caller's memory.
constexpr long missing_calls[] = {SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register,
                                  SYS_userfaultfd};

constexpr std::uint32_t errno_action(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

// A filter program, put together in order: by hand, since libseccomp's
// rules cannot say "a family that is none of these".
class Program {
 public:
  void load(std::uint32_t offset) { add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void ret(std::uint32_t action) { add(BPF_STMT(BPF_RET | BPF_K, action)); }
  // Returns `action` if the accumulator is `value`.
  void ret_if(std::uint32_t value, std::uint32_t action) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
    ret(action);
  }
  // Returns `action` unless the accumulator is `value`.
  void ret_unless(std::uint32_t value, std::uint32_t action) {
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
    ret(action);
  }
  // Returns `action` if the accumulator is at least `value`.
  void ret_if_at_least(std::uint32_t value, std::uint32_t action) {
    add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, 1));
    ret(action);
  }
  // For call `nr` (in the accumulator), returns `listed` when the low word
  // of its `argument` is one of `values`, `others` when it is not; other
  // calls go on past it, the accumulator unchanged.
  template <std::size_t N>
  void check(long nr, int argument, const std::uint32_t (&values)[N], std::uint32_t listed,
             std::uint32_t others) {
    constexpr auto block = static_cast<std::uint8_t>(1 + 2 * N + 1);
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, block));
    // The kernel takes a family and an ioctl request as 32-bit values: the
    // argument's low word (little-endian).
    load(static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                    sizeof(std::uint64_t) * static_cast<std::size_t>(argument)));
    for (const std::uint32_t value : values) ret_if(value, listed);
    ret(others);
  }
  void install() {
    sock_fprog program{static_cast<unsigned short>(code_.size()), code_.data()};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
      fail("cannot refuse the calls that the board does not make");
  }

 private:
  void add(sock_filter instruction) { code_.push_back(instruction); }
  std::vector<sock_filter> code_;
};

}  // namespace

void refuse_calls(bool scripted) {
  constexpr std::uint32_t no_call = errno_action(ENOSYS);
  Program program;
  program.load(offsetof(seccomp_data, arch));
  program.ret_unless(native_arch, no_call);
  program.load(offsetof(seccomp_data, nr));
  if (x32_bit != 0) program.ret_if_at_least(x32_bit, no_call);
  for (const long nr : {SYS_socket, SYS_socketpair})
    program.check(nr, 0, board_families, SECCOMP_RET_ALLOW, errno_action(EAFNOSUPPORT));
  for (const long nr : missing_calls) program.ret_if(static_cast<std::uint32_t>(nr), no_call);
  if (scripted)
    program.check(SYS_ioctl, 1, terminal_requests, errno_action(EPERM), SECCOMP_RET_ALLOW);
  program.ret(SECCOMP_RET_ALLOW);
  program.install();
}

}  // namespace kestralo
