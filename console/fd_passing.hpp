// Passing a descriptor from one of the console's processes to another, over
// a socket.
#pragma once

namespace kestralo {

// Sends a descriptor over a socket.
bool send_fd(int socket, int fd);
// The descriptor sent, close-on-exec, or -1.
int receive_fd(int socket);

}  // namespace kestralo
