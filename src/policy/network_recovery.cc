#include "policy/network_recovery.h"

#include <algorithm>
#include <utility>

namespace quenvar {

using platform::InterfaceFacts;
using platform::NetworkEvent;
using platform::PrimaryNetwork;

std::string DescribeNetwork(const PrimaryNetwork& network) {
  if (!network.present) return "маршрута по умолчанию нет";
  std::string text = network.interface.empty() ? "?" : network.interface;
  for (const std::string& a : network.addresses) text += " " + a;
  if (!network.gateway.empty()) text += ", шлюз " + network.gateway;
  return text;
}

NetworkRecovery::NetworkRecovery(std::string tunnelAddress, PrimaryNetwork primary,
                                 std::chrono::nanoseconds asleep)
    : tunnelAddress_(std::move(tunnelAddress)), primary_(std::move(primary)), asleep_(asleep) {}

bool NetworkRecovery::Ignored(const std::string& interface,
                              const std::vector<InterfaceFacts>& interfaces) const {
  if (interface.empty()) return false;  // unknown: it may have been the network
  for (const InterfaceFacts& f : interfaces) {
    if (f.name != interface) continue;
    if (f.loopback) return true;
    for (const std::string& a : f.addresses) {
      if (a == tunnelAddress_ || a.starts_with(tunnelAddress_ + "/")) return true;
    }
    return false;
  }
  return false;  // gone: it may have been the network
}

void NetworkRecovery::Settle(Clock::time_point now) {
  if (!pending_) first_ = now;
  pending_ = true;
  due_ = std::min(now + kSettle, first_ + kLongestSettle);
}

void NetworkRecovery::Saw(const std::vector<NetworkEvent>& events,
                          const std::vector<InterfaceFacts>& interfaces, Clock::time_point now) {
  for (const NetworkEvent& e : events) {
    if (Ignored(e.interface, interfaces)) continue;
    Settle(now);
    const bool seen = std::any_of(held_.begin(), held_.end(), [&](const NetworkEvent& h) {
      return h.kind == e.kind && h.interface == e.interface && h.what == e.what;
    });
    if (seen) continue;
    if (held_.size() < kMostLogged) {
      held_.push_back(e);
    } else {
      ++dropped_;
    }
  }
}

void NetworkRecovery::Looked(std::chrono::nanoseconds asleep, Clock::time_point now) {
  const std::chrono::nanoseconds grew = asleep - asleep_;
  asleep_ = asleep;
  if (grew <= kSleepJump) return;
  woke_ = true;
  sleptSeconds_ = std::chrono::duration_cast<std::chrono::seconds>(grew).count();
  Settle(now);
}

NetworkDecision NetworkRecovery::Decide(const PrimaryNetwork& now,
                                        const std::vector<InterfaceFacts>& interfaces) {
  // Judged with the interfaces as they are now: the tunnel's interface may have
  // got its address only after its first announcement.
  std::vector<NetworkEvent> relevant;
  for (NetworkEvent& e : held_) {
    if (!Ignored(e.interface, interfaces)) relevant.push_back(std::move(e));
  }
  const bool woke = std::exchange(woke_, false);
  const size_t dropped = std::exchange(dropped_, 0);
  held_.clear();
  pending_ = false;

  NetworkDecision d;
  // A wake whose network was not there yet is what the check is for once
  // the network comes (Wi-Fi joins a few seconds after the lid opens).
  d.reason = woke || wokeWaiting_ ? NetworkReason::kWoke : NetworkReason::kChanged;
  const bool changed = now != primary_;
  // A link that went down and up again, or a default route taken away and
  // put back, leaves the network looking as before; the tunnel's connections
  // may not have survived it. A change that names no interface may have been
  // anything. Addresses are compared whole instead: an address announced
  // again (a DHCP lease renewed) changes nothing.
  const bool touchedPrimary = std::any_of(relevant.begin(), relevant.end(), [&](const auto& e) {
    if (e.kind == NetworkEvent::Kind::kAddress) return false;
    return e.interface.empty() || e.interface == now.interface || e.interface == primary_.interface;
  });
  // The tunnel's own doings, and changes of other interfaces while the
  // primary network stays as it was (a container's links, a second adapter),
  // are none of the tunnel's concern: not even logged.
  if (!woke && !changed && !touchedPrimary && dropped == 0) return d;

  for (const NetworkEvent& e : relevant) {
    d.log.push_back("сеть: " + (e.interface.empty() ? std::string() : e.interface + ": ") + e.what);
  }
  if (dropped > 0) d.log.push_back("сеть: и ещё изменений: " + std::to_string(dropped));
  if (woke) {
    d.log.push_back("сеть: компьютер проснулся (сон около " + std::to_string(sleptSeconds_) +
                    " с)");
  }
  d.log.push_back("сеть: сейчас " + DescribeNetwork(now));

  if (now.present && Ignored(now.interface, interfaces)) {
    // The main table's default leads into the tunnel or loopback: there is no
    // physical network to judge, and the tunnel is its own way out.
    d.log.push_back("сеть: маршрут по умолчанию ведёт в туннель, проверка не нужна");
    return d;
  }
  primary_ = now;
  d.action = now.present ? NetworkAction::kCheck : NetworkAction::kWait;
  wokeWaiting_ = d.action == NetworkAction::kWait && d.reason == NetworkReason::kWoke;
  return d;
}

}  // namespace quenvar
