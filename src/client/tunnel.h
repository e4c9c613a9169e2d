// The tunnel: the sing-box core's whole life, from the start's checks to the
// reaping of the last process, in one owner with one explicit phase.
//
//                 StartVPN                     exit address asked
//   idle ────────────────────> starting ──────────────────────> connected
//    ^  ^                         │                                 │
//    │  └─── a start fails ───────┤ the core ended,                 │ the core ended, the
//    │       (a try's too)        │ no network                      │ network changed or is gone
//    │                            v                                 v
//    └─── too many ends ───── reconnecting: core ended | network changed | woke | no network
//                                 │
//                                 └─ the new core's exit address asked, or traffic passes
//                                    again ─────────────────────────> connected
//
//   StopVPN, from any phase: stopping while the stopped core is dying, then idle.
//
// Every start, stop, end of a core and replacement of a core begins a new run
// (TunnelRun). The tasks of a run (the process watcher, the exit address probe,
// the core watch, the network watch, a planned reconnect) each hold the run
// they belong to and ask isCurrentLocked(run) before they change anything: a
// task that outlived its run finds it no longer current and ends, so a stopped
// or replaced tunnel's tasks never touch a newer one. At most one core process
// exists at any time: a start spawns only once it holds the one core slot,
// which the watcher of the previous core frees when it has reaped it.
//
// The account, the saves and the connection log belong to the client record,
// which the tunnel reaches through TunnelOwner. Lock order: the tunnel's lock
// mu_ comes before the record's; the owner's methods take the record's lock
// and never call back into the tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client/core_api.h"
#include "client/core_process.h"
#include "client/firewall.h"
#include "client/network_source.h"
#include "json/json.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "policy/network_recovery.h"
#include "policy/reconnect_schedule.h"
#include "util/mutex.h"
#include "util/status.h"
#include "util/task_group.h"

namespace quenvar {

// What the tunnel is doing, as the user can tell it apart.
enum class TunnelPhase {
  kIdle,          // no tunnel
  kStarting,      // a start's checks, document and spawn, then the core up until
                  // its exit address has been asked
  kConnected,     // the core runs and its exit address has been asked
  kReconnecting,  // the tunnel is wanted but carries no traffic; why: TunnelReason
  kStopping,      // stopped; the stopped core is still dying
};

// Why a tunnel is reconnecting.
enum class TunnelReason {
  kNone,
  kCoreEnded,       // the core ended by itself: a new one after a pause
  kNetworkChanged,  // traffic stopped passing after a change of the network
  kWoke,            // ... after the machine woke from sleep
  kNoNetwork,       // no default route: the core runs on, waiting for a network
};

// The stage texts of a reconnecting tunnel: a try after the core ended, a
// replaced core after a change of the network or a wake, no network.
std::string ReconnectStage(int number);
std::string NetworkStage(TunnelReason reason);
inline constexpr char kNoNetworkStage[] = "Нет сети: ожидание...";
// The stage texts of a start, step by step: the account's configuration
// asked for, the core's document written and the core spawned, then the
// core up and traffic through it not yet seen.
inline constexpr char kCheckingStage[] = "Проверка подписки...";
inline constexpr char kLaunchingStage[] = "Запуск туннеля...";
inline constexpr char kVerifyingStage[] = "Проверка связи...";

// The tunnel as the status report shows it, read at one moment.
struct TunnelView {
  TunnelPhase phase = TunnelPhase::kIdle;
  TunnelReason reason = TunnelReason::kNone;
  std::string stage;   // the progress text while connecting (a failed start may leave it)
  std::string exitIP;  // the public exit address; empty until asked or when unknown
  // The block against leaks is in force while the tunnel carries no traffic:
  // nothing reaches the internet until the VPN connects or is switched off.
  bool blocked = false;
  // Traffic has been seen to pass through the current core's tunnel: its
  // exit address answered, or the connectivity check through it passed.
  // Until then (and when neither does) the tunnel is up but unproven.
  bool verified = false;
  bool connected() const { return phase == TunnelPhase::kConnected; }
  bool connecting() const {
    return phase == TunnelPhase::kStarting || phase == TunnelPhase::kReconnecting;
  }
};

// One run of the tunnel: its number, and its core once spawned.
struct TunnelRun {
  uint64_t generation = 0;
  std::shared_ptr<CoreProcess> process;
};

// What the tunnel needs of the client record.
class TunnelOwner {
 public:
  virtual ~TunnelOwner() = default;
  // Refreshes the account's configuration and makes the core's document for
  // the user's modes. An error is the refusal in the user's words (the
  // device limit, an inactive subscription, no mode on): the start ends.
  virtual Result<json::Value> PrepareStartDocument() = 0;
  // Adds a line to the connection log.
  virtual void Log(std::string_view message) = 0;
  // Sets the error the status report shows; empty clears it.
  virtual void ShowError(std::string_view message) = 0;
  // Records in state.json whether the tunnel is up, so that the next start of
  // the program connects again. Called with the tunnel's lock held, so that
  // records keep the order of the phases; returns the write, which the tunnel
  // makes once it has let go of its lock.
  virtual std::function<void()> RecordWasConnected(bool up) = 0;
  // Whether the main VPN's toggle is on: a wanted tunnel blocks traffic
  // outside it only then. Called with the tunnel's lock held.
  virtual bool MainVPNOn() = 0;
};

// Where the tunnel finds the core and the services it asks.
struct TunnelSettings {
  std::string singboxBin;
  // The directory only root can write that holds the record of the running
  // core (and, on macOS, the core's document for a moment).
  std::string runtimeDir;
  // The address-echo service of the exit address probe.
  std::string exitIPServiceURL;
  // The endpoint that answers 204, asked through the tunnel after a change of
  // the network.
  std::string connectivityCheckURL;
  // Where the network watch reads the network from; empty means the host.
  std::function<Result<std::unique_ptr<NetworkSource>>()> networkSource;
  // The first pause before a reconnecting try (tests use short ones).
  std::chrono::milliseconds firstReconnectPause = ReconnectSchedule::kFirstPause;
  // Where the block against leaks goes; empty means no block at all.
  std::function<std::unique_ptr<FirewallBackend>()> firewall;
  // The exit address probe and the network check leave through the tunnel's
  // interface only (tests whose core makes no tunnel turn it off).
  bool probesThroughTunnelOnly = true;
  // The core watch learns of a failed member from the core's log stream, and
  // asks the core's groups this often besides, whatever the stream says.
  std::chrono::milliseconds coreWatchPoll = kCoreWatchPoll;
  static constexpr std::chrono::milliseconds kCoreWatchPoll{30000};
};

class Tunnel {
 public:
  static constexpr std::string_view kCoreConfigFile = "singbox.json";
  static constexpr std::string_view kCoreLogFile = "singbox.log";

  // dataDir (singbox.json, singbox.log) and owner outlive the tunnel.
  Tunnel(TunnelSettings settings, const platform::Directory* dataDir, TunnelOwner* owner);
  // Closes the tunnel and waits for every task it started.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Raises the tunnel: returns once the core has been spawned, at the first
  // failure (recorded for the status report), or at once when a start is
  // under way or the tunnel is up already.
  Status StartVPN() EXCLUDES(mu_);
  // Lowers the tunnel from any phase and records that the user is no longer
  // connected; returns once the core has had its signals.
  void StopVPN() EXCLUDES(mu_);
  // A stop, then a start in the background: what new toggles need. The user
  // still wants the tunnel meanwhile, so the block holds. Only a tunnel that
  // is wanted and up or coming up is restarted: a disconnect that came first
  // stays. The new run is claimed with the stop, so that a disconnect after
  // it ends the start too, and each restart overtakes the one before: the
  // last one reads the newest toggles.
  void RestartTunnel() EXCLUDES(mu_);
  // Whether toggles changed now would need a restart: the user wants the
  // tunnel and it is up or coming up (a start under way included).
  bool NeedsRestart() const EXCLUDES(mu_);
  // As the program ends: the core goes without the stop's record (state.json
  // still tells whether the tunnel was up), and no start from then on starts
  // anything. Tasks are not waited for here.
  void Close() EXCLUDES(mu_);
  // At startup, before anything else: puts the block in force again when the
  // user last wanted the tunnel (connected, and neither disconnected nor
  // signed out since) with the main VPN on, or removes a block that an
  // earlier run left. Logs what it did; the outcome of putting the rules in
  // force.
  Status RestoreBlock(bool tunnelWanted) EXCLUDES(mu_);
  // The main VPN's toggle may have changed: the block follows it.
  void MainVPNChanged() EXCLUDES(mu_);
  // Ends the cores that earlier runs of this program left running when they
  // ended abruptly (see platform/core_record.h), logging each. Fails when the
  // runtime directory cannot be trusted. Called at startup and by every start.
  Status endLeftoverCores() EXCLUDES(mu_);

  TunnelView View() const EXCLUDES(mu_);
  // Whether a core runs (a change of the toggles then needs a restart).
  bool HasCore() const EXCLUDES(mu_);
  // The traffic route's answer: "connected", "connected_since", "main" and "ai"
  // (each "name" and "delay_ms"), the rates and the totals in bytes.
  json::Record TrafficReport() EXCLUDES(mu_, trafficMu_);

  const std::string& singboxBin() const { return settings_.singboxBin; }

  // The seam through which tests drive single steps.
  class TestAccess;

 private:
  friend class TestAccess;

  // ---- Phases and runs (mu_ held). ----
  bool isCurrentLocked(const TunnelRun& run) const REQUIRES(mu_) {
    return run.generation == run_.generation && run.process == run_.process;
  }
  // Ends the current run: its tasks find it no longer current.
  void endRunLocked() REQUIRES(mu_);
  // kStopping while a core is still dying, kIdle otherwise.
  TunnelPhase restingPhaseLocked() const REQUIRES(mu_);
  // Sets the phase with its reason and its stage text.
  void enterLocked(TunnelPhase phase, TunnelReason reason = TunnelReason::kNone,
                   std::string stage = std::string()) REQUIRES(mu_);
  // A core process reaped, or a slot claimed for none: frees the core slot.
  void freeCoreSlotLocked() REQUIRES(mu_);

  // ---- The block (firewall.h). ----
  // What the block must let through now, handed to the firewall; each caller
  // then calls syncBlock once it has let go of mu_.
  void wantBlockLocked() REQUIRES(mu_);
  // Puts the wanted block in force; a failure is logged (once per text).
  Status syncBlock() EXCLUDES(mu_);
  // The interface through which the probe and the check must leave; empty
  // while the tunnel has none.
  std::string probeInterface() const EXCLUDES(mu_);
  // Sleeps until until, or less when run ends meanwhile (a stop, a
  // replacement, the end of its core, the close): true when the whole time
  // passed with run still current.
  bool sleepInRun(const TunnelRun& run, std::chrono::steady_clock::time_point until) EXCLUDES(mu_);
  bool sleepInRun(const TunnelRun& run, std::chrono::milliseconds pause) EXCLUDES(mu_) {
    return sleepInRun(run, std::chrono::steady_clock::now() + pause);
  }
  // A client for the probe or the check, tied to the tunnel's interface.
  std::unique_ptr<HttpClient> tunnelClient(std::chrono::milliseconds timeout, int maxRedirects)
      const EXCLUDES(mu_);
  // The network watch saw the tunnel's interface (macOS names it as the core
  // makes it): the block and the probe use its name.
  void noteTunnelInterface(const TunnelRun& run, const std::string& interface) EXCLUDES(mu_);

  // ---- The start (planned: the run a reconnecting try was planned for). ----
  Status startTunnel(const TunnelRun* planned) EXCLUDES(mu_);
  // Claims a new run for the start; none when a start is under way or the
  // tunnel is up, or a planned try is no longer wanted.
  std::optional<TunnelRun> beginStart(const TunnelRun* planned) EXCLUDES(mu_);
  // Its step under mu_; *save is the record of the user's wish, to be written
  // once mu_ is let go.
  std::optional<TunnelRun> claimStart(const TunnelRun* planned, std::function<void()>* save)
      EXCLUDES(mu_);
  bool overtaken(const TunnelRun& run) const EXCLUDES(mu_);
  // singbox.json for the start, and the nameless copy the core reads (see
  // tunnel.cc); *api is the control API the document opens.
  Result<int> writeRunDocument(json::Value document, CoreAPIEndpoint* api);
  Status validateRunDocument(const TunnelRun& run, int documentFd) EXCLUDES(mu_);
  // Waits until no other core process exists and claims the one slot (false:
  // the start was overtaken meanwhile).
  bool claimCoreSlot(const TunnelRun& run) EXCLUDES(mu_);
  void releaseCoreSlot() EXCLUDES(mu_);
  Status launchCore(const TunnelRun& run, int documentFd, const CoreAPIEndpoint& api) EXCLUDES(mu_);
  // Makes a spawned core the run's and starts its tasks.
  Status adoptCore(TunnelRun run, std::shared_ptr<CoreProcess> process) EXCLUDES(mu_);
  void startRunTasks(const TunnelRun& run);
  // A failed start: the phase rests again, unless a stop or another start
  // overtook it; the stage text stays when keepStage. A start that was
  // refused ends the user's wish (and the block) with it; any other failure
  // keeps both, so that nothing leaves outside the tunnel that is wanted.
  Status failStart(const TunnelRun& run, const Status& error, bool keepStage,
                   bool refused = false) EXCLUDES(mu_);
  Result<int> openCoreLog();

  // ---- The tasks of a run. ----
  void watchProcess(TunnelRun run) EXCLUDES(mu_);
  void reconnectAfter(ReconnectSchedule::Try next, TunnelRun planned) EXCLUDES(mu_);
  void probeExitIP(TunnelRun run) EXCLUDES(mu_);
  // The exit address asked through the tunnel, in up to two attempts; none
  // when the run ended meanwhile. With pauseAfterLast, a failed last attempt
  // is followed by the pause too (the start's probe ends no sooner).
  std::optional<std::string> askExitIP(const TunnelRun& run, bool pauseAfterLast) EXCLUDES(mu_);
  void reaskExitIP(TunnelRun run) EXCLUDES(mu_);
  // While the run's tunnel is unproven, its exit address is asked again now
  // and then; an answer proves it.
  void confirmLater(TunnelRun run) EXCLUDES(mu_);
  // Sets the stage of a start under way, while run is current and starting.
  void showStartStage(const TunnelRun& run, const char* stage) EXCLUDES(mu_);
  // The core watch: moves traffic off a failed member at once.
  void superviseCore(TunnelRun run) EXCLUDES(mu_);
  struct CoreWatch;
  // Asks the core's groups and acts on them: a failed member's group is
  // re-tested, a move of the main traffic is logged and its exit address
  // asked. Returns when the groups should be asked next at the latest; none
  // when the run ended.
  std::optional<std::chrono::steady_clock::time_point> lookAtGroups(const TunnelRun& run,
                                                                    CoreWatch* watch) EXCLUDES(mu_);
  // Opens the core's log stream for the run and lets a stop interrupt it;
  // none when it cannot be opened or the run ended.
  std::shared_ptr<CoreLogStream> openCoreLogStream(const TunnelRun& run, const CoreAPI& api)
      EXCLUDES(mu_);
  void dropCoreLogStream(const std::shared_ptr<CoreLogStream>& stream) EXCLUDES(mu_);
  // The network watch: after a settled change it checks the tunnel and
  // replaces the core when traffic no longer passes it.
  void watchNetwork(TunnelRun run) EXCLUDES(mu_);
  struct NetworkLook;
  // Waits for the network's next settled change; none when the run ended.
  std::optional<NetworkDecision> nextNetworkDecision(const TunnelRun& run, NetworkLook* look)
      EXCLUDES(mu_);
  // Acts on one; false when the watch ends.
  bool actOnNetwork(const TunnelRun& run, const NetworkDecision& decision, NetworkLook* look)
      EXCLUDES(mu_);
  // OK when the connectivity check answers 204, and the route to the address
  // that answered leads into the tunnel's interface: an answer that came
  // past the tunnel (its routes gone, say) proves nothing.
  Status checkThroughTunnel(NetworkSource& source);
  // Replaces the core through a reconnecting start, while run is current.
  void mendTunnel(const TunnelRun& run, TunnelReason reason) EXCLUDES(mu_);

  // ---- Constant after construction. ----
  const TunnelSettings settings_;
  const platform::Directory* const dataDir_;
  TunnelOwner* const owner_;

  // ---- Protected by mu_. ----
  mutable Mutex mu_;
  TunnelPhase phase_ GUARDED_BY(mu_) = TunnelPhase::kIdle;
  TunnelReason reason_ GUARDED_BY(mu_) = TunnelReason::kNone;
  std::string stage_ GUARDED_BY(mu_);
  std::string exitIP_ GUARDED_BY(mu_);
  // See TunnelView::verified; cleared with every new run.
  bool verified_ GUARDED_BY(mu_) = false;
  TunnelRun run_ GUARDED_BY(mu_);
  // A start's steps own the current run, from its claim until its core is
  // adopted or it fails; in kReconnecting, none means the pause before a try.
  bool starting_ GUARDED_BY(mu_) = false;
  // Set by Close: no start from then on starts anything.
  bool closing_ GUARDED_BY(mu_) = false;
  // The user connected and has neither disconnected nor signed out since; with
  // the main VPN on, the block holds (in every phase, and across an end of the
  // program, until the next start restores it).
  bool tunnelWanted_ GUARDED_BY(mu_) = false;
  // The interface holding the tunnel's address, as the network watch last saw
  // it (kept when its core ends, until another core's watch sees another).
  std::string tunnelInterface_ GUARDED_BY(mu_);
  // The last failure to put the block in force, logged once.
  std::string blockFailure_ GUARDED_BY(mu_);
  // Core processes spawned (or about to be) and not yet reaped by their
  // watcher: 0 or 1.
  int coreProcesses_ GUARDED_BY(mu_) = 0;
  // Signalled when coreProcesses_ falls and when a run ends: what a start
  // waiting for the core slot waits for.
  CondVar slotChanged_{&mu_};
  // What the running core last said about the selection groups.
  CoreGroups coreGroups_ GUARDED_BY(mu_);
  // The running core's control API has answered: the core holds its port.
  bool coreAPIAnswered_ GUARDED_BY(mu_) = false;
  ReconnectSchedule reconnects_ GUARDED_BY(mu_);
  // Cores in a row that another process took the control port from (see
  // writeRunDocument); each is started again at once.
  int lostPortTries_ GUARDED_BY(mu_) = 0;
  // The network watches of running cores, woken when their run ends.
  std::set<NetworkSource*> networkSources_ GUARDED_BY(mu_);
  // The core watches' log streams, interrupted when their run ends.
  std::set<std::shared_ptr<CoreLogStream>> coreStreams_ GUARDED_BY(mu_);

  // ---- Protected by a lock of its own, never held together with mu_. ----
  // The traffic report's last reading of the core, from which it tells the
  // rates; held across that reading, so that the core is read once at a time.
  Mutex trafficMu_;
  struct TrafficSample {
    std::weak_ptr<CoreProcess> process;
    std::chrono::steady_clock::time_point at;
    CoreTotals totals;
    int64_t upRate = 0, downRate = 0;
  };
  TrafficSample trafficSample_ GUARDED_BY(trafficMu_);

  // A test's step between the spawn and the adoption (see TestAccess).
  std::function<void()> testBeforeAdopt_;

  // The block against leaks; its own locks come after mu_.
  Firewall firewall_;

  // Every task of the tunnel; last, so that it goes first.
  TaskGroup tasks_;
};

}  // namespace quenvar
