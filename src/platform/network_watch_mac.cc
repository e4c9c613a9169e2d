// macOS: the routing socket (PF_ROUTE), which needs no framework. The watch
// reads its interface, address and route messages; the default route is read
// from the kernel's routing table with sysctl(NET_RT_DUMP). A tunnel that takes
// the host's traffic (sing-box's auto_route) adds 0/1 and 128/1 through its
// utun interface and leaves the default route alone, and a second interface's
// default is scoped to it (RTF_IFSCOPE): the unscoped default is the primary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_dl.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/network_watch.h"

#ifndef RTF_IFSCOPE
#define RTF_IFSCOPE 0x1000000
#endif

namespace quenvar::platform {
namespace {

// The kernel's routing table as sysctl gives it, at most this large.
constexpr size_t kMostTableBytes = 16 << 20;

// The sockaddrs after a message's header, padded to four bytes each.
size_t Padded(size_t len) {
  return len > 0 ? 1 + ((len - 1) | (sizeof(uint32_t) - 1)) : sizeof(uint32_t);
}

// The sockaddrs of a message, by their RTAX_ slot (null where absent), taken
// only while each lies wholly within the message.
struct Addresses {
  const sockaddr* at[RTAX_MAX] = {};
};

Addresses ReadAddresses(const char* begin, const char* end, int present) {
  Addresses a;
  const char* p = begin;
  for (int i = 0; i < RTAX_MAX; ++i) {
    if ((present & (1 << i)) == 0) continue;
    if (end - p < 1) break;
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(p);
    const size_t len = sa->sa_len;
    if (len > static_cast<size_t>(end - p)) break;
    if (len >= 2) a.at[i] = sa;
    p += Padded(len);
    if (p > end) break;
  }
  return a;
}

// The address bytes of an inet or inet6 sockaddr, which the kernel may shorten
// (a netmask ends after its last non-zero byte, and its family may be left
// unset: the family given is the destination's); missing bytes are zero.
bool AllZero(const sockaddr* sa, int family) {
  if (sa == nullptr) return true;
  size_t offset =
      family == AF_INET6 ? offsetof(sockaddr_in6, sin6_addr) : offsetof(sockaddr_in, sin_addr);
  size_t size = family == AF_INET6 ? 16 : 4;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(sa);
  for (size_t i = offset; i < offset + size && i < sa->sa_len; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string AddressText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET && sa->sa_len >= sizeof(sockaddr_in)) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6 && sa->sa_len >= sizeof(sockaddr_in6)) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

int MaskBits(const sockaddr* sa, int family) {
  if (sa == nullptr) return family == AF_INET6 ? 128 : 32;
  size_t offset =
      family == AF_INET6 ? offsetof(sockaddr_in6, sin6_addr) : offsetof(sockaddr_in, sin_addr);
  size_t size = family == AF_INET6 ? 16 : 4;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(sa);
  int bits = 0;
  for (size_t i = offset; i < offset + size && i < sa->sa_len; ++i) {
    bits += __builtin_popcount(bytes[i]);
  }
  return bits;
}

std::string NameOf(int index) {
  char name[IF_NAMESIZE + 1] = {};
  if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return "";
  return name;
}

struct Route {
  bool isDefault = false;
  bool scoped = false;
  int family = 0;
  int index = 0;
  std::string gateway;
};

Route ReadRoute(const rt_msghdr* m, const char* end) {
  Route r;
  Addresses a = ReadAddresses(reinterpret_cast<const char*>(m + 1), end, m->rtm_addrs);
  const sockaddr* dst = a.at[RTAX_DST];
  if (dst == nullptr || (dst->sa_family != AF_INET && dst->sa_family != AF_INET6)) return r;
  r.family = dst->sa_family;
  r.index = m->rtm_index;
  r.scoped = (m->rtm_flags & RTF_IFSCOPE) != 0;
  r.isDefault = (m->rtm_flags & RTF_HOST) == 0 && AllZero(dst, dst->sa_family) &&
                AllZero(a.at[RTAX_NETMASK], dst->sa_family);
  const sockaddr* gw = a.at[RTAX_GATEWAY];
  if (gw != nullptr && (gw->sa_family == AF_INET || gw->sa_family == AF_INET6)) {
    r.gateway = AddressText(gw);
  }
  return r;
}

void DecodeOne(const rt_msghdr* m, const char* end, std::vector<NetworkEvent>* events) {
  switch (m->rtm_type) {
    case RTM_IFINFO: {
      if (m->rtm_msglen < sizeof(if_msghdr)) return;
      const if_msghdr* ifm = reinterpret_cast<const if_msghdr*>(m);
      std::string what;
      if ((ifm->ifm_flags & IFF_UP) == 0) {
        what = "интерфейс выключен";
      } else if ((ifm->ifm_flags & IFF_RUNNING) == 0) {
        what = "связи нет";
      } else {
        what = "связь есть";
      }
      events->push_back({NetworkEvent::Kind::kLink, NameOf(ifm->ifm_index), what});
      return;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (m->rtm_msglen < sizeof(ifa_msghdr)) return;
      const ifa_msghdr* ifam = reinterpret_cast<const ifa_msghdr*>(m);
      Addresses a = ReadAddresses(reinterpret_cast<const char*>(ifam + 1), end, ifam->ifam_addrs);
      const sockaddr* ifa = a.at[RTAX_IFA];
      if (ifa != nullptr && ifa->sa_family == AF_INET6 && ifa->sa_len >= sizeof(sockaddr_in6) &&
          IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(ifa)->sin6_addr)) {
        return;  // every link has one; it comes and goes with the link
      }
      std::string what = "адрес";
      if (ifa != nullptr) {
        what += " " + AddressText(ifa) + "/" +
                std::to_string(MaskBits(a.at[RTAX_NETMASK], ifa->sa_family));
      }
      what += m->rtm_type == RTM_DELADDR ? " удалён" : " добавлен";
      events->push_back({NetworkEvent::Kind::kAddress, NameOf(ifam->ifam_index), what});
      return;
    }
    case RTM_ADD:
    case RTM_DELETE:
    case RTM_CHANGE: {
      if (m->rtm_msglen < sizeof(rt_msghdr)) return;
      // A request that the kernel refused (any process may write to a routing
      // socket; only root may change routes) comes back to every listener
      // with its error: it changed nothing.
      if (m->rtm_errno != 0) return;
      Route r = ReadRoute(m, end);
      if (!r.isDefault) return;  // host routes, neighbour entries, a tunnel's half-routes
      std::string what =
          r.family == AF_INET6 ? "маршрут IPv6 по умолчанию" : "маршрут по умолчанию";
      if (!r.gateway.empty()) what += " через " + r.gateway;
      what += m->rtm_type == RTM_DELETE ? " удалён"
              : m->rtm_type == RTM_ADD  ? " добавлен"
                                        : " изменён";
      events->push_back({NetworkEvent::Kind::kRoute, NameOf(r.index), what});
      return;
    }
    default: return;
  }
}

// The routing table of one family, or an error.
Result<std::vector<char>> DumpTable(int family) {
  int mib[6] = {CTL_NET, PF_ROUTE, 0, family, NET_RT_DUMP, 0};
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t len = 0;
    if (::sysctl(mib, 6, nullptr, &len, nullptr, 0) != 0) {
      return Status::FromErrno("sysctl route dump", errno);
    }
    // Room for routes added between the two calls.
    len += len / 8 + 4096;
    if (len > kMostTableBytes) return Status::Error("sysctl route dump: table too large");
    std::vector<char> buf(len);
    if (::sysctl(mib, 6, buf.data(), &len, nullptr, 0) == 0) {
      buf.resize(len);
      return buf;
    }
    if (errno != ENOMEM) return Status::FromErrno("sysctl route dump", errno);
  }
  return Status::Error("sysctl route dump: the table keeps growing");
}

}  // namespace

// The routing socket tells of no sleep. What macOS offers is IOKit's power
// notifications (IORegisterForSystemPower, kIOMessageSystemHasPoweredOn),
// delivered on a Mach port or a dispatch queue rather than a descriptor;
// until they are bridged to one, the watch looks at the sleep clocks itself.
int OpenResumeWatch() { return -1; }

bool RearmResumeWatch(int) { return false; }

int OpenNetworkSocket() {
  int sock = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (sock < 0) return -1;
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  // What this process writes to the socket is of no interest to it.
  int no = 0;
  ::setsockopt(sock, SOL_SOCKET, SO_USELOOPBACK, &no, sizeof no);
  int size = 1 << 20;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return sock;
}

// Only root may write the messages that the watch reads (route changes, and
// interface and address news come from the kernel alone).
bool FromSystem(const void*, size_t) { return true; }

void DecodeNetworkMessages(const char* data, size_t size, std::vector<NetworkEvent>* events) {
  const char* p = data;
  const char* end = data + size;
  while (end - p >= static_cast<ptrdiff_t>(sizeof(u_short) * 2)) {
    rt_msghdr header;
    // The header may not be aligned in the buffer: copy what it has.
    size_t have = std::min(sizeof header, static_cast<size_t>(end - p));
    std::memset(&header, 0, sizeof header);
    std::memcpy(&header, p, have);
    const size_t len = header.rtm_msglen;
    if (len < sizeof(u_short) * 2 || len > static_cast<size_t>(end - p)) break;
    if (header.rtm_version == RTM_VERSION) {
      // Messages are laid out one after another at aligned offsets; the
      // kernel pads each to keep them so.
      DecodeOne(reinterpret_cast<const rt_msghdr*>(p), p + len, events);
    }
    p += len;
  }
}

Result<PrimaryNetwork> ReadDefaultRoute() {
  PrimaryNetwork primary;
  for (int family : {AF_INET, AF_INET6}) {
    Result<std::vector<char>> table = DumpTable(family);
    if (!table.ok()) return table.status();
    const char* p = table->data();
    const char* end = p + table->size();
    while (end - p >= static_cast<ptrdiff_t>(sizeof(rt_msghdr))) {
      const rt_msghdr* m = reinterpret_cast<const rt_msghdr*>(p);
      if (m->rtm_msglen < sizeof(rt_msghdr) || m->rtm_msglen > static_cast<size_t>(end - p)) break;
      Route r = ReadRoute(m, p + m->rtm_msglen);
      p += m->rtm_msglen;
      if (!r.isDefault || r.scoped || (m->rtm_flags & RTF_UP) == 0) continue;
      primary.present = true;
      primary.interface = NameOf(r.index);
      primary.gateway = r.gateway;
      return primary;
    }
  }
  return primary;
}

Result<std::string> RouteInterfaceFor(const std::string& address) {
  // RTM_GET with the destination, asking for the interface (RTA_IFP): the
  // kernel answers with the route it would use, as route(8)'s "get" does.
  struct {
    rt_msghdr m;
    char space[512];
  } req = {};
  sockaddr_storage dst = {};
  size_t dstLen = 0;
  sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&dst);
  sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&dst);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    dstLen = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    dstLen = sizeof(sockaddr_in6);
  } else {
    return Status::Error("no address: " + address);
  }
  dst.ss_len = static_cast<uint8_t>(dstLen);
  sockaddr_dl ifp = {};
  ifp.sdl_len = sizeof ifp;
  ifp.sdl_family = AF_LINK;
  char* p = req.space;
  std::memcpy(p, &dst, dstLen);
  p += Padded(dstLen);
  std::memcpy(p, &ifp, sizeof ifp);
  p += Padded(sizeof ifp);
  static int sequence = 0;
  req.m.rtm_msglen = static_cast<u_short>(p - reinterpret_cast<char*>(&req));
  req.m.rtm_version = RTM_VERSION;
  req.m.rtm_type = RTM_GET;
  req.m.rtm_addrs = RTA_DST | RTA_IFP;
  req.m.rtm_pid = ::getpid();
  req.m.rtm_seq = __atomic_add_fetch(&sequence, 1, __ATOMIC_RELAXED);

  int sock = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (sock < 0) return Status::FromErrno("routing socket", errno);
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  timeval tv = {2, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::write(sock, &req, req.m.rtm_msglen) < 0) {
    const int err = errno;
    ::close(sock);
    return Status::FromErrno("route to " + address, err);
  }
  // Every process's routing messages reach the socket: ours is the one with
  // our pid and sequence number. A bounded number of others is passed over.
  std::vector<char> buf(2048);
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t got = ::read(sock, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < static_cast<ssize_t>(sizeof(rt_msghdr))) {
      const int err = got < 0 ? errno : EPROTO;
      ::close(sock);
      return Status::FromErrno("route to " + address, err);
    }
    const rt_msghdr* m = reinterpret_cast<const rt_msghdr*>(buf.data());
    if (m->rtm_type != RTM_GET || m->rtm_pid != req.m.rtm_pid || m->rtm_seq != req.m.rtm_seq) {
      continue;
    }
    ::close(sock);
    if (m->rtm_errno != 0) return Status::FromErrno("route to " + address, m->rtm_errno);
    const size_t len = std::min<size_t>(m->rtm_msglen, static_cast<size_t>(got));
    Addresses a = ReadAddresses(buf.data() + sizeof(rt_msghdr), buf.data() + len, m->rtm_addrs);
    std::string name;
    if (const sockaddr* s = a.at[RTAX_IFP]; s != nullptr && s->sa_family == AF_LINK) {
      const sockaddr_dl* dl = reinterpret_cast<const sockaddr_dl*>(s);
      if (dl->sdl_nlen > 0 && offsetof(sockaddr_dl, sdl_data) + dl->sdl_nlen <= dl->sdl_len) {
        name.assign(dl->sdl_data, dl->sdl_nlen);
      }
    }
    if (name.empty()) name = NameOf(m->rtm_index);
    if (name.empty()) return Status::Error("route to " + address + ": no interface");
    return name;
  }
  ::close(sock);
  return Status::Error("route to " + address + ": no answer");
}

std::chrono::nanoseconds TimeAsleep() {
  // CLOCK_MONOTONIC_RAW runs on while the machine sleeps, CLOCK_UPTIME_RAW stops.
  const uint64_t awakeOrAsleep = ::clock_gettime_nsec_np(CLOCK_MONOTONIC_RAW);
  const uint64_t awake = ::clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
  return std::chrono::nanoseconds(static_cast<int64_t>(awakeOrAsleep - awake));
}

}  // namespace quenvar::platform
