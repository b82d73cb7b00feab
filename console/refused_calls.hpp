// The calls that the board's kernel would not make for its programs or its
// modules, refused by a seccomp filter in the supervisor and in the shell
// (and so in every program of the board):
//   socket, socketpair   every family but the board's own: AF_UNIX,
//                        AF_INET, AF_INET6 (in a network namespace with only
//                        a loopback, down), AF_NETLINK and AF_PACKET, as a
//                        kernel built without the rest (EAFNOSUPPORT);
//                        AF_VSOCK above all, which no namespace covers
//   io_uring_*           2.6.18 has none (ENOSYS), and its requests would
//                        make calls that no filter sees
//   any call of another ABI (x32, 32-bit), which the filter could not read
//                        (ENOSYS)
// and, in a scripted run, where the board's terminal is the caller's:
//   ioctl TIOCSTI, TIOCSCTTY, TIOCLINUX   pushing input into it, taking it
//                        as a controlling terminal (EPERM, as 2.6.18 refuses
//                        TIOCSTI on a terminal that is not the caller's own)
#pragma once

namespace kestralo {

// Installs the filter in this process, for every thread.  `scripted`:
// the terminal calls too.  Throws where it cannot; no_new_privs must be set
// or the process privileged in its user namespace.
void refuse_calls(bool scripted);

}  // namespace kestralo
