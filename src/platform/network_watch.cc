/*
 * Collects the system's announcements of network changes and, separately, reads the primary
 * network as it stands now. Open gathers the descriptors of one watch: the subscription socket, a
 * pipe for Interrupt and, where there is one, a resume descriptor. Wait polls them and answers in
 * that order of weight: an interrupt first, then a resume, then messages, which go through
 * FromSystem and DecodeNetworkMessages. An interrupted watch stays interrupted, so watching again
 * takes a new Open. ReadPrimaryNetwork needs no watch: it joins ReadDefaultRoute and
 * ListInterfaces by interface name.
 */
#include "platform/network_watch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>

#include "platform/process.h"

namespace quenvar::platform {
namespace {

// One read of the socket, and the reads one Wait makes at most: a storm of
// announcements is taken in bounded pieces.
constexpr size_t kReadBytes = 64 * 1024;
constexpr int kReadsPerWait = 16;
// More addresses than any real interface has; a hostile count is cut here.
constexpr size_t kMostInterfaces = 512;
constexpr size_t kMostAddresses = 64;

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}

std::string AddressText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

// fe80::/10: every IPv6 link has one; it comes and goes with the link and no
// traffic of the tunnel leaves by it.
bool IsLinkLocal6(const std::string& text) {
  // inet_pton refuses a prefix, so "fe80::1/64" is cut to "fe80::1" first. IPv4 text fails to
  // parse as IPv6 and so counts as not link-local.
  in6_addr a;
  const std::string bare = text.substr(0, text.find('/'));
  return ::inet_pton(AF_INET6, bare.c_str(), &a) == 1 && IN6_IS_ADDR_LINKLOCAL(&a);
}

}  // namespace

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::Open() {
  int sock = OpenNetworkSocket();
  if (sock < 0) return Status::FromErrno("network watch: socket", errno);
  int wake[2];
  if (OpenPipe(wake) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(sock);
    return Status::FromErrno("network watch: pipe", err);
  }
  // The write end never blocks the interrupter: a full pipe already wakes.
  ::fcntl(wake[1], F_SETFL, ::fcntl(wake[1], F_GETFL) | O_NONBLOCK);
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<NetworkWatch>(new NetworkWatch(sock, wake[0], wake[1], OpenResumeWatch()));
}

NetworkWatch::~NetworkWatch() {
  ::close(socket_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  if (resumed_ >= 0) ::close(resumed_);
}

void NetworkWatch::Interrupt() {
  const char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
}

Result<std::vector<NetworkEvent>> NetworkWatch::Wait(std::chrono::milliseconds timeout) {
  std::vector<NetworkEvent> events;
  pollfd fds[3] = {{socket_, POLLIN, 0}, {wakeRead_, POLLIN, 0}, {resumed_, POLLIN, 0}};
  // poll takes a negative timeout as "wait forever"; the clamp turns it into 0, a plain look. The
  // upper bound, about 12 days, keeps the value within an int.
  const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 1 << 30));
  int n;
  do {
    // The resume descriptor stands last so that it can be left out by count alone when there is
    // none.
    n = ::poll(fds, resumed_ >= 0 ? 3 : 2, ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Status::FromErrno("network watch: poll", errno);
  // The wake byte stays in the pipe: every later Wait returns at once too.
  if (fds[1].revents != 0) return events;
  // A resume (or a clock change): the caller reads the sleep clocks.
  if (resumed_ >= 0 && fds[2].revents != 0) {
    // Until it is rearmed the descriptor stays readable, and each later poll would return at once.
    if (!RearmResumeWatch(resumed_)) {
      return Status::Error("network watch: the watch of sleep stopped working");
    }
    if (fds[0].revents == 0) return events;
  }
  if (fds[0].revents == 0) return events;
  std::vector<char> buf(kReadBytes);
  // Each pass counts towards the limit, including interrupted reads, losses and messages that are
  // not the system's.
  for (int i = 0; i < kReadsPerWait; ++i) {
    sockaddr_storage from = {};
    socklen_t fromLen = sizeof from;
    ssize_t got = ::recvfrom(socket_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLen);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOBUFS) {
      // The system had more to say than the socket could hold: something
      // changed, what exactly is lost.
      events.push_back({NetworkEvent::Kind::kLost, "", "сообщения о сети потеряны"});
      continue;
    }
    // The socket is non-blocking, so this is the normal end: everything queued has been read.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got < 0) return Status::FromErrno("network watch: recv", errno);
    if (got == 0) break;
    if (!FromSystem(&from, fromLen)) continue;
    DecodeNetworkMessages(buf.data(), static_cast<size_t>(got), &events);
  }
  return events;
}

Result<std::vector<InterfaceFacts>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Status::FromErrno("getifaddrs", errno);
  std::map<std::string, InterfaceFacts> byName;
  // getifaddrs gives an interface one entry per address, so entries are merged by name.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    auto it = byName.find(a->ifa_name);
    if (it == byName.end()) {
      // Past the cap only new names are skipped; interfaces already listed still gain addresses.
      if (byName.size() >= kMostInterfaces) continue;
      it = byName.emplace(a->ifa_name, InterfaceFacts{}).first;
      it->second.name = a->ifa_name;
    }
    InterfaceFacts& f = it->second;
    f.loopback = f.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    f.up = f.up || (a->ifa_flags & IFF_UP) != 0;
    // Checked after the flags are merged, so an interface without addresses is still listed.
    if (a->ifa_addr == nullptr || f.addresses.size() >= kMostAddresses) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    std::string text = AddressText(a->ifa_addr);
    const int prefix = PrefixLength(a->ifa_netmask);
    if (prefix >= 0) text += "/" + std::to_string(prefix);
    f.addresses.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  std::vector<InterfaceFacts> out;
  out.reserve(byName.size());
  for (auto& [name, facts] : byName) {
    // A fixed order lets two readings compare equal whatever order the system listed the addresses
    // in.
    std::sort(facts.addresses.begin(), facts.addresses.end());
    out.push_back(std::move(facts));
  }
  return out;
}

Result<PrimaryNetwork> ReadPrimaryNetwork() {
  Result<PrimaryNetwork> route = ReadDefaultRoute();
  // An error and an absent default route both go back unchanged, with no interface to look up.
  if (!route.ok() || !route->present) return route;
  PrimaryNetwork primary = *route;
  Result<std::vector<InterfaceFacts>> interfaces = ListInterfaces();
  if (!interfaces.ok()) return interfaces.status();
  for (const InterfaceFacts& f : *interfaces) {
    if (f.name != primary.interface) continue;
    for (const std::string& a : f.addresses) {
      if (!IsLinkLocal6(a)) primary.addresses.push_back(a);
    }
  }
  return primary;
}

}  // namespace quenvar::platform
