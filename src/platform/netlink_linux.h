// Linux: the two steps of asking the kernel through netlink that the facilities
// which do so (the network watch's routes, the local server's peers) share.
// Included only by their _linux.cc files.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "util/status.h"

namespace quenvar::platform {

// Sends request to the kernel on the netlink socket sock: 0, or the errno.
inline int SendToKernel(int sock, const nlmsghdr& request) {
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(sock, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) >= 0) {
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// A netlink socket of protocol (NETLINK_ROUTE, NETLINK_SOCK_DIAG) whose
// receives wait at most 2 s: a reply that never comes must not hold the
// caller. -1 with errno set when none can be made.
inline int OpenKernelSocket(int protocol) {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (sock < 0) return -1;
  timeval tv = {2, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return sock;
}

// A netlink socket of protocol that has sent request to the kernel, for its
// answer; what names the request in an error. The caller closes it.
inline Result<int> AskKernel(int protocol, const nlmsghdr& request, const char* what) {
  int sock = OpenKernelSocket(protocol);
  if (sock < 0) return Status::FromErrno("netlink socket", errno);
  if (int err = SendToKernel(sock, request); err != 0) {
    ::close(sock);
    return Status::FromErrno(what, err);
  }
  return sock;
}

// The messages of one read, each wholly within it; f returns false to stop.
template <typename F>
void ForEachMessage(const char* data, size_t size, F&& f) {
  size_t at = 0;
  while (size - at >= sizeof(nlmsghdr)) {
    const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(data + at);
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) return;
    if (!f(h)) return;
    at += NLMSG_ALIGN(h->nlmsg_len);
  }
}

// The error code of an NLMSG_ERROR message (positive, as errno), EPROTO when
// the message is too short to hold one; 0 for an acknowledgement.
inline int NetlinkError(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
  return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
}

}  // namespace quenvar::platform
