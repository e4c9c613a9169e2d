// Linux: sock_diag's exact lookup first. It finds the one socket with the
// peer's ends in the kernel's hash, at the same small cost however many sockets
// the machine has, where the /proc tables are text of every TCP socket on it,
// which any local user can make long. The tables are read only where sock_diag
// cannot see TCP sockets at all: a kernel built without inet_diag, a sandbox
// without sock_diag.
//
// A socket that its process has closed lingers (FIN_WAIT, TIME_WAIT) with no
// inode, and both sources then report uid 0: such a socket is never taken for
// root's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/netlink_linux.h"
#include "platform/peer.h"
#include "util/mutex.h"

namespace quenvar::platform {
namespace {

// A table longer than this (about 400,000 sockets) is not read to its end.
constexpr size_t kMostTableBytes = size_t{64} << 20;
// No row of the tables comes near this.
constexpr size_t kLongestRow = 4096;
// More listeners than this on one port (SO_REUSEPORT) are not gathered.
constexpr size_t kMostListeners = 1024;

// sock_diag's netlink socket, kept from one lookup for the next: making one and
// closing it cost as much as the lookup itself. Only one is kept, so that the
// server holds no more descriptors after a burst of connections than before
// it (and more kept showed no gain); lookups at the same moment make sockets
// of their own.
class DiagSockets {
 public:
  struct Lease {
    int sock;  // -1 with errno set when none could be made
    bool kept;
  };
  Lease Take() EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      if (idle_ >= 0) return {std::exchange(idle_, -1), true};
    }
    return {OpenKernelSocket(NETLINK_SOCK_DIAG), false};
  }
  // Ends a lease. clean: its request's answer was read whole; the socket is
  // then kept, when nothing is left to read on it and none is kept yet. Any
  // other is closed.
  void Give(const Lease& lease, bool clean) EXCLUDES(mu_) {
    char byte;
    if (clean && ::recv(lease.sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) {
      MutexLock lock(&mu_);
      if (idle_ < 0) {
        idle_ = lease.sock;
        return;
      }
    }
    ::close(lease.sock);
  }

 private:
  Mutex mu_;
  int idle_ GUARDED_BY(mu_) = -1;
};

DiagSockets& Diag() {
  static DiagSockets* sockets = new DiagSockets;  // never destroyed: lookups may run at exit
  return *sockets;
}

// What sock_diag says of the socket whose own ends are `ends`.
struct DiagAnswer {
  bool found = false;
  uint32_t uid = 0;
  uint32_t inode = 0;
};

constexpr uint8_t kTcpListen = 10;  // TCP_LISTEN

// The loopback interface's index, which a connection to 127.0.0.1 arrives on:
// a listener bound to that interface (SO_BINDTODEVICE) takes it too.
uint32_t LoopbackIndex() {
  const unsigned index = ::if_nametoindex("lo");
  return index != 0 ? index : 1;
}

// With listener false, the one socket whose own ends are `ends`. With listener
// true, the listener that a connection to ends' local address and port would
// reach (the kernel's own choice: ends.remote* are 0), bound to that address
// or to every address.
Result<DiagAnswer> AskSockDiag(const TcpEnds& ends, bool listener = false) {
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req = {};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;  // no NLM_F_DUMP: the one socket with these ends
  static std::atomic<uint32_t> lastSeq{0};
  req.h.nlmsg_seq = lastSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  req.r.sdiag_family = AF_INET;  // also finds a dual-stack socket on IPv4 addresses
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = htons(ends.localPort);
  req.r.id.idiag_dport = htons(ends.remotePort);
  req.r.id.idiag_src[0] = ends.localAddress;
  req.r.id.idiag_dst[0] = ends.remoteAddress;
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (listener) req.r.id.idiag_if = LoopbackIndex();
  const DiagSockets::Lease lease = Diag().Take();
  if (lease.sock < 0) return Status::FromErrno("netlink socket", errno);
  const int sock = lease.sock;
  if (int err = SendToKernel(sock, req.h); err != 0) {
    Diag().Give(lease, false);
    return Status::FromErrno("sock_diag", err);
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t got;
  do {
    got = ::recv(sock, buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    const int err = got < 0 ? errno : EPROTO;
    Diag().Give(lease, false);
    return Status::FromErrno("sock_diag", err);
  }
  Result<DiagAnswer> answer = Status::Error("sock_diag: no answer");
  ForEachMessage(buf, static_cast<size_t>(got), [&](const nlmsghdr* h) {
    if (h->nlmsg_seq != req.h.nlmsg_seq) return true;  // not the answer to this request
    if (h->nlmsg_type == NLMSG_ERROR) {
      const int err = NetlinkError(h);
      if (err == ENOENT) {
        answer = DiagAnswer{};
      } else {
        answer = Status::FromErrno("sock_diag", err <= 0 ? EPROTO : err);
      }
      return false;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return true;
    }
    const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The socket's own view of its ends: IPv4, or IPv4 mapped into IPv6.
    const bool mapped = m->idiag_family == AF_INET6;
    const uint32_t src = m->id.idiag_src[mapped ? 3 : 0];
    const uint32_t dst = m->id.idiag_dst[mapped ? 3 : 0];
    const bool sameSource = listener ? m->idiag_state == kTcpListen &&
                                           (src == ends.localAddress || src == 0)
                                     : src == ends.localAddress;
    if ((m->idiag_family != AF_INET && !mapped) || m->id.idiag_sport != req.r.id.idiag_sport ||
        m->id.idiag_dport != req.r.id.idiag_dport || !sameSource || dst != ends.remoteAddress) {
      answer = Status::Error("sock_diag: answered for another socket");
      return false;
    }
    answer = DiagAnswer{true, m->idiag_uid, m->idiag_inode};
    return false;
  });
  Diag().Give(lease, answer.ok());
  return answer;
}

// sock_diag's verdict on the peer of connection. *usable is false when
// sock_diag could not be asked or sees no TCP socket here: it knows neither the
// peer's socket nor this process's own end of the connection.
Result<uint32_t> BySockDiag(const TcpEnds& connection, bool* usable) {
  *usable = false;
  Result<DiagAnswer> peer = AskSockDiag(connection.Reversed());
  if (!peer.ok()) return peer.status();
  if (!peer->found) {
    Result<DiagAnswer> own = AskSockDiag(connection);
    if (!own.ok()) return own.status();
    if (!own->found) return Status::Error("sock_diag: sees no TCP socket");
    *usable = true;
    return Status::Error("no socket with the peer's ends");
  }
  *usable = true;
  if (peer->inode == 0) return Status::Error("the peer's socket is closed");
  return peer->uid;
}

// Calls f with every row of table path (a /proc net table), read a block at a
// time, until f returns false. A table that does not exist has no rows.
template <typename F>
Status ScanTable(const char* path, F&& f) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Status::OK();
  if (fd < 0) return Status::FromErrno(std::string("open ") + path, errno);
  std::vector<char> buf(64 << 10);
  std::string line;
  size_t total = 0;
  auto take = [&](std::string_view text) {
    ProcNetTcpRow row;
    return !ParseProcNetTcpLine(text, &row) || f(row);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Status::FromErrno(std::string("read ") + path, err);
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kMostTableBytes) {
      ::close(fd);
      return Status::Error(std::string(path) + ": too long to read");
    }
    std::string_view data(buf.data(), static_cast<size_t>(n));
    for (size_t end; (end = data.find('\n')) != std::string_view::npos;) {
      bool more;
      if (line.empty()) {
        more = take(data.substr(0, end));
      } else {
        line.append(data.substr(0, end));
        more = take(line);
        line.clear();
      }
      if (!more) {
        ::close(fd);
        return Status::OK();
      }
      data.remove_prefix(end + 1);
    }
    line.append(data);
    if (line.size() > kLongestRow) {
      ::close(fd);
      return Status::Error(std::string(path) + ": not a table of sockets");
    }
  }
  ::close(fd);
  if (!line.empty()) (void)take(line);
  return Status::OK();
}

// The row of table path whose ends are `ends`, read only until it is found.
Result<std::optional<ProcNetTcpRow>> FindRow(const char* path, const TcpEnds& ends) {
  std::optional<ProcNetTcpRow> found;
  Status read = ScanTable(path, [&](const ProcNetTcpRow& row) {
    if (!row.ipv4 || row.ends != ends) return true;
    found = row;
    return false;
  });
  if (!read.ok()) return read;
  return found;
}

}  // namespace

Result<uint32_t> OwnerOfPeerBySockDiag(const TcpEnds& connection) {
  bool usable;
  return BySockDiag(connection, &usable);
}

Result<uint32_t> OwnerOfPeerByProcNet(const TcpEnds& connection) {
  const TcpEnds peer = connection.Reversed();
  // A dual-stack socket on IPv4 addresses is listed in tcp6; a kernel without
  // IPv6 has no tcp6.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    Result<std::optional<ProcNetTcpRow>> row = FindRow(path, peer);
    if (!row.ok()) return row.status();
    if (!row->has_value()) continue;
    if ((*row)->inode == 0) return Status::Error("the peer's socket is closed");
    return (*row)->uid;
  }
  return Status::Error("no socket with the peer's ends");
}

Result<std::optional<uint32_t>> OwnerOfLoopbackListenerBySockDiag(uint16_t port) {
  Result<DiagAnswer> answer = AskSockDiag({htonl(INADDR_LOOPBACK), port, 0, 0}, true);
  if (!answer.ok()) return answer.status();
  if (!answer->found) return std::optional<uint32_t>();
  if (answer->inode == 0) return Status::Error("the port's listener is closed");
  return std::optional<uint32_t>(answer->uid);
}

Result<std::optional<uint32_t>> OwnerOfLoopbackListenerByProcNet(uint16_t port) {
  // Only the listening rows of the port are kept: the tables may be long.
  std::vector<ProcNetTcpRow> rows;
  bool tooMany = false;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    Status read = ScanTable(path, [&](const ProcNetTcpRow& row) {
      if (row.state != 0x0A || row.ends.localPort != port) return true;
      tooMany = rows.size() >= kMostListeners;
      if (!tooMany) rows.push_back(row);
      return !tooMany;
    });
    if (!read.ok()) return read;
    if (tooMany) return Status::Error("too many listeners on the port to tell their owner");
  }
  return LoopbackListenerInRows(rows, port);
}

Result<std::optional<uint32_t>> OwnerOfLoopbackListener(uint16_t port) {
  // sock_diag's answer of a listener is the kernel's own choice. Its "none"
  // cannot be told from a kernel whose sock_diag sees no TCP socket, so the
  // tables have the last word then (and when sock_diag cannot be asked).
  Result<std::optional<uint32_t>> owner = OwnerOfLoopbackListenerBySockDiag(port);
  if (owner.ok() && owner->has_value()) return owner;
  return OwnerOfLoopbackListenerByProcNet(port);
}

Result<uint32_t> OwnerOfPeer(const TcpEnds& connection) {
  bool usable;
  Result<uint32_t> owner = BySockDiag(connection, &usable);
  if (usable) return owner;
  return OwnerOfPeerByProcNet(connection);
}

}  // namespace quenvar::platform
