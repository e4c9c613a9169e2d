// Linux: rtnetlink. The watch subscribes to the groups of links, addresses and
// routes; the default route is read by a dump of the routing tables, of which
// only the main table counts: a tunnel that routes everything through itself
// (sing-box's auto_route) does so with rules and a table of its own, and its
// default there is not the host's network.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/netlink_linux.h"
#include "platform/network_watch.h"

// <linux/if.h> has it, but clashes with <net/if.h>: the carrier is there.
#ifndef IFF_LOWER_UP
#define IFF_LOWER_UP 0x10000
#endif

namespace quenvar::platform {
namespace {

// A dump of the routing table ends within this many reads, or is given up.
constexpr int kMostDumpReads = 4096;
constexpr size_t kDumpReadBytes = 64 * 1024;

std::string AddressText(int family, const void* data, size_t size) {
  char text[INET6_ADDRSTRLEN] = {};
  if ((family == AF_INET && size >= 4) || (family == AF_INET6 && size >= 16)) {
    ::inet_ntop(family, data, text, sizeof text);
  }
  return text;
}

std::string NameOf(int index) {
  char name[IF_NAMESIZE + 1] = {};
  if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return "";
  return name;
}

// The attributes of one message: each (type, payload) within the bounds given.
template <typename F>
void ForEachAttribute(const rtattr* first, size_t length, F&& f) {
  int left = static_cast<int>(std::min<size_t>(length, std::numeric_limits<int>::max()));
  for (const rtattr* a = first; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    f(a->rta_type, RTA_DATA(a), RTA_PAYLOAD(a));
  }
}

struct Route {
  bool isDefault = false;
  int family = 0;
  int oif = 0;
  uint32_t priority = 0;
  std::string gateway;
};

// A route message of the main table with no destination prefix and unicast
// type is a default route of the host.
Route ReadRoute(const nlmsghdr* h) {
  Route r;
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return r;
  const rtmsg* m = static_cast<const rtmsg*>(NLMSG_DATA(h));
  uint32_t table = m->rtm_table;
  ForEachAttribute(RTM_RTA(m), RTM_PAYLOAD(h), [&](int type, const void* data, size_t size) {
    if (type == RTA_TABLE && size >= 4) std::memcpy(&table, data, 4);
    if (type == RTA_OIF && size >= 4) std::memcpy(&r.oif, data, 4);
    if (type == RTA_PRIORITY && size >= 4) std::memcpy(&r.priority, data, 4);
    if (type == RTA_GATEWAY) r.gateway = AddressText(m->rtm_family, data, size);
    if (type == RTA_MULTIPATH && r.oif == 0 && size >= sizeof(rtnexthop)) {
      // Several next hops: the first one stands for the route.
      const rtnexthop* hop = static_cast<const rtnexthop*>(data);
      r.oif = hop->rtnh_ifindex;
      if (hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= size) {
        ForEachAttribute(RTNH_DATA(hop), hop->rtnh_len - RTNH_LENGTH(0),
                         [&](int t, const void* d, size_t s) {
                           if (t == RTA_GATEWAY) r.gateway = AddressText(m->rtm_family, d, s);
                         });
      }
    }
  });
  r.family = m->rtm_family;
  r.isDefault = table == RT_TABLE_MAIN && m->rtm_dst_len == 0 && m->rtm_type == RTN_UNICAST &&
                (m->rtm_family == AF_INET || m->rtm_family == AF_INET6);
  return r;
}

void DecodeLink(const nlmsghdr* h, std::vector<NetworkEvent>* events) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const ifinfomsg* m = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  std::string name;
  ForEachAttribute(IFLA_RTA(m), IFLA_PAYLOAD(h), [&](int type, const void* data, size_t size) {
    if (type == IFLA_IFNAME && size > 0) {
      name.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
    }
  });
  if (name.empty()) name = NameOf(m->ifi_index);
  std::string what;
  if (h->nlmsg_type == RTM_DELLINK) {
    what = "интерфейс удалён";
  } else if ((m->ifi_flags & IFF_UP) == 0) {
    what = "интерфейс выключен";
  } else if ((m->ifi_flags & IFF_LOWER_UP) == 0) {
    what = "связи нет";
  } else {
    what = "связь есть";
  }
  events->push_back({NetworkEvent::Kind::kLink, name, what});
}

void DecodeAddress(const nlmsghdr* h, std::vector<NetworkEvent>* events) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const ifaddrmsg* m = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  std::string address, local, label;
  ForEachAttribute(IFA_RTA(m), IFA_PAYLOAD(h), [&](int type, const void* data, size_t size) {
    if (type == IFA_ADDRESS) address = AddressText(m->ifa_family, data, size);
    if (type == IFA_LOCAL) local = AddressText(m->ifa_family, data, size);
    if (type == IFA_LABEL && size > 0) {
      label.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
    }
  });
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
  if (!local.empty()) address = local;
  in6_addr a6;
  if (m->ifa_family == AF_INET6 && ::inet_pton(AF_INET6, address.c_str(), &a6) == 1 &&
      IN6_IS_ADDR_LINKLOCAL(&a6)) {
    return;
  }
  std::string name = NameOf(static_cast<int>(m->ifa_index));
  if (name.empty()) name = label;
  const std::string what = "адрес " + address + "/" + std::to_string(m->ifa_prefixlen) +
                           (h->nlmsg_type == RTM_DELADDR ? " удалён" : " добавлен");
  events->push_back({NetworkEvent::Kind::kAddress, name, what});
}

void DecodeRoute(const nlmsghdr* h, std::vector<NetworkEvent>* events) {
  Route r = ReadRoute(h);
  if (!r.isDefault) return;
  std::string what = r.family == AF_INET6 ? "маршрут IPv6 по умолчанию" : "маршрут по умолчанию";
  if (!r.gateway.empty()) what += " через " + r.gateway;
  what += h->nlmsg_type == RTM_DELROUTE ? " удалён" : " добавлен";
  events->push_back({NetworkEvent::Kind::kRoute, NameOf(r.oif), what});
}

// The default route of one family from a dump of the routing tables: the one
// of the main table with the lowest metric.
Result<Route> DumpDefaultRoute(int family) {
  struct {
    nlmsghdr h;
    rtmsg m;
  } req = {};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.m.rtm_family = static_cast<unsigned char>(family);
  Result<int> asked = AskKernel(NETLINK_ROUTE, req.h, "netlink route dump");
  if (!asked.ok()) return asked.status();
  const int sock = *asked;
  Route best;
  bool found = false;
  std::vector<char> buf(kDumpReadBytes);
  for (int reads = 0; reads < kMostDumpReads; ++reads) {
    ssize_t got = ::recv(sock, buf.data(), buf.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int err = got < 0 ? errno : EPROTO;
      ::close(sock);
      return Status::FromErrno("netlink route dump", err);
    }
    bool done = false;
    int err = 0;
    ForEachMessage(buf.data(), static_cast<size_t>(got), [&](const nlmsghdr* h) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        return false;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        err = NetlinkError(h);
        if (err <= 0) err = EPROTO;
        return false;
      }
      if (h->nlmsg_type != RTM_NEWROUTE) return true;
      Route r = ReadRoute(h);
      if (!r.isDefault || r.oif == 0) return true;
      if (!found || r.priority < best.priority) best = r;
      found = true;
      return true;
    });
    if (err != 0) {
      ::close(sock);
      return Status::FromErrno("netlink route dump", err);
    }
    if (done) {
      ::close(sock);
      return found ? best : Route();
    }
  }
  ::close(sock);
  return Status::Error("netlink route dump: no end");
}

}  // namespace

int OpenResumeWatch() {
  const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!RearmResumeWatch(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool RearmResumeWatch(int fd) {
  // Whatever made it readable: a cancel reads as ECANCELED, an expiry (in
  // decades) as a count.
  uint64_t expirations;
  (void)!::read(fd, &expirations, sizeof expirations);
  // Armed at an absolute time far ahead; the kernel cancels such a timer on
  // every resume from sleep (timerfd_resume) and every set of the wall clock.
  itimerspec far = {};
  timespec now = {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  far.it_value.tv_sec = now.tv_sec + (time_t{1} << 30);
  return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
}

int OpenNetworkSocket() {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return -1;
  sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(sock);
    errno = err;
    return -1;
  }
  // Room for a burst (a link going down takes its addresses and routes with it).
  int size = 1 << 20;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return sock;
}

bool FromSystem(const void* from, size_t fromLen) {
  // The kernel sends from port 0; anything else is another process.
  if (fromLen < sizeof(sockaddr_nl)) return false;
  const sockaddr_nl* nl = static_cast<const sockaddr_nl*>(from);
  return nl->nl_family == AF_NETLINK && nl->nl_pid == 0;
}

void DecodeNetworkMessages(const char* data, size_t size, std::vector<NetworkEvent>* events) {
  ForEachMessage(data, size, [&](const nlmsghdr* h) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: DecodeLink(h, events); break;
      case RTM_NEWADDR:
      case RTM_DELADDR: DecodeAddress(h, events); break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE: DecodeRoute(h, events); break;
      default: break;
    }
    return true;
  });
}

Result<PrimaryNetwork> ReadDefaultRoute() {
  PrimaryNetwork primary;
  for (int family : {AF_INET, AF_INET6}) {
    Result<Route> r = DumpDefaultRoute(family);
    // A kernel without IPv6 refuses its dump: it has no IPv6 default either.
    if (!r.ok() && family == AF_INET6) break;
    if (!r.ok()) return r.status();
    if (!r->isDefault) continue;
    primary.present = true;
    primary.interface = NameOf(r->oif);
    primary.gateway = r->gateway;
    break;
  }
  return primary;
}

Result<std::string> RouteInterfaceFor(const std::string& address) {
  struct {
    nlmsghdr h;
    rtmsg m;
    char attributes[64];
  } req = {};
  unsigned char destination[16] = {};
  int family = AF_INET;
  size_t size = 4;
  if (::inet_pton(AF_INET, address.c_str(), destination) != 1) {
    family = AF_INET6;
    size = 16;
    if (::inet_pton(AF_INET6, address.c_str(), destination) != 1) {
      return Status::Error("no address: " + address);
    }
  }
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.m.rtm_family = static_cast<unsigned char>(family);
  req.m.rtm_dst_len = static_cast<unsigned char>(size * 8);
  rtattr* dst =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
  dst->rta_type = RTA_DST;
  dst->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(dst), destination, size);
  req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(dst->rta_len);

  Result<int> asked = AskKernel(NETLINK_ROUTE, req.h, "netlink route lookup");
  if (!asked.ok()) return asked.status();
  const int sock = *asked;
  std::vector<char> buf(8192);
  ssize_t got;
  do {
    got = ::recv(sock, buf.data(), buf.size(), 0);
  } while (got < 0 && errno == EINTR);
  const int recvErr = errno;
  ::close(sock);
  if (got <= 0) return Status::FromErrno("netlink route lookup", got < 0 ? recvErr : EPROTO);
  int oif = 0, err = 0;
  ForEachMessage(buf.data(), static_cast<size_t>(got), [&](const nlmsghdr* h) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      err = NetlinkError(h);
      if (err <= 0) err = EPROTO;
      return false;
    }
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return true;
    const rtmsg* m = static_cast<const rtmsg*>(NLMSG_DATA(h));
    ForEachAttribute(RTM_RTA(m), RTM_PAYLOAD(h), [&](int type, const void* data, size_t len) {
      if (type == RTA_OIF && len >= sizeof(int)) std::memcpy(&oif, data, sizeof(int));
    });
    return false;
  });
  if (err != 0) return Status::FromErrno("route to " + address, err);
  const std::string name = NameOf(oif);
  if (name.empty()) return Status::Error("route to " + address + ": no interface");
  return name;
}

std::chrono::nanoseconds TimeAsleep() {
  timespec boot = {}, mono = {};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  auto ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  return ns(boot) - ns(mono);
}

}  // namespace quenvar::platform
