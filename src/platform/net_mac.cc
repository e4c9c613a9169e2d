#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/net.h"

namespace quenvar::platform {

namespace {

// A write to a connection that the peer has closed fails with EPIPE instead of
// raising SIGPIPE: macOS has no per-send flag for it, only this socket option.
void NoSigpipe(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
}

}  // namespace

int OpenSocket(int domain, int type, int protocol) {
  // No SOCK_CLOEXEC here: the flag is set right after. Children are started with
  // POSIX_SPAWN_CLOEXEC_DEFAULT, so the moment between the two cannot leak it.
  int fd = ::socket(domain, type, protocol);
  if (fd < 0) return fd;
  if (!MarkCloseOnExec(fd)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  NoSigpipe(fd);
  return fd;
}

void PrepareConnection(int fd) {
  MarkCloseOnExec(fd);
  NoSigpipe(fd);
}

ssize_t SendSome(int fd, const char* data, size_t size) { return ::send(fd, data, size, 0); }

}  // namespace quenvar::platform

namespace quenvar::platform {

Status MarkSocket(int, uint32_t) { return Status::OK(); }

Status BindSocketToInterface(int fd, const std::string& interface) {
  const unsigned index = ::if_nametoindex(interface.c_str());
  if (index == 0) return Status::FromErrno("if_nametoindex " + interface, errno);
  sockaddr_storage own = {};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0)
    return Status::FromErrno("getsockname", errno);
  const int rc = own.ss_family == AF_INET6
                     ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_BOUND_IF, &index, sizeof index)
                     : ::setsockopt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index);
  if (rc != 0) return Status::FromErrno("IP_BOUND_IF " + interface, errno);
  return Status::OK();
}

}  // namespace quenvar::platform
