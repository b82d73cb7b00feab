#include "fd_passing.hpp"

#include <sys/socket.h>

#include <cstring>

namespace kestralo {
namespace {

// A message of one byte with room for one descriptor, as it passes over a
// socket.  It points into itself: not to be copied.
struct FdMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  FdMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage &) = delete;
  FdMessage &operator=(const FdMessage &) = delete;
};

}  // namespace

bool send_fd(int socket, int fd) {
  FdMessage m;
  cmsghdr *header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &m.message, 0) == 1;
}

int receive_fd(int socket) {
  FdMessage m;
  if (::recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr *header = CMSG_FIRSTHDR(&m.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace kestralo
