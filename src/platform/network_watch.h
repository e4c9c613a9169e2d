// The host's network as the tunnel's recovery sees it: a watch of the changes
// of links, addresses and default routes (netlink on Linux, the routing socket
// on macOS), a reading of the primary network now, and how long the machine
// has slept.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/status.h"

namespace quenvar::platform {

// One change the system announced.
struct NetworkEvent {
  enum class Kind { kLink, kAddress, kRoute, kLost };
  Kind kind = Kind::kLink;
  // The interface it concerns; empty when the message names none that the
  // system still knows (kLost: the system dropped messages, so any change may
  // have happened).
  std::string interface;
  // For the connection log, e.g. "связь есть", "адрес 10.0.0.2/24 добавлен",
  // "маршрут по умолчанию через 10.0.0.1 удалён".
  std::string what;
};

// One interface and its addresses ("10.0.0.2/24", "fd00::2/64").
struct InterfaceFacts {
  std::string name;
  bool loopback = false;
  bool up = false;
  std::vector<std::string> addresses;
};

// The network the host's own traffic leaves by: the interface of the default
// route of the main routing table (not of the tables or the half-routes that a
// tunnel adds beside it), that route's gateway and the interface's addresses.
// IPv4's default route counts first; IPv6's only where IPv4 has none. IPv6
// link-local addresses (fe80::/10) are left out, here and in the watch: every
// link has one, and they come and go with the link.
struct PrimaryNetwork {
  bool present = false;  // a default route exists at all
  std::string interface;
  std::string gateway;                 // empty for a route without one (a point-to-point link)
  std::vector<std::string> addresses;  // sorted
  bool operator==(const PrimaryNetwork&) const = default;
};

// Every interface with its addresses, as getifaddrs(3) tells them now.
Result<std::vector<InterfaceFacts>> ListInterfaces();

// The primary network now. An error only when the system could not be asked;
// no default route is a PrimaryNetwork that is not present.
Result<PrimaryNetwork> ReadPrimaryNetwork();

// The interface through which the kernel would send this program's packets to
// address (numeric IPv4 or IPv6) now, its policy rules included: where a
// connection made now leaves. An error when the address is not one or the
// system cannot be asked; a destination with no route is an error too.
Result<std::string> RouteInterfaceFor(const std::string& address);

// How long the machine has slept since it started: the gap between a clock
// that runs on during sleep and one that stops (Linux CLOCK_BOOTTIME against
// CLOCK_MONOTONIC, macOS CLOCK_MONOTONIC_RAW against CLOCK_UPTIME_RAW). Two
// readings whose gap grew tell that the machine slept in between.
std::chrono::nanoseconds TimeAsleep();

// A subscription to the system's announcements of changes of links, addresses
// and default routes of the main table.
class NetworkWatch {
 public:
  static Result<std::unique_ptr<NetworkWatch>> Open();
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // Waits up to timeout for announcements and returns what has arrived (at most
  // a bounded batch; the rest waits for the next call). Empty when the time
  // passed, the machine woke from sleep (where TellsOfWake) or Interrupt was
  // called. Announcements that say nothing the recovery uses (routes of other
  // tables, host routes, neighbour entries) are left out.
  Result<std::vector<NetworkEvent>> Wait(std::chrono::milliseconds timeout);
  // From any thread: the Wait under way, and every later one, returns at once.
  void Interrupt();
  // Whether a Wait returns as the machine wakes from sleep, so that a watch
  // needs no look of its own between announcements to notice a sleep.
  bool TellsOfWake() const { return resumed_ >= 0; }

 private:
  NetworkWatch(int socket, int wakeRead, int wakeWrite, int resumed)
      : socket_(socket), wakeRead_(wakeRead), wakeWrite_(wakeWrite), resumed_(resumed) {}
  const int socket_;
  const int wakeRead_;
  const int wakeWrite_;
  const int resumed_;  // see OpenResumeWatch; -1 when the system has none
};

// Where the systems differ (network_watch_linux.cc, network_watch_mac.cc):

// The socket of the subscription, -1 with errno set on failure.
int OpenNetworkSocket();
// A descriptor that turns readable when the machine wakes from sleep (and when
// the wall clock is set), or -1 where the system offers none or it cannot be
// made. Linux: a timerfd on the wall clock armed far ahead with
// TFD_TIMER_CANCEL_ON_SET, which the kernel cancels on every resume as on a
// clock change.
int OpenResumeWatch();
// Takes what made it readable and arms it again; false when it no longer works.
bool RearmResumeWatch(int fd);
// True when a message received from that address comes from the system itself.
bool FromSystem(const void* from, size_t fromLen);
// Decodes the messages of one read of that socket into events (appended).
void DecodeNetworkMessages(const char* data, size_t size, std::vector<NetworkEvent>* events);
// The default route of the main table: its interface and gateway (present
// false when there is none).
Result<PrimaryNetwork> ReadDefaultRoute();

}  // namespace quenvar::platform
