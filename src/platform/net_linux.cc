#include <sys/socket.h>

#include "platform/files.h"
#include "platform/net.h"

namespace quenvar::platform {

int OpenSocket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

// Linux asks for the absence of SIGPIPE with each send instead.
void PrepareConnection(int fd) { MarkCloseOnExec(fd); }

ssize_t SendSome(int fd, const char* data, size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

}  // namespace quenvar::platform
