// Who is at the other end of a loopback connection: the user that owns the
// peer's socket, as the system's socket table tells it. The local server asks
// once for every connection it accepts, before it reads a byte of it, since any
// process of any user on the machine can connect to 127.0.0.1.
//
// Linux asks sock_diag (NETLINK_SOCK_DIAG) for the one socket with the peer's
// exact ends, and reads /proc/net/tcp and tcp6 only where sock_diag cannot see
// TCP sockets at all (a kernel without inet_diag, a sandbox that offers no
// sock_diag). macOS reads the sysctl net.inet.tcp.pcblist_n, as netstat does,
// and looks for the peer's socket among its records. Both formats are read by
// pure functions below, compiled on either system, so that the macOS records
// are tested on Linux from bytes laid out as its kernel lays them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace quenvar::platform {

// The two ends of an IPv4 TCP connection as one of its sockets sees them.
// Addresses as in sockaddr_in (network byte order), ports in host order.
struct TcpEnds {
  uint32_t localAddress = 0;
  uint16_t localPort = 0;
  uint32_t remoteAddress = 0;
  uint16_t remotePort = 0;
  bool operator==(const TcpEnds&) const = default;
  // The same connection as the socket at the other end sees it.
  TcpEnds Reversed() const { return {remoteAddress, remotePort, localAddress, localPort}; }
};

// The ends of the connected socket fd (getsockname, getpeername). Fails for a
// socket that is not IPv4 or has no peer (any more).
Result<TcpEnds> EndsOf(int fd);

// Where the systems differ (peer_linux.cc, peer_mac.cc):

// The uid that owns the socket at the other end of connection (a connection
// this process holds, its ends as EndsOf gives them): the one socket on this
// host whose own ends are connection.Reversed(). Fails when the system knows no
// such socket, when no process holds that socket any more (closed by its owner
// and lingering in the kernel, which then names no owner or root: never taken
// for root's), or when the system's table cannot be read.
Result<uint32_t> OwnerOfPeer(const TcpEnds& connection);

// The uid that owns the listening socket which a connection to 127.0.0.1:port
// would reach (one bound to 127.0.0.1 before one bound to every address, as the
// kernel chooses); none when nothing listens there. Whoever opens the page asks
// first: any user may listen on the port before the root process does. Fails
// when listeners of different users could take the connection, or when the
// system's table cannot be read.
Result<std::optional<uint32_t>> OwnerOfLoopbackListener(uint16_t port);

#ifdef __linux__
// The two sources of OwnerOfPeer on Linux, each on its own (tests ask both):
// sock_diag's exact lookup, and the /proc/net/tcp and tcp6 tables.
Result<uint32_t> OwnerOfPeerBySockDiag(const TcpEnds& connection);
Result<uint32_t> OwnerOfPeerByProcNet(const TcpEnds& connection);
// And of OwnerOfLoopbackListener: sock_diag's lookup of the listener that
// would take the connection, and the tables' listening rows.
Result<std::optional<uint32_t>> OwnerOfLoopbackListenerBySockDiag(uint16_t port);
Result<std::optional<uint32_t>> OwnerOfLoopbackListenerByProcNet(uint16_t port);
#endif

// ---- The socket tables' formats (peer.cc) ----

// One socket of /proc/net/tcp or /proc/net/tcp6.
struct ProcNetTcpRow {
  // False for an IPv6 socket with IPv6 addresses; a tcp6 socket of IPv4
  // addresses mapped into IPv6 (a dual-stack socket on 127.0.0.1) counts as
  // IPv4, its ends given as such.
  bool ipv4 = false;
  TcpEnds ends;        // the addresses only when ipv4; the ports always
  int state = 0;       // the kernel's TCP state: 0x01 established, 0x0A listening
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0: no process holds the socket (closed, or in TIME_WAIT)
};
// Reads one line of either table. False for the header line and for anything
// else that is not a row as the kernel writes one.
bool ParseProcNetTcpLine(std::string_view line, ProcNetTcpRow* row);
// The rows of a whole table's text, lines that are no row left out.
std::vector<ProcNetTcpRow> ParseProcNetTcp(std::string_view table);
// The owner of the listener on 127.0.0.1:port among rows of either table, by
// OwnerOfLoopbackListener's rules. An IPv6 listener counts as one bound to
// every address (the tables do not say whether it also takes IPv4).
Result<std::optional<uint32_t>> LoopbackListenerInRows(const std::vector<ProcNetTcpRow>& rows,
                                                       uint16_t port);

// The owner of the socket whose own ends are `socket`, from the bytes one read
// of the sysctl net.inet.tcp.pcblist_n gave: a header (struct xinpgen), then
// for every socket a set of records (xinpcb_n, xsocket_n, two xsockbuf_n,
// xsockstat_n, xtcpcb_n; each starting with its length and kind, each padded
// to 8 bytes), then a closing xinpgen. Fails as OwnerOfPeer does, and for
// bytes that are not such a list.
Result<uint32_t> OwnerInPcbList(std::string_view bytes, const TcpEnds& socket);
// The owner of the listener on 127.0.0.1:port in the same bytes, by
// OwnerOfLoopbackListener's rules: TCP sockets that accept connections
// (SO_ACCEPTCONN), reach IPv4 and have no remote end.
Result<std::optional<uint32_t>> LoopbackListenerInPcbList(std::string_view bytes, uint16_t port);

}  // namespace quenvar::platform
