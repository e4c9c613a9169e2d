// The tunnel's start with its checks, validation and spawn, the watcher of each
// core process, the exit address probe, the reconnecting tries, the core watch,
// the network watch, the traffic report and the stop.
//
// Every core is recorded where only root can write, so that a start ends a
// core left running by an earlier run of this program that ended abruptly.
//
// The core reads its document from a nameless copy that it inherits, never from
// singbox.json: that file lies in the user's directory, and the user could
// replace it between our write and the core's read.
#include "client/tunnel.h"

#include <algorithm>
#include <map>
#include <utility>

#include "config/singbox_config.h"
#include "net/http_client.h"
#include "platform/anonymous_file.h"
#include "platform/core_record.h"
#include "platform/crypto.h"
#include "platform/host.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/tunnel_host.h"
#include "settings.h"
#include "util/text.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kNeedAdmin[] = "Нужны права администратора (sudo / admin) для запуска TUN-интерфейса.";
constexpr char kConfigErrorPrefix[] = "Ошибка конфига sing-box: ";
constexpr char kStoppedPrefix[] = "Туннель остановился: ";
constexpr char kNoThread[] =
    "Не удалось запустить туннель: системе не хватает потоков. Закройте лишние программы и "
    "попробуйте снова.";

// A request to end, a grace period, then the kill whether or not the first one
// worked. Neither is sent once the process has been reaped.
constexpr milliseconds kKillGrace(300);
// How long a core left by an earlier run gets to take its routes down.
constexpr milliseconds kLeftoverGrace(1000);

// A core that lost its control port to another process is started again at
// once, with a new port, at most this many times in a row; after that its ends
// count as any others.
constexpr int kLostPortTries = 3;

// singbox.log keeps at most this much of the core's newest output; when it is
// reached, the older half goes.
constexpr int64_t kCoreLogMaxBytes = int64_t{16} << 20;
constexpr int64_t kCoreLogKeepBytes = kCoreLogMaxBytes / 2;

// The exit address: asked after a pause for the tunnel to settle, in up to
// two attempts of a few seconds, the answer short.
constexpr milliseconds kProbeDelay(1500);
constexpr milliseconds kProbeTimeout(5000);
constexpr int kProbeAttempts = 2;
constexpr milliseconds kProbePause(1200);
constexpr size_t kProbeMaxBody = 64;
constexpr size_t kProbeMaxAnswer = 45;
// An unproven tunnel's exit address is asked again this often.
constexpr milliseconds kConfirmEvery(10000);

// The core watch. Until the core's control API has first answered (the core
// opens it only once it has raised the tunnel) it asks this often; from then
// on it asks when the core's log tells of something, and every
// TunnelSettings::coreWatchPoll besides. Entries closer together than
// kEventAskGap share one ask. A log stream that broke is opened again after a
// pause that doubles up to the poll's. A group is re-tested at most every few
// seconds, so members that are all down cost one round per group then.
constexpr milliseconds kFirstAskEvery(1000);
constexpr milliseconds kEventAskGap(200);
constexpr milliseconds kReopenFirst(1000);
constexpr milliseconds kRetestEvery(3000);
constexpr milliseconds kRetestTimeout(5000);
constexpr const char* kWatchedGroups[] = {kProxyGroup, kAIGroup};
constexpr size_t kSecretBytes = 16;

// Where the network source cannot tell of a wake from sleep, the network
// watch looks at the sleep clocks at least this often, whatever the network
// does; where it can, it waits for the source alone (the end of its run
// interrupts that wait). A failed read of the network is retried after a
// pause, and reported once.
constexpr milliseconds kLookEvery(500);
constexpr milliseconds kNoLook(int64_t{1} << 30);
constexpr milliseconds kRetryWatch(1000);
// The connectivity check: a few seconds, and no redirect (the endpoint answers
// 204 itself; a redirect is someone else answering, such as a captive portal).
constexpr milliseconds kCheckTimeout(3000);
constexpr int kCheckAnswer = 204;
constexpr size_t kCheckMaxBody = 256;
constexpr char kChecked[] = "сеть: связь через туннель есть, перезапуск не нужен";
constexpr char kWaiting[] = "сеть: нет сети: ожидание";

// Traffic reports closer together than this reuse the last reading (a short
// interval would make the rates jump); older samples say nothing of the rate.
constexpr milliseconds kShortestRateInterval(500);
constexpr milliseconds kLongestRateInterval(10000);

// The tunnel's IPv4 address without its prefix, by which the network watch
// knows the tunnel's interface whatever the core named it.
std::string TunnelAddress() {
  std::string_view a = kTunAddress4;
  return std::string(a.substr(0, a.find('/')));
}

// The interface that holds the tunnel's address; empty when none does.
std::string TunnelInterface(const std::vector<platform::InterfaceFacts>& interfaces) {
  const std::string address = TunnelAddress();
  for (const platform::InterfaceFacts& f : interfaces) {
    for (const std::string& a : f.addresses) {
      if (a == address || a.starts_with(address + "/")) return f.name;
    }
  }
  return "";
}

json::Record GroupRecord(const CoreGroups& groups, const char* name) {
  json::Record g = json::Record::object();
  auto it = groups.find(name);
  g["name"] = it == groups.end() ? std::string() : it->second.now;
  g["delay_ms"] = it == groups.end() ? 0 : it->second.delayMs;
  return g;
}

}  // namespace

std::string ReconnectStage(int number) {
  return "Переподключение... (попытка " + std::to_string(number) + ")";
}

std::string NetworkStage(TunnelReason reason) {
  return reason == TunnelReason::kWoke ? "Переподключение... (после сна)"
                                       : "Переподключение... (сеть изменилась)";
}

Tunnel::Tunnel(TunnelSettings settings, const platform::Directory* dataDir, TunnelOwner* owner)
    : settings_(std::move(settings)),
      dataDir_(dataDir),
      owner_(owner),
      reconnects_(settings_.firstReconnectPause),
      firewall_(settings_.firewall ? settings_.firewall() : nullptr,
                [owner](std::string_view line) { owner->Log(line); }) {
  // The guard restores the block after a foreign change of the rules, for as
  // long as the tunnel lives (without a thread, a foreign change stays).
  if (firewall_.guarded() && platform::EffectiveUid() == 0) {
    (void)tasks_.Start(
        [this] { firewall_.Guard([this](milliseconds pause) { return tasks_.Sleep(pause); }); });
  }
}

Tunnel::~Tunnel() {
  Close();
  // The watchers reap what they watch; nothing of theirs outlives the tunnel.
  tasks_.Wait();
}

// ---- Phases and runs ----

void Tunnel::endRunLocked() {
  ++run_.generation;
  run_.process.reset();
  starting_ = false;
  exitIP_.clear();
  verified_ = false;
  slotChanged_.SignalAll();
  for (NetworkSource* s : networkSources_) s->Interrupt();
  for (const std::shared_ptr<CoreLogStream>& s : coreStreams_) s->Interrupt();
}

bool Tunnel::sleepInRun(const TunnelRun& run, Clock::time_point until) {
  // Every end of a run signals slotChanged_ (endRunLocked), Close's included.
  MutexLock lock(&mu_);
  while (isCurrentLocked(run)) {
    if (!slotChanged_.WaitUntil(until)) return isCurrentLocked(run);
  }
  return false;
}

TunnelPhase Tunnel::restingPhaseLocked() const {
  return coreProcesses_ > 0 ? TunnelPhase::kStopping : TunnelPhase::kIdle;
}

void Tunnel::enterLocked(TunnelPhase phase, TunnelReason reason, std::string stage) {
  phase_ = phase;
  reason_ = reason;
  stage_ = std::move(stage);
}

void Tunnel::freeCoreSlotLocked() {
  --coreProcesses_;
  slotChanged_.SignalAll();
  // A stopped core has been reaped (or never spawned): the tunnel rests.
  if (phase_ == TunnelPhase::kStopping && coreProcesses_ == 0) phase_ = TunnelPhase::kIdle;
  // Its sockets no longer pass the block.
  wantBlockLocked();
}

// ---- The block ----

void Tunnel::wantBlockLocked() {
  firewall_.Want({.blocking = tunnelWanted_ && owner_->MainVPNOn(),
                  .corePasses = coreProcesses_ > 0,
                  .tunnelInterface = tunnelInterface_});
}

Status Tunnel::syncBlock() {
  Status s = firewall_.Sync();
  MutexLock lock(&mu_);
  if (s.ok()) {
    blockFailure_.clear();
  } else if (std::exchange(blockFailure_, s.message()) != s.message()) {
    owner_->Log(StringPrintf("блокировка: не применить правила: %s", s.message().c_str()));
  }
  return s;
}

Status Tunnel::RestoreBlock(bool tunnelWanted) {
  bool blocking;
  {
    MutexLock lock(&mu_);
    tunnelWanted_ = tunnelWanted;
    wantBlockLocked();
    blocking = tunnelWanted_ && owner_->MainVPNOn();
  }
  // Without administrator rights no rule can be touched (nor a tunnel started).
  if (!firewall_.enabled() || platform::EffectiveUid() != 0) return Status::OK();
  Status s = syncBlock();
  if (s.ok()) {
    owner_->Log(blocking ? "блокировка: интернет только через VPN до его подключения"
                                        : "блокировка: снята");
  }
  return s;
}

void Tunnel::MainVPNChanged() {
  {
    MutexLock lock(&mu_);
    wantBlockLocked();
  }
  (void)syncBlock();
}

std::string Tunnel::probeInterface() const {
  MutexLock lock(&mu_);
  return tunnelInterface_;
}

std::unique_ptr<HttpClient> Tunnel::tunnelClient(milliseconds timeout, int maxRedirects) const {
  if (!settings_.probesThroughTunnelOnly) return std::make_unique<HttpClient>(timeout, maxRedirects);
  // Tied to the interface when the connection is made: one that has none yet
  // (or lost it) fails instead of leaving another way.
  return std::make_unique<HttpClient>(timeout, maxRedirects, std::string(),
                                      std::function<bool(int)>([this](int fd) {
                                        const std::string interface = probeInterface();
                                        return !interface.empty() &&
                                               platform::BindSocketToInterface(fd, interface).ok();
                                      }));
}

void Tunnel::noteTunnelInterface(const TunnelRun& run, const std::string& interface) {
  {
    MutexLock lock(&mu_);
    // The name outlives its core: the next core makes the same one as a
    // rule (Linux), so traffic passes into it the moment it is up, and a
    // restart changes no rule. A pass into an interface that is gone lets
    // nothing through.
    if (interface.empty() || !isCurrentLocked(run) || tunnelInterface_ == interface) return;
    tunnelInterface_ = interface;
    wantBlockLocked();
  }
  (void)syncBlock();
}

TunnelView Tunnel::View() const {
  // What is in force, not what is wanted: a block that could not be put in
  // force blocks nothing.
  const bool inForce = firewall_.BlockInForce();
  MutexLock lock(&mu_);
  return {phase_, reason_, stage_, exitIP_, inForce && phase_ != TunnelPhase::kConnected,
          verified_};
}

bool Tunnel::HasCore() const {
  MutexLock lock(&mu_);
  return run_.process != nullptr;
}

// ---- The start ----

Status Tunnel::StartVPN() { return startTunnel(nullptr); }

// The start, step by step. Each step that fails has recorded why (unless the
// start was overtaken, which then ends quietly).
Status Tunnel::startTunnel(const TunnelRun* planned) {
  if (platform::EffectiveUid() != 0) {
    owner_->ShowError(kNeedAdmin);
    return Status::Error(kNeedAdmin);
  }
  std::optional<TunnelRun> run = beginStart(planned);
  if (!run) return Status::OK();
  // The block goes in before anything of the start leaves the machine; a
  // block that cannot be put in force does not hold the tunnel back (the
  // tunnel protects more than no tunnel), and the log says why.
  (void)syncBlock();
  Result<json::Value> document = owner_->PrepareStartDocument();
  // A refusal (the device limit, an inactive subscription, no mode on) ends
  // the wish with the start: no tunnel can come of it until the user acts,
  // and the block would cut them off from the site where they would.
  if (!document.ok()) return failStart(*run, document.status(), /*keepStage=*/false, /*refused=*/true);

  // From here on every step touches the data directory or the core; a start
  // that has been overtaken goes no further (the stop has said all there is).
  if (overtaken(*run)) return Status::OK();
  showStartStage(*run, kLaunchingStage);
  CoreAPIEndpoint api;
  Result<int> documentFd = writeRunDocument(std::move(document).value(), &api);
  if (!documentFd.ok()) return failStart(*run, documentFd.status(), /*keepStage=*/true);
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { platform::CloseFd(fd); }
  } closeDocument{*documentFd};
  if (Status valid = validateRunDocument(*run, *documentFd); !valid.ok()) return valid;
  if (!claimCoreSlot(*run)) return Status::OK();
  return launchCore(*run, *documentFd, api);
}

std::optional<TunnelRun> Tunnel::beginStart(const TunnelRun* planned) {
  std::function<void()> save;
  std::optional<TunnelRun> run = claimStart(planned, &save);
  // The wish for the tunnel is on disk before the block goes in: a program
  // that ends abruptly from here on finds it at its next start and puts the
  // block back, or removes it when the user has disconnected meanwhile.
  if (save) save();
  return run;
}

std::optional<TunnelRun> Tunnel::claimStart(const TunnelRun* planned, std::function<void()>* save) {
  MutexLock lock(&mu_);
  if (closing_) return std::nullopt;
  // The pause before a reconnecting try counts as no start under way: a
  // connect then starts at once. A try itself goes on only while its run is
  // still current, which no stop and no other start has ended.
  const bool pausing =
      phase_ == TunnelPhase::kReconnecting && !starting_ && run_.process == nullptr;
  // A toggles restart's stop claimed its run and left its start to come.
  const bool restarting =
      phase_ == TunnelPhase::kStarting && !starting_ && run_.process == nullptr;
  if (planned != nullptr) {
    if (!(pausing || restarting) || !isCurrentLocked(*planned)) return std::nullopt;
  } else if (phase_ != TunnelPhase::kIdle && phase_ != TunnelPhase::kStopping && !pausing) {
    return std::nullopt;
  }
  endRunLocked();
  starting_ = true;
  // A reconnecting try keeps the phase and stage that tell why the tunnel is
  // coming back.
  if (planned == nullptr) {
    enterLocked(TunnelPhase::kStarting, TunnelReason::kNone, kCheckingStage);
    tunnelWanted_ = true;
    *save = owner_->RecordWasConnected(true);
  }
  wantBlockLocked();
  owner_->ShowError("");
  return run_;
}

void Tunnel::showStartStage(const TunnelRun& run, const char* stage) {
  MutexLock lock(&mu_);
  // A reconnecting try keeps the stage that tells why.
  if (isCurrentLocked(run) && phase_ == TunnelPhase::kStarting) stage_ = stage;
}

bool Tunnel::overtaken(const TunnelRun& run) const {
  MutexLock lock(&mu_);
  return !isCurrentLocked(run);
}

Status Tunnel::failStart(const TunnelRun& run, const Status& error, bool keepStage, bool refused) {
  std::function<void()> save;
  {
    MutexLock lock(&mu_);
    // A start that was overtaken no longer owns the tunnel: a stop has ended
    // its run, and a newer start may be under way. It then only reports why
    // it failed, and only while the tunnel rests (as when a sign-out during
    // the refresh leaves no configuration).
    if (isCurrentLocked(run)) {
      starting_ = false;
      enterLocked(restingPhaseLocked(), TunnelReason::kNone, keepStage ? stage_ : std::string());
      owner_->ShowError(error.message());
      if (refused && tunnelWanted_) {
        tunnelWanted_ = false;
        wantBlockLocked();
        save = owner_->RecordWasConnected(false);
      }
    } else if (phase_ == TunnelPhase::kIdle || phase_ == TunnelPhase::kStopping) {
      owner_->ShowError(error.message());
    }
  }
  if (save) {
    save();
    (void)syncBlock();
  }
  return error;
}

Result<int> Tunnel::writeRunDocument(json::Value document, CoreAPIEndpoint* api) {
  if (!platform::HostHasIPv6()) DropTunIPv6(&document);
  if (platform::kSocketMarks) MarkCoreSockets(platform::kCoreMark, &document);
  // A new port and secret for every run: a secret is never reused, and a dying
  // core cannot hold the port of the next one. Without them the core runs
  // without its control API.
  //
  // The port is free when it is chosen, but the core binds it only once it
  // has raised the tunnel, a second or more later; any local process may take
  // it meanwhile (even by chance, as the source of a connection), and the
  // core then ends at once ("address already in use"). Nothing can hold the
  // port for the core across that gap: sing-box takes no listening socket
  // from its parent, and a port we kept bound would refuse the core itself. So
  // the loss is made good instead: the watcher of a core that ended while
  // something else holds its port starts the tunnel again at once with a new
  // port (a few times in a row, outside the reconnecting pauses; see
  // watchProcess). A loss is told by the port as the system sees it, not by
  // the core's words in singbox.log, which the log's relay may not have
  // written yet and which the data directory's owner could write.
  Result<int> port = platform::FreeLoopbackPort();
  Result<std::string> secret = platform::RandomBytes(kSecretBytes);
  if (port.ok() && secret.ok()) {
    *api = {*port, Hex(*secret)};
    AddCoreAPI(*api, &document);
  }
  const std::string text = json::WriteIndented(document);
  Status written = dataDir_->WriteAtomic(kCoreConfigFile, text, 0600);
  if (!written.ok()) return written;
  return platform::CreateAnonymousFile(text, settings_.runtimeDir);
}

Status Tunnel::validateRunDocument(const TunnelRun& run, int documentFd) {
  // The check runs the core too: it gets the core's environment.
  Result<platform::CommandOutput> check = platform::RunCapture(
      {settings_.singboxBin, "check", "-c", platform::kInheritedPath},
      /*merge_stderr=*/true, documentFd, platform::ChildEnvironment::kSystemPath);
  if (check.ok() && check->success()) return Status::OK();
  // The core colours its messages even into a pipe; the user gets the words.
  std::string output =
      check.ok() ? std::string(TrimSpace(StripTerminalEscapes(check->output))) : std::string();
  const Status failed = Status::Error(kConfigErrorPrefix + output);
  (void)failStart(run, failed, /*keepStage=*/true);
  owner_->Log(failed.message());
  return failed;
}

bool Tunnel::claimCoreSlot(const TunnelRun& run) {
  // A stopped core is usually reaped long before this; if it is still dying,
  // wait for its watcher rather than run beside it (nor write into a log file
  // that the dying one still writes to).
  MutexLock lock(&mu_);
  while (isCurrentLocked(run) && coreProcesses_ != 0) slotChanged_.Wait();
  if (!isCurrentLocked(run)) return false;
  coreProcesses_ = 1;
  // The core's sockets pass the block from before its spawn.
  wantBlockLocked();
  return true;
}

void Tunnel::releaseCoreSlot() {
  {
    MutexLock lock(&mu_);
    freeCoreSlotLocked();
  }
  (void)syncBlock();
}

Status Tunnel::launchCore(const TunnelRun& run, int documentFd, const CoreAPIEndpoint& api) {
  Result<std::shared_ptr<CoreProcess>> spawned = Status::OK();
  (void)syncBlock();
  Status leftovers = endLeftoverCores();
  Result<int> logFd = leftovers.ok() ? openCoreLog() : Result<int>(leftovers);
  if (logFd.ok()) {
    spawned = CoreProcess::Start({settings_.singboxBin, "run", "-c", platform::kInheritedPath},
                                 *logFd, documentFd, api);
  }
  if (!logFd.ok() || !spawned.ok()) {
    releaseCoreSlot();
    return failStart(run, logFd.ok() ? spawned.status() : logFd.status(), /*keepStage=*/true);
  }
  return adoptCore(run, *spawned);
}

Result<int> Tunnel::openCoreLog() {
  // The core writes into a pipe, never into the file itself: however much it
  // writes, the relay behind the pipe keeps the file within its bound.
  Result<int> file = dataDir_->OpenLogForWrite(kCoreLogFile, 0644);
  if (!file.ok()) return file.status();
  return platform::StartBoundedLog(*file, kCoreLogMaxBytes, kCoreLogKeepBytes);
}

Status Tunnel::adoptCore(TunnelRun run, std::shared_ptr<CoreProcess> process) {
  // Without its record a core could outlive an abrupt end of this program
  // unseen: such a core is not kept.
  const Status recorded = platform::RecordCore(settings_.runtimeDir, process->pid());
  if (testBeforeAdopt_) testBeforeAdopt_();
  bool adopted = false;
  if (recorded.ok()) {
    MutexLock lock(&mu_);
    if (isCurrentLocked(run)) {
      run_.process = process;
      starting_ = false;
      coreGroups_.clear();
      coreAPIAnswered_ = false;
      adopted = true;
      if (phase_ == TunnelPhase::kStarting) stage_ = kVerifyingStage;
    }
  }
  if (!adopted) {
    // The start was overtaken during the spawn, or the record failed. The
    // process was never the tunnel: end it the way a stop would have, and let
    // its watcher reap it and free the slot (it finds the run not current, so
    // it changes and logs nothing).
    TunnelRun orphan{run.generation, process};
    const bool watched = tasks_.Start([this, orphan] { watchProcess(orphan); });
    process->Terminate(kKillGrace);
    if (!watched) watchProcess(orphan);  // no thread: reaped here, once it has ended
    return recorded.ok() ? Status::OK() : failStart(run, recorded, /*keepStage=*/true);
  }

  owner_->Log(StringPrintf("sing-box started pid=%d", static_cast<int>(process->pid())));
  run.process = process;
  if (!tasks_.Start([this, run] { watchProcess(run); })) {
    // Without its watcher nothing would reap the core or notice its end: the
    // tunnel is not kept, and the user hears why.
    StopVPN();
    watchProcess(run);
    owner_->ShowError(kNoThread);
    return Status::Error(kNoThread);
  }
  startRunTasks(run);
  return Status::OK();
}

void Tunnel::startRunTasks(const TunnelRun& run) {
  // Without a probe the start stays "connecting" until the watch or a stop;
  // without the core watch the groups are left to the core's own tests;
  // without the network watch a change of the network is left to the core.
  (void)tasks_.Start([this, run] { probeExitIP(run); });
  if (run.process->api().port != 0) (void)tasks_.Start([this, run] { superviseCore(run); });
  (void)tasks_.Start([this, run] { watchNetwork(run); });
}

Status Tunnel::endLeftoverCores() {
  Result<std::vector<pid_t>> ended =
      platform::EndLeftoverCores(settings_.runtimeDir, kLeftoverGrace);
  if (!ended.ok()) return ended.status();
  for (pid_t pid : *ended)
    owner_->Log(StringPrintf("sing-box left by an earlier run ended pid=%d", pid));
  return Status::OK();
}

// ---- The watcher and the reconnecting tries ----

void Tunnel::watchProcess(TunnelRun run) {
  const std::string ended = run.process->Wait();
  // Before the slot is freed, so that it never removes the record of a newer core.
  platform::ForgetCore(settings_.runtimeDir);
  // The core is gone, and with it every socket of its own: a core whose
  // control API never answered, and whose port something else holds now, lost
  // the port to it (see writeRunDocument).
  const int apiPort = run.process->api().port;
  const bool portTaken = apiPort != 0 && platform::LoopbackPortTaken(apiPort);
  bool wasCurrent = false;
  bool lostPort = false;
  std::optional<ReconnectSchedule::Try> retry;
  TunnelRun planned;
  {
    MutexLock lock(&mu_);
    freeCoreSlotLocked();
    if (isCurrentLocked(run)) {
      wasCurrent = true;
      endRunLocked();
      const bool lossSeen = portTaken && !coreAPIAnswered_;
      lostPort = lossSeen && lostPortTries_ < kLostPortTries;
      if (!lossSeen) lostPortTries_ = 0;
      if (lostPort) {
        // Nothing is wrong with the core or the network: a new port, now,
        // without a pause and without counting against the tries.
        ++lostPortTries_;
        retry = ReconnectSchedule::Try{milliseconds(0), lostPortTries_};
      } else {
        if (!ended.empty()) owner_->ShowError(kStoppedPrefix + ended);
        // It ended on its own: bring the tunnel back, unless it keeps ending.
        retry = reconnects_.Next(Clock::now());
      }
      if (retry) {
        enterLocked(TunnelPhase::kReconnecting, TunnelReason::kCoreEnded,
                    ReconnectStage(retry->number));
        planned = run_;
      } else {
        enterLocked(restingPhaseLocked());
      }
    }
  }
  // The ended core's sockets no longer pass.
  (void)syncBlock();
  if (!wasCurrent) return;
  owner_->Log(StringPrintf("sing-box exited: %s", ended.empty() ? "<nil>" : ended.c_str()));
  if (lostPort) {
    owner_->Log(StringPrintf(
        "sing-box: another program took its control port 127.0.0.1:%d; starting again with "
        "another port",
        apiPort));
  }
  if (!retry) {
    owner_->Log("not reconnecting: the core ended too often");
    return;
  }
  owner_->Log(
      StringPrintf("reconnecting in %lld ms", static_cast<long long>(retry->pause.count())));
  (void)tasks_.Start([this, next = *retry, planned] { reconnectAfter(next, planned); });
}

// Runs as a task of its own, planned by the watcher of a core that ended on its
// own. A stop during the pause (a disconnect, a sign-out, a toggles restart)
// ends the retrying; so does a start that someone else made meanwhile: either
// ends the planned run, and the try then does nothing.
void Tunnel::reconnectAfter(ReconnectSchedule::Try next, TunnelRun planned) {
  // A stop, a sign-out or another start ends the planned run: the pause ends
  // with it.
  if (!sleepInRun(planned, next.pause)) return;
  owner_->Log(StringPrintf("reconnecting: try %d", next.number));
  Status started = startTunnel(&planned);
  if (!started.ok()) owner_->Log(StringPrintf("reconnect failed: %s", started.message().c_str()));
}

// ---- The exit address ----

std::optional<std::string> Tunnel::askExitIP(const TunnelRun& run, bool pauseAfterLast) {
  std::unique_ptr<HttpClient> tunnelled = tunnelClient(kProbeTimeout, /*maxRedirects=*/10);
  const HttpClient& client = *tunnelled;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    if (attempt > 0 && !pauseAfterLast && !sleepInRun(run, kProbePause)) return std::nullopt;
    // A run that ended gets nothing from asking on; it would only keep the
    // task alive.
    if (overtaken(run)) return std::nullopt;
    HttpRequest request;
    request.url = settings_.exitIPServiceURL;
    request.max_body = kProbeMaxBody;
    Result<HttpResponse> response = client.Do(request);
    if (response.ok()) {
      // Whatever the status: the body is the answer.
      std::string_view answer = TrimSpace(response->body);
      if (!answer.empty() && answer.size() <= kProbeMaxAnswer) return std::string(answer);
    }
    if (pauseAfterLast && !sleepInRun(run, kProbePause)) return std::nullopt;
  }
  return std::string();
}

void Tunnel::probeExitIP(TunnelRun run) {
  if (!sleepInRun(run, kProbeDelay)) return;
  std::optional<std::string> address = askExitIP(run, /*pauseAfterLast=*/true);
  if (!address) return;
  {
    MutexLock lock(&mu_);
    if (!isCurrentLocked(run)) return;
    exitIP_ = *address;
    // An answer came through the tunnel: traffic passes it.
    if (!address->empty()) verified_ = true;
    // Waiting for a network, the tunnel stays so until the network watch has
    // seen traffic pass again.
    if (!(phase_ == TunnelPhase::kReconnecting && reason_ == TunnelReason::kNoNetwork)) {
      enterLocked(TunnelPhase::kConnected);
    }
  }
  (void)tasks_.Start([this, run] { confirmLater(run); });
}

void Tunnel::reaskExitIP(TunnelRun run) {
  std::optional<std::string> address = askExitIP(run, /*pauseAfterLast=*/false);
  if (!address) return;
  MutexLock lock(&mu_);
  // The old address is no longer the exit: without an answer none is shown,
  // and the new exit is unproven until one comes.
  if (isCurrentLocked(run) && phase_ == TunnelPhase::kConnected) {
    exitIP_ = *address;
    verified_ = !address->empty();
  }
}

void Tunnel::confirmLater(TunnelRun run) {
  for (;;) {
    if (!tasks_.Sleep(kConfirmEvery)) return;
    {
      MutexLock lock(&mu_);
      if (!isCurrentLocked(run)) return;
      if (verified_ || phase_ != TunnelPhase::kConnected) continue;
    }
    std::optional<std::string> address = askExitIP(run, /*pauseAfterLast=*/false);
    if (!address) return;
    if (address->empty()) continue;
    MutexLock lock(&mu_);
    if (!isCurrentLocked(run)) return;
    if (phase_ != TunnelPhase::kConnected) continue;
    exitIP_ = *address;
    verified_ = true;
  }
}

// ---- The core watch ----
//
// A selection group whose member fails is made to test its members at once
// (instead of at its next round, up to a minute later), so traffic leaves the
// failed node within seconds; and when the member carrying the main traffic
// changes, the exit address is asked again. The core forgets a member's last
// test result when a connection through it fails; a group whose current member
// has no result while another member has one is therefore one whose member has
// just failed.
//
// The watch learns of such a failure from the core itself: the core logs the
// failed connection (at error level) as it happens, and its control API
// streams what it logs (GET /logs). Between entries the watch waits on that
// stream and costs the core and this program nothing; it asks the groups when
// an entry came, and every coreWatchPoll besides, for what the log does not
// tell (a group's own round that moved the traffic, a stream that went quiet
// without closing). Nothing reaches the core's port once its run has ended,
// and every request asks first, on the connection made, whether the core
// still runs: a port of an ended core may be any other program's.

struct Tunnel::CoreWatch {
  CoreWatch(CoreAPIEndpoint endpoint, std::function<bool()> alive)
      : api(std::move(endpoint), std::move(alive)) {}
  CoreAPI api;
  std::map<std::string, Clock::time_point> lastRetest;
  // The failed member each group last reported.
  std::map<std::string, std::string> reported;
  std::string mainNow;
  bool answered = false;  // the groups have been read once
};

void Tunnel::superviseCore(TunnelRun run) {
  const std::shared_ptr<CoreProcess> core = run.process;
  CoreWatch watch(core->api(), [core] { return core->Running(); });
  std::shared_ptr<CoreLogStream> stream;
  struct DropAtEnd {
    Tunnel* t;
    std::shared_ptr<CoreLogStream>* s;
    ~DropAtEnd() { t->dropCoreLogStream(*s); }
  } dropAtEnd{this, &stream};
  milliseconds reopenPause = kReopenFirst;
  Clock::time_point reopenAt = Clock::now();
  Clock::time_point askAt = Clock::now() + kFirstAskEvery;
  Clock::time_point lastAsk = Clock::now() - kEventAskGap;
  for (;;) {
    const bool wantsStream = stream == nullptr && watch.answered;
    const Clock::time_point until = wantsStream ? std::min(askAt, reopenAt) : askAt;
    if (stream != nullptr) {
      Result<CoreLogStream::Batch> batch = stream->Next(until);
      if (overtaken(run)) return;
      if (!batch.ok()) {
        // The core closed it or it broke: what happened meanwhile is asked
        // now, and the stream is opened again after a pause.
        dropCoreLogStream(stream);
        stream.reset();
        reopenAt = Clock::now() + reopenPause;
        reopenPause = std::min(reopenPause * 2, settings_.coreWatchPoll);
        askAt = std::max(Clock::now(), lastAsk + kEventAskGap);
      } else if (!batch->entries.empty()) {
        reopenPause = kReopenFirst;
        askAt = std::min(askAt, std::max(Clock::now(), lastAsk + kEventAskGap));
      }
    } else if (!sleepInRun(run, until)) {
      return;
    }
    Clock::time_point now = Clock::now();
    if (stream == nullptr && watch.answered && now >= reopenAt) {
      stream = openCoreLogStream(run, watch.api);
      if (overtaken(run)) return;
      if (stream == nullptr) {
        reopenAt = now + reopenPause;
        reopenPause = std::min(reopenPause * 2, settings_.coreWatchPoll);
      } else {
        // What happened between the last ask and the opening came unheard.
        askAt = now;
      }
    }
    if (now < askAt) continue;
    lastAsk = now;
    std::optional<Clock::time_point> next = lookAtGroups(run, &watch);
    if (!next) return;
    askAt = *next;
  }
}

std::shared_ptr<CoreLogStream> Tunnel::openCoreLogStream(const TunnelRun& run, const CoreAPI& api) {
  if (overtaken(run)) return nullptr;
  Result<std::unique_ptr<CoreLogStream>> opened = api.OpenLog();
  if (!opened.ok()) return nullptr;
  std::shared_ptr<CoreLogStream> stream = std::move(opened).value();
  MutexLock lock(&mu_);
  // A run that ended while it opened is not waited on: its end has
  // interrupted the streams it knew of, and this one it did not.
  if (!isCurrentLocked(run)) return nullptr;
  coreStreams_.insert(stream);
  return stream;
}

void Tunnel::dropCoreLogStream(const std::shared_ptr<CoreLogStream>& stream) {
  if (stream == nullptr) return;
  MutexLock lock(&mu_);
  coreStreams_.erase(stream);
}

std::optional<Clock::time_point> Tunnel::lookAtGroups(const TunnelRun& run, CoreWatch* watch) {
  if (overtaken(run)) return std::nullopt;
  Result<CoreGroups> groups = watch->api.Groups();
  bool probePending;
  {
    MutexLock lock(&mu_);
    if (!isCurrentLocked(run)) return std::nullopt;
    probePending = phase_ != TunnelPhase::kConnected;
    if (groups.ok()) {
      coreGroups_ = *groups;
      coreAPIAnswered_ = true;
    }
  }
  Clock::time_point now = Clock::now();
  if (!groups.ok()) return now + (watch->answered ? settings_.coreWatchPoll : kFirstAskEvery);
  watch->answered = true;
  Clock::time_point next = now + settings_.coreWatchPoll;

  for (const char* name : kWatchedGroups) {
    auto g = groups->find(name);
    if (g == groups->end() || g->second.now.empty()) continue;
    if (g->second.nowTested) {
      watch->reported.erase(name);
      continue;
    }
    // Before the group's first round ends no member has a result, which is
    // no failure; with no member answering there is nowhere to move to, and
    // the group's own rounds go on.
    if (!g->second.anyTested) continue;
    auto last = watch->lastRetest.find(name);
    if (last != watch->lastRetest.end() && now - last->second < kRetestEvery) {
      // Still failed: asked again once the group may be re-tested.
      next = std::min(next, last->second + kRetestEvery);
      continue;
    }
    watch->lastRetest[name] = now;
    if (overtaken(run)) return std::nullopt;
    Status retested = watch->api.Retest(name, kRetestTimeout);
    // Once per failed member: with every member down the re-tests go on.
    if (std::exchange(watch->reported[name], g->second.now) != g->second.now) {
      owner_->Log(StringPrintf("%s: %s failed, members re-tested%s%s", name, g->second.now.c_str(),
                               retested.ok() ? "" : ": ",
                               retested.ok() ? "" : retested.message().c_str()));
    }
    // The group has moved to the fastest member that answered: seen at once.
    next = Clock::now();
  }

  auto main = groups->find(kProxyGroup);
  if (main == groups->end() || main->second.now.empty()) return next;
  const std::string previous = std::exchange(watch->mainNow, main->second.now);
  // The probe of the start asks for the first address itself.
  if (previous.empty() || previous == watch->mainNow || probePending) return next;
  owner_->Log(StringPrintf("%s: traffic moved from %s to %s", kProxyGroup, previous.c_str(),
                           watch->mainNow.c_str()));
  (void)tasks_.Start([this, run] { reaskExitIP(run); });
  return next;
}

// ---- The network watch ----
//
// After the host's network changes or the machine wakes from sleep, a running
// core may keep its tunnel up while traffic no longer flows (its connections
// and routes belong to the old network). The watch lets a burst of changes
// settle (NetworkRecovery decides), then asks whether traffic still passes the
// tunnel: only when it does not is the core replaced, once a network with a
// default route is there.

struct Tunnel::NetworkLook {
  NetworkSource* source;
  NetworkRecovery recovery;
  bool waitingForNetwork = false;
  // The interface holding the tunnel's address, as last seen.
  std::string tunnelInterface = std::string();
  // A failed wait or read of the network is reported once, until one works.
  bool waitFailing = false, readFailing = false;
};

void Tunnel::watchNetwork(TunnelRun run) {
  Result<std::unique_ptr<NetworkSource>> opened =
      settings_.networkSource ? settings_.networkSource() : HostNetworkSource();
  if (!opened.ok()) {
    owner_->Log(StringPrintf("сеть: наблюдение недоступно: %s", opened.status().message().c_str()));
    return;
  }
  std::unique_ptr<NetworkSource> source = std::move(opened).value();
  {
    MutexLock lock(&mu_);
    if (!isCurrentLocked(run)) return;
    networkSources_.insert(source.get());
  }
  struct Unregister {
    Tunnel* t;
    NetworkSource* s;
    ~Unregister() {
      MutexLock lock(&t->mu_);
      t->networkSources_.erase(s);
    }
  } unregister{this, source.get()};

  Result<platform::PrimaryNetwork> first = source->Primary();
  NetworkLook look{source.get(), NetworkRecovery(TunnelAddress(),
                                                 first.ok() ? *first : platform::PrimaryNetwork(),
                                                 source->Asleep())};
  for (;;) {
    std::optional<NetworkDecision> decision = nextNetworkDecision(run, &look);
    if (!decision || !actOnNetwork(run, *decision, &look)) return;
  }
}

std::optional<NetworkDecision> Tunnel::nextNetworkDecision(const TunnelRun& run,
                                                           NetworkLook* look) {
  NetworkSource& source = *look->source;
  NetworkRecovery& recovery = look->recovery;
  for (;;) {
    const milliseconds longest = source.TellsOfWake() ? kNoLook : kLookEvery;
    milliseconds wait = longest;
    if (recovery.Pending()) {
      wait = std::clamp(std::chrono::ceil<milliseconds>(recovery.Due() - Clock::now()),
                        milliseconds(0), longest);
    }
    Result<std::vector<platform::NetworkEvent>> events = source.Wait(wait);
    // Close ends the run too (endRunLocked), which interrupts the wait.
    if (overtaken(run)) return std::nullopt;
    if (!events.ok()) {
      if (!std::exchange(look->waitFailing, true)) {
        owner_->Log(
            StringPrintf("сеть: наблюдение прервано: %s", events.status().message().c_str()));
      }
      if (!sleepInRun(run, kRetryWatch)) return std::nullopt;
      continue;
    }
    look->waitFailing = false;
    const auto now = Clock::now();
    if (!events->empty() || look->tunnelInterface.empty()) {
      const std::vector<platform::InterfaceFacts> interfaces = source.Interfaces();
      if (!events->empty()) recovery.Saw(*events, interfaces, now);
      std::string seen = TunnelInterface(interfaces);
      if (seen != look->tunnelInterface) {
        look->tunnelInterface = seen;
        noteTunnelInterface(run, seen);
      }
    }
    recovery.Looked(source.Asleep(), now);
    if (!recovery.Pending() || now < recovery.Due()) continue;

    Result<platform::PrimaryNetwork> primary = source.Primary();
    if (!primary.ok()) {
      // The change stays held and is judged once the network can be read.
      if (!std::exchange(look->readFailing, true)) {
        owner_->Log(StringPrintf("сеть: не прочитать маршрут по умолчанию: %s",
                                 primary.status().message().c_str()));
      }
      if (!sleepInRun(run, kRetryWatch)) return std::nullopt;
      continue;
    }
    look->readFailing = false;
    return recovery.Decide(*primary, source.Interfaces());
  }
}

bool Tunnel::actOnNetwork(const TunnelRun& run, const NetworkDecision& decision,
                          NetworkLook* look) {
  for (const std::string& line : decision.log) owner_->Log(line);
  if (decision.action == NetworkAction::kNothing) return true;
  if (decision.action == NetworkAction::kWait) {
    if (!look->waitingForNetwork) owner_->Log(kWaiting);
    look->waitingForNetwork = true;
    MutexLock lock(&mu_);
    if (!isCurrentLocked(run)) return false;
    enterLocked(TunnelPhase::kReconnecting, TunnelReason::kNoNetwork, kNoNetworkStage);
    return true;
  }

  Status passes = checkThroughTunnel(*look->source);
  // A stop or a restart that came during the check has the last word.
  if (overtaken(run)) return false;
  if (passes.ok()) {
    owner_->Log(kChecked);
    MutexLock lock(&mu_);
    if (!isCurrentLocked(run)) return false;
    verified_ = true;
    if (std::exchange(look->waitingForNetwork, false)) enterLocked(TunnelPhase::kConnected);
    return true;
  }
  owner_->Log(StringPrintf("сеть: связи через туннель нет (%s): перезапуск ядра",
                           passes.message().c_str()));
  // One restart per change. The new core's watch acts only on the next
  // change: a fault that a fresh core does not mend lies in the network or
  // the nodes, where restarting again would only cut traffic that may be
  // coming back, while the selection groups and the core watch keep testing
  // the nodes; and a new core that ends by itself falls to the reconnect
  // schedule with its limit.
  mendTunnel(run, decision.reason == NetworkReason::kWoke ? TunnelReason::kWoke
                                                          : TunnelReason::kNetworkChanged);
  return false;
}

Status Tunnel::checkThroughTunnel(NetworkSource& source) {
  // A client of its own: a connection kept from before the change proves nothing.
  std::unique_ptr<HttpClient> tunnelled = tunnelClient(kCheckTimeout, /*maxRedirects=*/0);
  const HttpClient& client = *tunnelled;
  HttpRequest request;
  request.url = settings_.connectivityCheckURL;
  request.max_body = kCheckMaxBody;
  Result<HttpResponse> response = client.Do(request);
  if (!response.ok()) return response.status();
  if (response->status != kCheckAnswer) {
    return Status::Error("ответ " + std::to_string(response->status) + " вместо " +
                         std::to_string(kCheckAnswer));
  }
  // Asked after the answer, of the address that gave it: the route a
  // connection takes now.
  const std::string& peer = response->peer_ip;
  Result<std::string> via = source.RouteInterface(peer);
  if (!via.ok())
    return Status::Error("маршрут к " + peer + " не прочитать: " + via.status().message());
  const std::string tunnel = TunnelInterface(source.Interfaces());
  if (tunnel.empty() || *via != tunnel) {
    return Status::Error("маршрут к " + peer + " ведёт не в туннель, а в " + *via);
  }
  return Status::OK();
}

// The core is replaced through the start that a reconnecting try uses: the
// tunnel shows the reconnecting stage with its reason, the old core's tasks
// find their run ended, the start waits for the old core's slot, and its probe
// asks the exit address anew. A stop, a sign-out or a toggles restart
// meanwhile ends the planned run, and the start then does nothing.
void Tunnel::mendTunnel(const TunnelRun& run, TunnelReason reason) {
  TunnelRun planned;
  {
    MutexLock lock(&mu_);
    if (!isCurrentLocked(run)) return;
    endRunLocked();
    enterLocked(TunnelPhase::kReconnecting, reason, NetworkStage(reason));
    planned = run_;
  }
  run.process->Terminate(kKillGrace);
  Status started = startTunnel(&planned);
  if (!started.ok()) owner_->Log(StringPrintf("reconnect failed: %s", started.message().c_str()));
}

// ---- The traffic report ----

json::Record Tunnel::TrafficReport() {
  std::shared_ptr<CoreProcess> process;
  CoreGroups groups;
  {
    MutexLock lock(&mu_);
    if (phase_ == TunnelPhase::kConnected) {
      process = run_.process;
      groups = coreGroups_;
    }
  }
  const bool up = process != nullptr;
  // The run's own facts, constant in the process.
  const CoreAPIEndpoint endpoint = up ? process->api() : CoreAPIEndpoint();

  // One reading of the core at a time, and none while the last one is fresh:
  // however often the route is asked, the core is asked at most twice a second.
  CoreTotals totals;
  int64_t upRate = 0, downRate = 0;
  if (up && endpoint.port != 0) {
    MutexLock lock(&trafficMu_);
    TrafficSample& s = trafficSample_;
    const bool sameCore = s.process.lock() == process;
    if (sameCore && Clock::now() - s.at < kShortestRateInterval) {
      totals = s.totals;
      upRate = s.upRate;
      downRate = s.downRate;
    } else if (Result<CoreTotals> read =
                   CoreAPI(endpoint, [process] { return process->Running(); }).Totals();
               read.ok()) {
      totals = *read;
      const Clock::time_point now = Clock::now();
      const auto elapsed = now - s.at;
      if (sameCore && elapsed <= kLongestRateInterval && totals.upload >= s.totals.upload &&
          totals.download >= s.totals.download) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        upRate = static_cast<int64_t>((totals.upload - s.totals.upload) / seconds);
        downRate = static_cast<int64_t>((totals.download - s.totals.download) / seconds);
      }
      s = TrafficSample{process, now, totals, upRate, downRate};
    }
  }

  json::Record r = json::Record::object();
  r["connected"] = up;
  r["connected_since"] = up ? process->startedAt() : 0;
  r["main"] = GroupRecord(groups, kProxyGroup);
  r["ai"] = GroupRecord(groups, kAIGroup);
  r["upload_rate"] = upRate;
  r["download_rate"] = downRate;
  r["upload_total"] = totals.upload;
  r["download_total"] = totals.download;
  return r;
}

// ---- The stop ----

bool Tunnel::NeedsRestart() const {
  MutexLock lock(&mu_);
  return tunnelWanted_ && (phase_ == TunnelPhase::kStarting || phase_ == TunnelPhase::kConnected ||
                           phase_ == TunnelPhase::kReconnecting);
}

void Tunnel::RestartTunnel() {
  std::shared_ptr<CoreProcess> process;
  TunnelRun planned;
  {
    MutexLock lock(&mu_);
    // A disconnect (or a sign-out) that came before has the last word.
    if (closing_ || !tunnelWanted_ ||
        !(phase_ == TunnelPhase::kStarting || phase_ == TunnelPhase::kConnected ||
          phase_ == TunnelPhase::kReconnecting)) {
      return;
    }
    // The stop and the claim of the next run in one step: a start under way
    // (an earlier restart's) is overtaken and reads nothing more, and a
    // disconnect from here on ends the run this start is planned for. The
    // user still wants the tunnel: the block holds across the restart.
    process = run_.process;
    endRunLocked();
    reconnects_.Reset();
    lostPortTries_ = 0;
    enterLocked(TunnelPhase::kStarting, TunnelReason::kNone, kCheckingStage);
    planned = run_;
  }
  if (process != nullptr) process->Terminate(kKillGrace);
  owner_->Log("VPN stopped");
  auto start = [this, planned] { (void)startTunnel(&planned); };
  if (!tasks_.Start(start)) start();  // no thread: here
}

void Tunnel::StopVPN() {
  std::shared_ptr<CoreProcess> process;
  std::function<void()> save;
  {
    MutexLock lock(&mu_);
    process = run_.process;
    endRunLocked();
    reconnects_.Reset();
    lostPortTries_ = 0;
    enterLocked(restingPhaseLocked());
    tunnelWanted_ = false;
    wantBlockLocked();
    save = owner_->RecordWasConnected(false);
  }
  if (save) save();  // a failure stands in the status report's error
  // The user no longer wants the tunnel: the block goes with it.
  (void)syncBlock();
  // Not waited for here: the watcher reaps it, finds its run ended and so
  // changes and logs nothing.
  if (process != nullptr) process->Terminate(kKillGrace);
  owner_->Log("VPN stopped");
}

void Tunnel::Close() {
  // Sleeping tasks wake and end, and a start from now on starts nothing; a
  // running core is ended without the stop's record, and the block stays as
  // it is (its watcher takes the core's pass away once it has ended).
  tasks_.Stop();
  firewall_.StopGuard();
  std::shared_ptr<CoreProcess> process;
  {
    MutexLock lock(&mu_);
    if (closing_) return;
    closing_ = true;
    process = run_.process;
    endRunLocked();
    enterLocked(restingPhaseLocked());
  }
  if (process != nullptr) process->Terminate(kKillGrace);
}

}  // namespace quenvar
