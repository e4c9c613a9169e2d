#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quenvar::platform {
namespace {

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace

Status CheckLoopbackListen(int64_t port) {
  if (port < 0 || port > 65535) {
    return Status::Error("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  const std::string where = "listen tcp 127.0.0.1:" + std::to_string(port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error(where + ": socket: " + LowerFirst(std::strerror(errno)));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Status s;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    s = Status::Error(where + ": bind: " + LowerFirst(std::strerror(errno)));
  } else if (::listen(fd, 1) != 0) {
    s = Status::Error(where + ": listen: " + LowerFirst(std::strerror(errno)));
  }
  ::close(fd);
  return s;
}

void TuneListener(int fd) {
  ::listen(fd, SOMAXCONN);
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace quenvar::platform
