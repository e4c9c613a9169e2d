// Tunnel control: the start with its checks, validation and spawn, the watcher
// of each core process, the exit address probe and the stop. A core that ends
// on its own is started again through the same start (reconnect.cc); each
// running core is watched through its control API (core_watch.cc).
//
// At most one core process exists, and while the tunnel is up it is the one in
// `cmd`. Three things keep it so:
// - the `connecting` flag lets one start at a time past its first test;
// - a stop counts itself in `stopCount`; a start that sees the count move since
//   it began has been overtaken: it spawns nothing from then on, and if the stop
//   came during its spawn it ends the process it got instead of storing it;
// - `coreProcesses` counts spawned processes until their watcher reaps them,
//   and a start spawns only when it can raise it from 0, so a new core never
//   runs beside a stopped one that is still dying (nor writes into a log file
//   that the dying one still writes to);
// - every core is recorded where only root can write, so that a start ends a
//   core left running by an earlier run of this program that ended abruptly.
//
// The core reads its document from a nameless copy that it inherits, never from
// singbox.json: that file lies in the user's directory, and the user could
// replace it between our write and the core's read.
#include <chrono>
#include <thread>

#include "client/desktop_client.h"
#include "config/singbox_config.h"
#include "platform/anonymous_file.h"
#include "platform/core_record.h"
#include "platform/files.h"
#include "platform/host.h"
#include "settings.h"
#include "util/text.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;

constexpr char kNeedAdmin[] = "Нужны права администратора (sudo / admin) для запуска TUN-интерфейса.";
constexpr char kCheckingStage[] = "Проверка подписки...";
constexpr char kInactive[] = "Подписка не активна. Продлите в Личном кабинете.";
constexpr char kNoMode[] = "Включите «Основной VPN» или «VPN для нейросетей».";
constexpr char kConfigErrorPrefix[] = "Ошибка конфига sing-box: ";
constexpr char kStoppedPrefix[] = "Туннель остановился: ";
constexpr char kNoThread[] =
    "Не удалось запустить туннель: системе не хватает потоков. Закройте лишние программы и "
    "попробуйте снова.";

constexpr milliseconds kKillGrace(300);
// How long a core left by an earlier run gets to take its routes down.
constexpr milliseconds kLeftoverGrace(1000);

constexpr milliseconds kProbeDelay(1500);
constexpr milliseconds kProbeTimeout(5000);
constexpr int kProbeAttempts = 2;
constexpr milliseconds kProbePause(1200);
constexpr size_t kProbeMaxBody = 64;
constexpr size_t kProbeMaxAnswer = 45;

// A request to end, a grace period, then the kill whether or not the first one
// worked. Neither is sent once the process has been reaped.
void Terminate(platform::ChildProcess& process) { process.Terminate(kKillGrace); }

}  // namespace

Status DesktopClient::StartVPN() { return startTunnel(nullptr); }

// The start, step by step. Each step that fails has recorded why (unless a
// stop overtook the start, which then ends quietly).
Status DesktopClient::startTunnel(const uint64_t* retryAfterStops) {
  if (platform::EffectiveUid() != 0) {
    MutexLock lock(&mu);
    lastError = kNeedAdmin;
    return Status::Error(kNeedAdmin);
  }
  StartAttempt start;
  if (!beginStart(retryAfterStops, &start)) return Status::OK();
  if (Status checked = checkStart(&start); !checked.ok()) return checked;

  // From here on every step touches the data directory or the core; a start
  // that has been overtaken goes no further (the stop has said all there is).
  if (overtaken(start)) return Status::OK();
  Result<int> documentFd = writeRunDocument(&start);
  if (!documentFd.ok()) return failStart(start, documentFd.status());
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { platform::CloseFd(fd); }
  } closeDocument{*documentFd};
  if (Status valid = validateRunDocument(start, *documentFd); !valid.ok()) return valid;
  if (!claimCoreSlot(start)) return Status::OK();
  return launchCore(start, *documentFd);
}

void DesktopClient::failStartLocked(const StartAttempt& start, const std::string& message,
                                    bool clearStage) {
  // A start that a stop has overtaken no longer owns the tunnel fields: the
  // stop has cleared `connecting` and `stage`, and a newer start may be under
  // way. It then only reports why it failed, and only while the tunnel is idle
  // (as when a sign-out during the refresh leaves no configuration).
  if (stopCount == start.stops) {
    connecting = false;
    if (clearStage) stage.clear();
    lastError = message;
  } else if (!connecting && cmd == nullptr) {
    lastError = message;
  }
}

Status DesktopClient::failStart(const StartAttempt& start, const Status& error) {
  MutexLock lock(&mu);
  failStartLocked(start, error.message(), /*clearStage=*/false);
  return error;
}

bool DesktopClient::overtaken(const StartAttempt& start) {
  MutexLock lock(&mu);
  return stopCount != start.stops;
}

bool DesktopClient::beginStart(const uint64_t* retryAfterStops, StartAttempt* start) {
  MutexLock lock(&mu);
  // The pause before a reconnecting try counts as no start under way: a
  // connect then starts at once. A try itself goes on only while no stop and
  // no other start came since it was planned.
  if (retryAfterStops != nullptr) {
    if (!reconnecting || stopCount != *retryAfterStops) return false;
  } else if ((connecting && !reconnecting) || cmd != nullptr) {
    return false;
  }
  reconnecting = false;
  connecting = true;
  // A reconnecting try keeps the stage that tells why the tunnel is coming back.
  if (retryAfterStops == nullptr || stage.empty()) stage = kCheckingStage;
  lastError.clear();
  exitIP.clear();
  start->stops = stopCount;
  return true;
}

Status DesktopClient::checkStart(StartAttempt* start) {
  Status refreshed = RefreshConfig();
  if (IsDeviceLimitError(refreshed)) {
    MutexLock lock(&mu);
    failStartLocked(*start, refreshed.message(), /*clearStage=*/true);
    return refreshed;
  }
  // Any other refresh failure (no network, a server error, not logged in) leaves
  // the start with whatever configuration is held.
  MutexLock lock(&mu);
  start->config = cfg;
  start->vpnOn = state.VPNOn;
  start->aiOn = state.AIOn;
  start->abOn = state.ABOn;
  std::string refusal = limitError;
  if (refusal.empty() && (start->config == nullptr || !start->config->Active)) refusal = kInactive;
  if (refusal.empty() && !start->vpnOn && !start->aiOn) refusal = kNoMode;
  if (refusal.empty()) return Status::OK();
  failStartLocked(*start, refusal, /*clearStage=*/true);
  return Status::Error(refusal);
}

Result<int> DesktopClient::writeRunDocument(StartAttempt* start) {
  json::Value document =
      BuildSingboxConfig(start->vpnOn, start->aiOn, start->abOn, resDir,
                         std::string(settings::kGeneratorPlatform), *start->config);
  start->api = prepareRunDocument(&document);
  const std::string text = json::WriteIndented(document);
  Status written = dataDir.WriteAtomic(kCoreConfigFile, text, 0600);
  if (!written.ok()) return written;
  return platform::CreateAnonymousFile(text, runtimeDir);
}

Status DesktopClient::validateRunDocument(const StartAttempt& start, int documentFd) {
  Result<platform::CommandOutput> check = platform::RunCapture(
      {singboxBin, "check", "-c", platform::kInheritedPath}, /*merge_stderr=*/true, documentFd);
  if (check.ok() && check->success()) return Status::OK();
  // The core colours its messages even into a pipe; the user gets the words.
  std::string output =
      check.ok() ? std::string(TrimSpace(StripTerminalEscapes(check->output))) : std::string();
  std::string message = kConfigErrorPrefix + output;
  {
    MutexLock lock(&mu);
    failStartLocked(start, message, /*clearStage=*/false);
  }
  appendLogMessage(message);
  return Status::Error(message);
}

bool DesktopClient::claimCoreSlot(const StartAttempt& start) {
  // A stopped core is usually reaped long before this; if it is still dying,
  // wait for its watcher rather than run beside it.
  MutexLock lock(&mu);
  while (stopCount == start.stops && coreProcesses != 0) slotChanged.Wait();
  if (stopCount != start.stops) return false;
  coreProcesses = 1;
  return true;
}

void DesktopClient::releaseCoreSlot() {
  MutexLock lock(&mu);
  --coreProcesses;
  slotChanged.SignalAll();
}

Status DesktopClient::launchCore(const StartAttempt& start, int documentFd) {
  Status leftovers = endLeftoverCores();
  if (!leftovers.ok()) {
    releaseCoreSlot();
    return failStart(start, leftovers);
  }
  Result<int> logFd = openCoreLog();
  if (!logFd.ok()) {
    releaseCoreSlot();
    return failStart(start, logFd.status());
  }
  Result<std::shared_ptr<platform::ChildProcess>> spawned =
      platform::ChildProcess::Start({singboxBin, "run", "-c", platform::kInheritedPath}, *logFd,
                                    documentFd);
  if (!spawned.ok()) {
    platform::CloseFd(*logFd);
    releaseCoreSlot();
    return failStart(start, spawned.status());
  }
  return adoptCore(start, *spawned, *logFd);
}

Status DesktopClient::adoptCore(const StartAttempt& start,
                                std::shared_ptr<platform::ChildProcess> process, int logFd) {
  // Without its record a core could outlive an abrupt end of this program
  // unseen: such a core is not kept.
  const Status recorded = platform::RecordCore(runtimeDir, process->pid());
  bool stored = false;
  StateSave save;
  if (recorded.ok()) {
    MutexLock lock(&mu);
    if (stopCount == start.stops) {
      cmd = process;
      coreAPI = start.api;
      coreGroups.clear();
      connectedSince = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      state.WasConnected = true;
      save = prepareStateSaveLocked();
      stored = true;
    }
  }
  if (!stored) {
    // A stop arrived during the spawn, or the record failed. The process was
    // never the tunnel: end it the way a stop would have, and let its watcher
    // reap it and free the slot (it finds `cmd` not holding it, so it changes
    // and logs nothing).
    const bool watched = tasks.Start([this, process, logFd] { watchProcess(process, logFd); });
    Terminate(*process);
    if (!watched) watchProcess(process, logFd);  // no thread: reaped here, once it has ended
    return recorded.ok() ? Status::OK() : failStart(start, recorded);
  }
  (void)saveState(save);  // a failure stands in lastError

  appendLog("sing-box started pid=%d", static_cast<int>(process->pid()));
  const CoreAPIEndpoint api = start.api;
  if (!tasks.Start([this, process, logFd] { watchProcess(process, logFd); })) {
    // Without its watcher nothing would reap the core or notice its end: the
    // tunnel is not kept, and the user hears why.
    StopVPN();
    watchProcess(process, logFd);
    MutexLock lock(&mu);
    lastError = kNoThread;
    return Status::Error(kNoThread);
  }
  // Without a probe the start stays "connecting" until the watch or a stop;
  // without the watch the groups are left to the core's own tests.
  (void)tasks.Start([this, process] { probeExitIP(process); });
  if (api.port != 0) (void)tasks.Start([this, process, api] { superviseCore(process, api); });
  // Without the network watch a change of the network is left to the core.
  (void)tasks.Start([this, process, stops = start.stops] { watchNetwork(process, stops); });
  return Status::OK();
}

Status DesktopClient::endLeftoverCores() {
  Result<std::vector<pid_t>> ended = platform::EndLeftoverCores(runtimeDir, kLeftoverGrace);
  if (!ended.ok()) return ended.status();
  for (pid_t pid : *ended) appendLog("sing-box left by an earlier run ended pid=%d", pid);
  return Status::OK();
}

void DesktopClient::watchProcess(std::shared_ptr<platform::ChildProcess> process, int logFd) {
  const std::string ended = process->Wait();
  if (logFd >= 0) platform::CloseFd(logFd);
  // Before the slot is freed, so that it never removes the record of a newer core.
  platform::ForgetCore(runtimeDir);
  bool wasHeld = false;
  std::optional<ReconnectSchedule::Try> retry;
  uint64_t stops = 0;
  {
    MutexLock lock(&mu);
    --coreProcesses;
    slotChanged.SignalAll();
    if (cmd == process) {
      cmd.reset();
      connecting = false;
      stage.clear();
      exitIP.clear();
      if (!ended.empty()) lastError = kStoppedPrefix + ended;
      wasHeld = true;
      // It ended on its own: bring the tunnel back, unless it keeps ending.
      retry = planReconnectLocked();
      stops = stopCount;
    }
  }
  if (wasHeld) appendLog("sing-box exited: %s", ended.empty() ? "<nil>" : ended.c_str());
  if (retry) {
    appendLog("reconnecting in %lld ms", static_cast<long long>(retry->pause.count()));
    (void)tasks.Start([this, next = *retry, stops] { reconnectAfter(next, stops); });
  } else if (wasHeld) {
    appendLog("not reconnecting: the core ended too often");
  }
}

void DesktopClient::probeExitIP(std::shared_ptr<platform::ChildProcess> process) {
  auto stillHeld = [&]() {
    MutexLock lock(&mu);
    return cmd == process;
  };
  if (!tasks.Sleep(kProbeDelay)) return;

  HttpClient client(kProbeTimeout);
  std::string address;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    // A stopped or replaced tunnel gets nothing from this probe; asking on would
    // only keep the task alive.
    if (!stillHeld()) return;
    HttpRequest request;
    request.url = exitIPServiceURL;
    request.max_body = kProbeMaxBody;
    Result<HttpResponse> response = client.Do(request);
    if (response.ok()) {
      // Whatever the status: the body is the answer.
      std::string_view answer = TrimSpace(response->body);
      if (!answer.empty() && answer.size() <= kProbeMaxAnswer) {
        address = std::string(answer);
        break;
      }
    }
    if (!tasks.Sleep(kProbePause)) return;
  }

  MutexLock lock(&mu);
  if (cmd != process) return;
  connecting = false;
  stage.clear();
  exitIP = address;
}

DesktopClient::~DesktopClient() {
  // Sleeping tasks wake and end; a running core is ended without the stop's
  // save, so that state.json still tells whether the tunnel was up.
  tasks.Stop();
  std::shared_ptr<platform::ChildProcess> process;
  {
    MutexLock lock(&mu);
    process = std::move(cmd);
    cmd.reset();
    connecting = false;
    reconnecting = false;
    ++stopCount;
    slotChanged.SignalAll();
    interruptNetworkWatchesLocked();
  }
  if (process != nullptr) Terminate(*process);
  // The watchers reap what they watch; nothing of theirs outlives the record.
  tasks.Wait();
}

void DesktopClient::RestartTunnel() {
  StopVPN();
  if (!tasks.Start([this] { (void)StartVPN(); })) (void)StartVPN();  // no thread: here
}

void DesktopClient::StopVPN() {
  std::shared_ptr<platform::ChildProcess> process;
  StateSave save;
  {
    MutexLock lock(&mu);
    process = std::move(cmd);
    cmd.reset();
    connecting = false;
    stage.clear();
    exitIP.clear();
    state.WasConnected = false;
    reconnecting = false;
    ++stopCount;
    slotChanged.SignalAll();
    interruptNetworkWatchesLocked();
    save = prepareStateSaveLocked();
  }
  (void)saveState(save);  // a failure stands in lastError
  // Not waited for here: the watcher reaps it, finds `cmd` no longer holding it
  // and so changes and logs nothing.
  if (process != nullptr) Terminate(*process);
  appendLog("VPN stopped");
}

}  // namespace quenvar
