#include "platform/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace quenvar::platform {
namespace {

// The value of exactly n hex digits at the start of text (n at most 8).
bool Hex32(std::string_view text, size_t n, uint32_t* out) {
  if (text.size() < n) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

// A decimal number of at most 20 digits that fits in max.
bool Decimal(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// One address of the tables, "0100007F:1F90" or 32 hex digits and a port: the
// kernel prints each 32-bit word of the address as it lies in memory, so the
// word read back is the address in network byte order again. An IPv6 address
// counts as IPv4 when it is one mapped into IPv6 (::ffff:a.b.c.d).
bool ProcNetAddress(std::string_view text, bool* ipv4, uint32_t* address, uint16_t* port) {
  const size_t colon = text.find(':');
  if ((colon != 8 && colon != 32) || text.size() != colon + 5) return false;
  uint32_t words[4] = {};
  for (size_t i = 0; i < colon / 8; ++i) {
    if (!Hex32(text.substr(8 * i), 8, &words[i])) return false;
  }
  uint32_t p;
  if (!Hex32(text.substr(colon + 1), 4, &p)) return false;
  *port = static_cast<uint16_t>(p);
  if (colon == 8) {
    *ipv4 = true;
    *address = words[0];
  } else {
    *ipv4 = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff);
    *address = *ipv4 ? words[3] : 0;
  }
  return true;
}

constexpr int kTcpListen = 0x0A;  // the kernel's TCP_LISTEN
const uint32_t kLoopbackAddress = htonl(INADDR_LOOPBACK);

// The listeners that could take a connection to 127.0.0.1:port, one at a time:
// the kernel gives it to one bound to 127.0.0.1 before one bound to every
// address. Several at the same rank share the port (SO_REUSEPORT) and take
// the connections by turns.
class ListenerChoice {
 public:
  void Add(bool onLoopback, uint32_t uid) {
    Rank& r = onLoopback ? loopback_ : everyAddress_;
    if (r.count > 0 && r.uid != uid) r.disagree = true;
    r.uid = uid;
    ++r.count;
  }
  Result<std::optional<uint32_t>> Owner() const {
    const Rank& r = loopback_.count > 0 ? loopback_ : everyAddress_;
    if (r.count == 0) return std::optional<uint32_t>();
    if (r.disagree) return Status::Error("listeners of different users share the port");
    return std::optional<uint32_t>(r.uid);
  }

 private:
  struct Rank {
    size_t count = 0;
    uint32_t uid = 0;
    bool disagree = false;
  };
  Rank loopback_, everyAddress_;
};

}  // namespace

Result<TcpEnds> EndsOf(int fd) {
  sockaddr_storage local = {}, remote = {};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return Status::FromErrno("getsockname", errno);
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0) {
    return Status::FromErrno("getpeername", errno);
  }
  if (local.ss_family != AF_INET || remote.ss_family != AF_INET) {
    return Status::Error("not an IPv4 connection");
  }
  const sockaddr_in* l = reinterpret_cast<const sockaddr_in*>(&local);
  const sockaddr_in* r = reinterpret_cast<const sockaddr_in*>(&remote);
  return TcpEnds{l->sin_addr.s_addr, ntohs(l->sin_port), r->sin_addr.s_addr, ntohs(r->sin_port)};
}

bool ParseProcNetTcpLine(std::string_view line, ProcNetTcpRow* row) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt
  //  uid  timeout inode ...": the first ten fields are the ones read.
  std::string_view fields[10];
  size_t n = 0;
  size_t at = 0;
  while (n < 10) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\n') ++end;
    fields[n++] = line.substr(at, end - at);
    at = end;
  }
  if (n < 10) return false;
  // The slot: digits and a colon ("sl" on the header line).
  uint64_t slot;
  if (fields[0].size() < 2 || fields[0].back() != ':' ||
      !Decimal(fields[0].substr(0, fields[0].size() - 1), UINT64_MAX, &slot)) {
    return false;
  }
  ProcNetTcpRow r;
  bool localV4 = false, remoteV4 = false;
  uint32_t state;
  uint64_t uid, inode;
  if (!ProcNetAddress(fields[1], &localV4, &r.ends.localAddress, &r.ends.localPort) ||
      !ProcNetAddress(fields[2], &remoteV4, &r.ends.remoteAddress, &r.ends.remotePort) ||
      fields[1].size() != fields[2].size() || fields[3].size() != 2 ||
      !Hex32(fields[3], 2, &state) || !Decimal(fields[7], UINT32_MAX, &uid) ||
      !Decimal(fields[9], UINT64_MAX, &inode)) {
    return false;
  }
  r.ipv4 = localV4 && remoteV4;
  if (!r.ipv4) r.ends.localAddress = r.ends.remoteAddress = 0;
  r.state = static_cast<int>(state);
  r.uid = static_cast<uint32_t>(uid);
  r.inode = inode;
  *row = r;
  return true;
}

std::vector<ProcNetTcpRow> ParseProcNetTcp(std::string_view table) {
  std::vector<ProcNetTcpRow> rows;
  while (!table.empty()) {
    const size_t end = table.find('\n');
    ProcNetTcpRow row;
    if (ParseProcNetTcpLine(table.substr(0, end), &row)) rows.push_back(row);
    if (end == std::string_view::npos) break;
    table.remove_prefix(end + 1);
  }
  return rows;
}

Result<std::optional<uint32_t>> LoopbackListenerInRows(const std::vector<ProcNetTcpRow>& rows,
                                                       uint16_t port) {
  ListenerChoice choice;
  for (const ProcNetTcpRow& r : rows) {
    if (r.state != kTcpListen || r.ends.localPort != port || r.inode == 0) continue;
    if (r.ipv4 && r.ends.localAddress != kLoopbackAddress && r.ends.localAddress != 0) continue;
    choice.Add(r.ipv4 && r.ends.localAddress == kLoopbackAddress, r.uid);
  }
  return choice.Owner();
}

// ---- net.inet.tcp.pcblist_n ----
//
// The records as macOS declares them (<netinet/in_pcb.h>, <sys/socketvar.h>,
// both under #pragma pack(4)), up to the last member read here. Later systems
// have lengthened xsocket_n at its end; every record carries its own length,
// and the walk steps by that.
namespace {

constexpr uint32_t kXsoSocket = 0x001;
constexpr uint32_t kXsoRcvBuf = 0x002;
constexpr uint32_t kXsoSndBuf = 0x004;
constexpr uint32_t kXsoStats = 0x008;
constexpr uint32_t kXsoInpcb = 0x010;
constexpr uint32_t kXsoTcpcb = 0x020;
constexpr uint32_t kAllTcpKinds =
    kXsoSocket | kXsoRcvBuf | kXsoSndBuf | kXsoStats | kXsoInpcb | kXsoTcpcb;
constexpr uint8_t kInpIPv4 = 0x1;        // INP_IPV4
constexpr int16_t kSocketNoFdRef = 0x1;  // SS_NOFDREF: no descriptor holds the socket
constexpr int kTcpProtocol = 6;
constexpr uint32_t kSocketAcceptsConnections = 0x0002;  // SO_ACCEPTCONN in so_options

#pragma pack(push, 4)
struct XInpGen {
  uint32_t len;
  uint32_t count;
  uint64_t gen;
  uint64_t sogen;
};
union InAddr4in6 {  // in_addr_4in6 over in6_addr: an IPv4 address is the last word
  uint32_t words[4];
  uint8_t bytes[16];
};
struct XInpcbN {
  uint32_t len;
  uint32_t kind;
  uint64_t inpp;
  uint16_t fport;  // network byte order, as the addresses
  uint16_t lport;
  uint64_t ppcb;
  uint64_t gencnt;
  int32_t flags;
  uint32_t flow;
  uint8_t vflag;
  uint8_t ipTtl;
  uint8_t ipP;
  InAddr4in6 faddr;
  InAddr4in6 laddr;
  uint8_t ipTos;
  struct {
    uint8_t hlim;
    int32_t cksum;
    uint16_t ifindex;
    int16_t hops;
  } depend6;
  uint32_t flowhash;
  uint32_t flags2;
};
struct XSocketN {
  uint32_t len;
  uint32_t kind;
  uint64_t so;  // the kernel's handle of the socket; 0 when the PCB has none
  int16_t type;
  uint32_t options;
  int16_t linger;
  int16_t state;
  uint64_t pcb;
  int32_t protocol;
  int32_t family;
  int16_t qlen;
  int16_t incqlen;
  int16_t qlimit;
  int16_t timeo;
  uint16_t error;
  int32_t pgid;
  uint32_t oobmark;
  uint32_t uid;  // of the credential the socket was made with
  int32_t lastPid;
  int32_t ePid;
};
#pragma pack(pop)

static_assert(sizeof(XInpGen) == 24);
static_assert(offsetof(XInpcbN, fport) == 16 && offsetof(XInpcbN, gencnt) == 28 &&
              offsetof(XInpcbN, vflag) == 44 && offsetof(XInpcbN, faddr) == 48 &&
              offsetof(XInpcbN, laddr) == 64 && sizeof(XInpcbN) == 104);
static_assert(offsetof(XSocketN, so) == 8 && offsetof(XSocketN, state) == 26 &&
              offsetof(XSocketN, protocol) == 36 && offsetof(XSocketN, uid) == 64 &&
              sizeof(XSocketN) == 76);

// The shortest records that hold every member read.
constexpr size_t kInpcbNeeds = offsetof(XInpcbN, laddr) + sizeof(InAddr4in6);
constexpr size_t kSocketNeeds = offsetof(XSocketN, uid) + sizeof(uint32_t);

constexpr size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

// The record of len bytes at bytes[at], as much of it as T holds (the rest zero).
template <typename T>
T Record(std::string_view bytes, size_t at, size_t len) {
  T t;
  std::memset(&t, 0, sizeof t);
  std::memcpy(&t, bytes.data() + at, std::min(len, sizeof t));
  return t;
}

// Calls f(inp, so) for every whole set of a TCP socket's records that netstat
// would show (a PCB not freed while the list was copied); f returns false to
// stop. Fails for bytes that are not such a list.
template <typename F>
Status ForEachTcpSocket(std::string_view bytes, F&& f) {
  if (bytes.size() < sizeof(XInpGen)) return Status::Error("pcblist_n: no header");
  const XInpGen head = Record<XInpGen>(bytes, 0, sizeof(XInpGen));
  if (head.len < sizeof(XInpGen) || head.len > bytes.size()) {
    return Status::Error("pcblist_n: bad header");
  }
  // One socket's records, gathered until every kind of a TCP socket is there.
  uint32_t seen = 0;
  size_t inpAt = 0, inpLen = 0, soAt = 0, soLen = 0;
  size_t at = RoundUp8(head.len);
  while (at <= bytes.size() && bytes.size() - at >= 8) {
    uint32_t len, kind;
    std::memcpy(&len, bytes.data() + at, 4);
    std::memcpy(&kind, bytes.data() + at + 4, 4);
    // The list ends with another header; a record is always longer than one.
    if (len <= sizeof(XInpGen)) return Status::OK();
    if (len > bytes.size() - at) return Status::Error("pcblist_n: record cut short");
    const uint32_t bit = kind & kAllTcpKinds;
    if (bit != 0 && (bit & (bit - 1)) == 0) {
      // A kind twice before the set is whole: what came before was no whole
      // socket, and this record starts the next one.
      if (seen & bit) seen = 0;
      seen |= bit;
      if (bit == kXsoInpcb) {
        inpAt = at;
        inpLen = len;
      } else if (bit == kXsoSocket) {
        soAt = at;
        soLen = len;
      }
    }
    at += RoundUp8(len);
    if (seen != kAllTcpKinds) continue;
    seen = 0;
    if (inpLen < kInpcbNeeds || soLen < kSocketNeeds) continue;
    const XInpcbN inp = Record<XInpcbN>(bytes, inpAt, inpLen);
    const XSocketN so = Record<XSocketN>(bytes, soAt, soLen);
    // netstat's rules: a PCB newer than the list was freed while it was copied.
    if (inp.gencnt > head.gen || so.protocol != kTcpProtocol) continue;
    if (!f(inp, so)) return Status::OK();
  }
  return Status::Error("pcblist_n: no end");
}

}  // namespace

Result<uint32_t> OwnerInPcbList(std::string_view bytes, const TcpEnds& socket) {
  size_t held = 0;        // matching sockets that a process holds
  bool orphaned = false;  // a matching socket that none holds
  bool disagree = false;
  uint32_t uid = 0;
  Status read = ForEachTcpSocket(bytes, [&](const XInpcbN& inp, const XSocketN& so) {
    if ((inp.vflag & kInpIPv4) == 0 || ntohs(inp.lport) != socket.localPort ||
        ntohs(inp.fport) != socket.remotePort || inp.laddr.words[3] != socket.localAddress ||
        inp.faddr.words[3] != socket.remoteAddress) {
      return true;
    }
    if (so.so == 0 || (so.state & kSocketNoFdRef) != 0) {
      orphaned = true;
      return true;
    }
    if (held > 0 && so.uid != uid) disagree = true;
    uid = so.uid;
    ++held;
    return true;
  });
  if (!read.ok()) return read;
  if (disagree) return Status::Error("two sockets with the peer's ends, of different users");
  if (held > 0) return uid;
  if (orphaned) return Status::Error("the peer's socket is closed");
  return Status::Error("no socket with the peer's ends");
}

Result<std::optional<uint32_t>> LoopbackListenerInPcbList(std::string_view bytes, uint16_t port) {
  ListenerChoice choice;
  Status read = ForEachTcpSocket(bytes, [&](const XInpcbN& inp, const XSocketN& so) {
    // A dual-stack socket bound to :: has INP_IPV4 too, and no IPv4 address.
    const uint32_t local = inp.laddr.words[3];
    if ((inp.vflag & kInpIPv4) == 0 || (so.options & kSocketAcceptsConnections) == 0 ||
        ntohs(inp.lport) != port || inp.fport != 0 || inp.faddr.words[3] != 0 ||
        so.so == 0 || (so.state & kSocketNoFdRef) != 0 ||
        (local != kLoopbackAddress && local != 0)) {
      return true;
    }
    choice.Add(local == kLoopbackAddress, so.uid);
    return true;
  });
  if (!read.ok()) return read;
  return choice.Owner();
}

}  // namespace quenvar::platform
