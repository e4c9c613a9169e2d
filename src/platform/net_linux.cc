/*
 * The Linux side of the socket helpers: close-on-exec is set as a socket is made, SIGPIPE is held
 * off at each send, and outgoing sockets can be marked or tied to an interface.
 */
#include <cerrno>

#include <sys/socket.h>

#include "platform/files.h"
#include "platform/net.h"

namespace quenvar::platform {

int OpenSocket(int domain, int type, int protocol) {
  // Setting the flag within the call leaves no moment in which a child started by another thread
  // could inherit the descriptor.
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

// Linux asks for the absence of SIGPIPE with each send instead.
void PrepareConnection(int fd) { MarkCloseOnExec(fd); }

ssize_t SendSome(int fd, const char* data, size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

}  // namespace quenvar::platform

namespace quenvar::platform {

Status MarkSocket(int fd, uint32_t mark) {
  // The kernel refuses this without the needed privilege, and the caller gets that as an error.
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return Status::FromErrno("SO_MARK", errno);
  return Status::OK();
}

Status BindSocketToInterface(int fd, const std::string& interface) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                   static_cast<socklen_t>(interface.size())) != 0) {
    return Status::FromErrno("SO_BINDTODEVICE " + interface, errno);
  }
  return Status::OK();
}

}  // namespace quenvar::platform
