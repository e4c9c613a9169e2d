// After the host's network changes or the machine wakes from sleep, a running
// core may keep its tunnel up while traffic no longer flows (its connections
// and routes belong to the old network). The recovery watches the network
// while a core runs, lets a burst of changes settle, and then asks whether
// traffic still passes the tunnel: only when it does not is the core started
// again, once a network with a default route is there.
//
// NetworkRecovery is the decision, apart from the system and the clock: the
// tunnel's network watch (client/tunnel.cc) feeds it what the system announced
// and acts on what it says.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/network_watch.h"

namespace quenvar {

enum class NetworkAction {
  kNothing,  // nothing that concerns the tunnel, or a primary network that stayed as it was
  kWait,     // no default route: the network is gone, wait for it
  kCheck,    // ask whether traffic still passes the tunnel
};
enum class NetworkReason { kChanged, kWoke };

struct NetworkDecision {
  NetworkAction action = NetworkAction::kNothing;
  NetworkReason reason = NetworkReason::kChanged;
  // For the connection log: each change seen, then the primary network as it
  // is now. Empty when only the tunnel's own interface or loopback changed,
  // or other interfaces while the primary network stayed as it was.
  std::vector<std::string> log;
};

class NetworkRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  // Each change restarts the wait: a network that is being set up (a link, an
  // address, a route, one after another) is judged once it has settled.
  static constexpr std::chrono::milliseconds kSettle{2000};
  // ... but changes that never stop (an interface that keeps flapping, a host
  // that keeps making container links) are judged this long after the first.
  static constexpr std::chrono::milliseconds kLongestSettle{10000};
  // The time asleep growing by more than this between two looks means the
  // machine slept (the clocks differ by nothing else).
  static constexpr std::chrono::seconds kSleepJump{3};
  // Changes held for the log of one settle; more are only counted.
  static constexpr size_t kMostLogged = 12;

  // tunnelAddress: the tunnel's IPv4 address (without prefix), by which its
  // interface is known whatever the core named it. primary and asleep: the
  // network and the time asleep when the watch began.
  NetworkRecovery(std::string tunnelAddress, platform::PrimaryNetwork primary,
                  std::chrono::nanoseconds asleep);

  // Changes read at now, with the interfaces as they are now. Changes of the
  // tunnel's own interface or of loopback are dropped; any other one starts
  // the settle again.
  void Saw(const std::vector<platform::NetworkEvent>& events,
           const std::vector<platform::InterfaceFacts>& interfaces, Clock::time_point now);
  // A reading of the time asleep at now: a jump is a wake, which starts the
  // settle again.
  void Looked(std::chrono::nanoseconds asleep, Clock::time_point now);

  // Whether a change waits to be judged, and when its settle ends.
  bool Pending() const { return pending_; }
  Clock::time_point Due() const { return due_; }

  // The decision for the change held, given the network now (its settle has
  // ended). What it saw becomes the network to compare the next change with.
  NetworkDecision Decide(const platform::PrimaryNetwork& now,
                         const std::vector<platform::InterfaceFacts>& interfaces);

  // The seconds slept of the last wake (for the log).
  int64_t SleptSeconds() const { return sleptSeconds_; }

 private:
  // (Re)starts the settle for a change seen at now.
  void Settle(Clock::time_point now);
  bool Ignored(const std::string& interface,
               const std::vector<platform::InterfaceFacts>& interfaces) const;

  const std::string tunnelAddress_;
  platform::PrimaryNetwork primary_;
  std::chrono::nanoseconds asleep_;
  bool pending_ = false;
  bool woke_ = false;
  bool wokeWaiting_ = false;  // the last decision was a wait after a wake
  int64_t sleptSeconds_ = 0;
  Clock::time_point first_{};  // the first change of the one pending
  Clock::time_point due_{};
  std::vector<platform::NetworkEvent> held_;
  size_t dropped_ = 0;  // changes beyond kMostLogged
};

// A primary network in one line for the log, e.g. "eth0 10.0.0.2/24, шлюз 10.0.0.1".
std::string DescribeNetwork(const platform::PrimaryNetwork& network);

}  // namespace quenvar
