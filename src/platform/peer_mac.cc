// macOS: the sysctl net.inet.tcp.pcblist_n, every TCP socket's records as
// netstat reads them, searched for the peer's socket (OwnerInPcbList). macOS
// has no lookup of one socket by its ends, so each connection costs a copy of
// the whole list, about 600 bytes per TCP socket on the machine; so does the
// lookup of a port's listener.
#include <sys/sysctl.h>

#include <cerrno>
#include <string>

#include "platform/peer.h"

namespace quenvar::platform {
namespace {

// A list longer than this (about 100,000 sockets) is not read.
constexpr size_t kMostListBytes = size_t{64} << 20;
constexpr char kList[] = "net.inet.tcp.pcblist_n";

// The list as one read of the sysctl gives it.
Result<std::string> ReadList() {
  // The size asked first allows for an eighth more sockets; when more than
  // that came in between, the read fails with ENOMEM and is tried again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t len = 0;
    if (::sysctlbyname(kList, nullptr, &len, nullptr, 0) != 0) {
      return Status::FromErrno(kList, errno);
    }
    if (len > kMostListBytes) return Status::Error(std::string(kList) + ": too long to read");
    len += len / 8;
    std::string list(len, '\0');
    if (::sysctlbyname(kList, list.data(), &len, nullptr, 0) != 0) {
      if (errno == ENOMEM) continue;
      return Status::FromErrno(kList, errno);
    }
    list.resize(len);
    return list;
  }
  return Status::Error(std::string(kList) + ": kept growing while read");
}

}  // namespace

Result<uint32_t> OwnerOfPeer(const TcpEnds& connection) {
  Result<std::string> list = ReadList();
  if (!list.ok()) return list.status();
  return OwnerInPcbList(*list, connection.Reversed());
}

Result<std::optional<uint32_t>> OwnerOfLoopbackListener(uint16_t port) {
  Result<std::string> list = ReadList();
  if (!list.ok()) return list.status();
  return LoopbackListenerInPcbList(*list, port);
}

}  // namespace quenvar::platform
