#include "client/network_recovery.h"

#include <algorithm>
#include <utility>

#include "client/desktop_client.h"
#include "config/singbox_config.h"
#include "net/http_client.h"

namespace quenvar {
namespace {

using platform::InterfaceFacts;
using platform::NetworkEvent;
using platform::PrimaryNetwork;
using std::chrono::milliseconds;

// The watch looks at the record (is its core still the tunnel?) and at the
// sleep clocks at least this often, whatever the network does.
constexpr milliseconds kLookEvery(500);
// The connectivity check: a few seconds, and no redirect (the endpoint answers
// 204 itself; a redirect is someone else answering, such as a captive portal).
constexpr milliseconds kCheckTimeout(3000);
constexpr int kCheckAnswer = 204;
constexpr size_t kCheckMaxBody = 256;
// A failed read of the network is retried after this pause, and reported once.
constexpr milliseconds kRetryWatch(1000);
constexpr milliseconds kKillGrace(300);

constexpr char kChecked[] = "связь через туннель есть, перезапуск не нужен";
constexpr char kWaiting[] = "нет сети: ожидание";

std::string TunnelAddress() {
  std::string_view a = kTunAddress4;
  return std::string(a.substr(0, a.find('/')));
}

// The host's network through platform/.
class HostSource : public NetworkSource {
 public:
  explicit HostSource(std::unique_ptr<platform::NetworkWatch> watch) : watch_(std::move(watch)) {}
  Result<std::vector<NetworkEvent>> Wait(milliseconds timeout) override {
    return watch_->Wait(timeout);
  }
  void Interrupt() override { watch_->Interrupt(); }
  Result<PrimaryNetwork> Primary() override { return platform::ReadPrimaryNetwork(); }
  std::vector<InterfaceFacts> Interfaces() override {
    Result<std::vector<InterfaceFacts>> list = platform::ListInterfaces();
    return list.ok() ? *list : std::vector<InterfaceFacts>();
  }
  std::chrono::nanoseconds Asleep() override { return platform::TimeAsleep(); }

 private:
  std::unique_ptr<platform::NetworkWatch> watch_;
};

}  // namespace

Result<std::unique_ptr<NetworkSource>> HostNetworkSource() {
  Result<std::unique_ptr<platform::NetworkWatch>> watch = platform::NetworkWatch::Open();
  if (!watch.ok()) return watch.status();
  return std::unique_ptr<NetworkSource>(std::make_unique<HostSource>(std::move(watch).value()));
}

std::string NetworkStage(NetworkReason reason) {
  return reason == NetworkReason::kWoke ? "Переподключение... (после сна)"
                                        : "Переподключение... (сеть изменилась)";
}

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

// ---- The record's watch: one task per running core, started beside its watcher. ----

void DesktopClient::watchNetwork(std::shared_ptr<CoreProcess> process, uint64_t stops) {
  Result<std::unique_ptr<NetworkSource>> opened =
      networkSource ? networkSource() : HostNetworkSource();
  if (!opened.ok()) {
    appendLog("сеть: наблюдение недоступно: %s", opened.status().message().c_str());
    return;
  }
  std::unique_ptr<NetworkSource> source = std::move(opened).value();
  {
    MutexLock lock(&mu);
    if (cmd != process || stopCount != stops) return;
    networkSources.insert(source.get());
  }
  struct Unregister {
    DesktopClient* c;
    NetworkSource* s;
    ~Unregister() {
      MutexLock lock(&c->mu);
      c->networkSources.erase(s);
    }
  } unregister{this, source.get()};

  Result<PrimaryNetwork> first = source->Primary();
  NetworkRecovery recovery(TunnelAddress(), first.ok() ? *first : PrimaryNetwork(),
                           source->Asleep());
  bool waitingForNetwork = false;
  // A failed wait or read of the network is reported once, until one works.
  bool waitFailing = false, readFailing = false;
  for (;;) {
    milliseconds wait = kLookEvery;
    const auto before = NetworkRecovery::Clock::now();
    if (recovery.Pending()) {
      wait = std::clamp(std::chrono::ceil<milliseconds>(recovery.Due() - before), milliseconds(0),
                        kLookEvery);
    }
    Result<std::vector<platform::NetworkEvent>> events = source->Wait(wait);
    if (!tasks.Sleep(milliseconds(0))) return;  // the record is going away
    {
      MutexLock lock(&mu);
      if (cmd != process || stopCount != stops) return;
      // The probe of the start, ending meanwhile, may have cleared the stage.
      if (waitingForNetwork) {
        connecting = true;
        stage = kNoNetworkStage;
      }
    }
    if (!events.ok()) {
      if (!std::exchange(waitFailing, true)) {
        appendLog("сеть: наблюдение прервано: %s", events.status().message().c_str());
      }
      if (!tasks.Sleep(kRetryWatch)) return;
      continue;
    }
    waitFailing = false;
    const auto now = NetworkRecovery::Clock::now();
    if (!events->empty()) recovery.Saw(*events, source->Interfaces(), now);
    recovery.Looked(source->Asleep(), now);
    if (!recovery.Pending() || now < recovery.Due()) continue;

    Result<PrimaryNetwork> primary = source->Primary();
    if (!primary.ok()) {
      // The change stays held and is judged once the network can be read.
      if (!std::exchange(readFailing, true)) {
        appendLog("сеть: не прочитать маршрут по умолчанию: %s",
                  primary.status().message().c_str());
      }
      if (!tasks.Sleep(kRetryWatch)) return;
      continue;
    }
    readFailing = false;
    NetworkDecision decision = recovery.Decide(*primary, source->Interfaces());
    for (const std::string& line : decision.log) appendLogMessage(line);
    if (decision.action == NetworkAction::kNothing) continue;
    if (decision.action == NetworkAction::kWait) {
      if (!waitingForNetwork) appendLogMessage(std::string("сеть: ") + kWaiting);
      waitingForNetwork = true;
      MutexLock lock(&mu);
      if (cmd != process || stopCount != stops) return;
      connecting = true;
      stage = kNoNetworkStage;
      continue;
    }

    Status passes = checkThroughTunnel();
    {
      // A stop or a restart that came during the check has the last word.
      MutexLock lock(&mu);
      if (cmd != process || stopCount != stops) return;
    }
    if (passes.ok()) {
      appendLogMessage(std::string("сеть: ") + kChecked);
      if (std::exchange(waitingForNetwork, false)) {
        MutexLock lock(&mu);
        if (cmd != process || stopCount != stops) return;
        connecting = false;
        stage.clear();
      }
      continue;
    }
    appendLog("сеть: связи через туннель нет (%s): перезапуск ядра", passes.message().c_str());
    // One restart per change. The new core's watch acts only on the next
    // change: a fault that a fresh core does not mend lies in the network or
    // the nodes, where restarting again would only cut traffic that may be
    // coming back, while the selection groups and the core watch keep
    // testing the nodes; and a new core that ends by itself falls to the
    // reconnect schedule with its limit.
    mendTunnel(process, stops, decision.reason);
    return;
  }
}

Status DesktopClient::checkThroughTunnel() {
  // A client of its own: a connection kept from before the change proves nothing.
  HttpClient client(kCheckTimeout, /*max_redirects=*/0);
  HttpRequest request;
  request.url = connectivityCheckURL;
  request.max_body = kCheckMaxBody;
  Result<HttpResponse> response = client.Do(request);
  if (!response.ok()) return response.status();
  if (response->status != kCheckAnswer) {
    return Status::Error("ответ " + std::to_string(response->status) + " вместо " +
                         std::to_string(kCheckAnswer));
  }
  return Status::OK();
}

// The core is replaced through the start that a reconnecting try uses: the
// tunnel shows the reconnecting stage with its reason, the old core's tasks
// find `cmd` no longer holding it and end, the start waits for the old core's
// slot, and its probe asks the exit address anew. A stop, a sign-out or a
// toggles restart meanwhile counts a stop, and the start then does nothing.
void DesktopClient::mendTunnel(std::shared_ptr<CoreProcess> process, uint64_t stops,
                               NetworkReason reason) {
  {
    MutexLock lock(&mu);
    if (cmd != process || stopCount != stops) return;
    cmd.reset();
    connecting = true;
    reconnecting = true;
    stage = NetworkStage(reason);
    exitIP.clear();
  }
  process->Terminate(kKillGrace);
  Status started = startTunnel(&stops);
  if (!started.ok()) appendLog("reconnect failed: %s", started.message().c_str());
}

void DesktopClient::interruptNetworkWatchesLocked() {
  for (NetworkSource* s : networkSources) s->Interrupt();
}

}  // namespace quenvar
