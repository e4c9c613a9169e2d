// The one client record: everything the program knows at run time, its mutex
// and its operations. The types and functions of each concern are declared in
// the header beside its file (state.h, status.h, service.h, account.h,
// updates.h, reconnect.h, core_api.h, network_recovery.h).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "account/account_config.h"
#include "client/account.h"
#include "client/core_api.h"
#include "client/ordered_file.h"
#include "client/network_recovery.h"
#include "client/reconnect.h"
#include "client/service.h"
#include "client/state.h"
#include "client/status.h"
#include "client/updates.h"
#include "json/json.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/process.h"
#include "settings.h"
#include "util/mutex.h"
#include "util/status.h"
#include "util/task_group.h"

namespace quenvar {

// Where construction finds everything; NewDesktopClient fills it from the host.
struct ClientPaths {
  std::string apiBase;  // trailing slashes already removed
  std::string dataDir;
  std::string singboxBin;
  std::string resDir;
  // The address-echo service of the exit address probe; tests point it elsewhere.
  std::string exitIPServiceURL = std::string(settings::kExitIPServiceURL);
  // The directory only root can write that holds the record of the running core
  // (and, on macOS, the core's document for a moment); tests point it elsewhere.
  std::string runtimeDir = std::string(settings::kRuntimeDir);
  // The endpoint that answers 204, asked through the tunnel after a change of
  // the network; tests point it elsewhere.
  std::string connectivityCheckURL = std::string(settings::kConnectivityCheckURL);
  // Where the watch of each running core reads the host's network from; empty
  // means the host itself (tests give a script).
  std::function<Result<std::unique_ptr<NetworkSource>>()> networkSource;
};

// The client record: what the program knows at run time and the operations on
// it. Its state is private: app/ and the routes use the operations, tests and
// benchmarks the one seam, DesktopClient::TestAccess (test_access.h). The
// operations are defined in the files of this directory by concern
// (state.cc, status.cc, service.cc, account.cc, updates.cc, tunnel.cc,
// reconnect.cc, core_watch.cc, network_recovery.cc, traffic.cc).
class DesktopClient {
 public:
  explicit DesktopClient(const ClientPaths& paths);
  // Stops the tunnel (without recording the stop in state.json) and waits for
  // every task the record started.
  ~DesktopClient();
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;

  static constexpr std::string_view kStateFile = "state.json";
  static constexpr std::string_view kCacheFile = "config_cache.json";
  static constexpr std::string_view kCoreConfigFile = "singbox.json";
  static constexpr std::string_view kCoreLogFile = "singbox.log";

  // Reads state.json over the defaults, derives the hardware ID, rewrites the file.
  void loadState() EXCLUDES(mu);
  // Reads config_cache.json into cfg when it holds a usable record.
  void loadCache() EXCLUDES(mu);
  // What startup does once the record is built: the update check in the
  // background; with a device token, a refresh of the configuration and, when
  // connect is asked for or the tunnel was up when the program last ended, a
  // start in the background.
  void Resume(bool connect) EXCLUDES(mu);

  // Connection log. Formats, prefixes the local time, appends, keeps the last 200.
  void appendLog(const char* format, ...) EXCLUDES(mu) __attribute__((format(printf, 2, 3)));
  // The same for a message already made: text from outside (the service, the
  // core) is logged whole, a NUL byte and what follows it included.
  void appendLogMessage(std::string_view message) EXCLUDES(mu);

  StatusReport StatusMap() EXCLUDES(mu);
  // The status route's answer: the report as JSON (without the line feed).
  std::string StatusJSON() EXCLUDES(mu);
  // The traffic route's answer: "connected", "connected_since", "main" and "ai"
  // (each "name" and "delay_ms"), the rates and the totals in bytes.
  json::Record TrafficReport() EXCLUDES(mu, trafficMu);

  Status Bind(std::string_view code, std::string_view email, std::string_view password)
      EXCLUDES(mu);
  Status RefreshConfig() EXCLUDES(mu);
  void Logout() EXCLUDES(mu);
  void CheckUpdate() EXCLUDES(mu);
  Result<std::string> SendLogs() EXCLUDES(mu);

  // The toggles route: takes the user's three toggles and saves them. saved is
  // the save's outcome (the toggles hold in memory either way); restart tells
  // that a tunnel runs and must be restarted to use them.
  struct TogglesStored {
    Status saved;
    bool restart = false;
  };
  TogglesStored StoreToggles(bool vpnOn, bool aiOn, bool abOn) EXCLUDES(mu);

  Status StartVPN() EXCLUDES(mu);
  void StopVPN() EXCLUDES(mu);
  // A stop, then a start in the background: what new toggles need while a
  // tunnel runs.
  void RestartTunnel() EXCLUDES(mu);
  // Ends the cores that earlier runs of this program left running when they
  // ended abruptly (see platform/core_record.h), logging each. Fails when the
  // runtime directory cannot be trusted. Called at startup and by every start.
  Status endLeftoverCores() EXCLUDES(mu);

  // The seam through which tests and benchmarks see and set the private state.
  class TestAccess;

 private:
  friend class TestAccess;
  friend std::unique_ptr<DesktopClient> NewDesktopClient(std::string_view apiBase);

  // ---- Constant after construction; read without the lock. ----
  const std::string apiBase;
  // Paths for display (and tests); file work goes through dataDir.
  const std::string statePath;
  const std::string cachePath;
  const std::string singboxBin;
  const std::string resDir;
  const std::string coreCfgPath;
  const std::string logPath;
  const std::string exitIPServiceURL;
  const std::string runtimeDir;
  const std::string connectivityCheckURL;
  const std::function<Result<std::unique_ptr<NetworkSource>>()> networkSource;
  const std::unique_ptr<HttpClient> httpClient;
  // The data directory, opened once at construction. All file work of the
  // record goes through it, by the names above; the paths are for display.
  // When it could not be opened, every operation on it fails with the reason,
  // and the program runs on with what it holds in memory.
  const platform::Directory dataDir;
  // state.json and config_cache.json, rewritten in the order their texts were
  // made under mu (each with a lock of its own, held across its disk work).
  OrderedFile stateFile;
  OrderedFile cacheFile;

  // ---- Protected by mu. ----
  // mu is held only for short stretches, never across a request, a process
  // start or wait, a file's write, or a sleep.
  mutable Mutex mu;
  AppState state GUARDED_BY(mu);
  // Replaced whole; a record placed here is never changed.
  std::shared_ptr<const ConfigPayload> cfg GUARDED_BY(mu);
  std::shared_ptr<platform::ChildProcess> cmd GUARDED_BY(mu);
  bool connecting GUARDED_BY(mu) = false;
  std::string stage GUARDED_BY(mu);
  std::string exitIP GUARDED_BY(mu);
  std::string lastError GUARDED_BY(mu);
  std::string limitError GUARDED_BY(mu);
  bool updateAvail GUARDED_BY(mu) = false;
  std::string updateVer GUARDED_BY(mu);
  std::string updateURL GUARDED_BY(mu);
  std::deque<std::string> ringLogs GUARDED_BY(mu);
  // The user's text of the last failed save of state.json, empty once a save
  // has succeeded; it is what the save put into lastError.
  std::string storeError GUARDED_BY(mu);
  // Numbers of the texts of the two files made so far, and of the last save
  // of state.json whose outcome is recorded.
  uint64_t stateSaves GUARDED_BY(mu) = 0;
  uint64_t stateSaveRecorded GUARDED_BY(mu) = 0;
  uint64_t cacheSaves GUARDED_BY(mu) = 0;
  // Counts stops, so that a start overtaken by a stop can tell.
  uint64_t stopCount GUARDED_BY(mu) = 0;
  // Core processes spawned (or about to be) and not yet reaped by their watcher.
  // A start spawns only when it can raise this from 0, so at most one core
  // process exists at any time, even while a stopped one is still dying.
  int coreProcesses GUARDED_BY(mu) = 0;
  // Signalled when coreProcesses falls and when a stop is counted: what a
  // start waiting for the core slot waits for.
  CondVar slotChanged{&mu};
  // The running core's control API, what it last said about the selection
  // groups, and when the core was started (Unix seconds); for the core watch
  // and the traffic report.
  CoreAPIEndpoint coreAPI GUARDED_BY(mu);
  CoreGroups coreGroups GUARDED_BY(mu);
  int64_t connectedSince GUARDED_BY(mu) = 0;
  // Tries to bring back a core that ended on its own; `reconnecting` marks the
  // pause before the next one (`connecting` is then true, `cmd` none).
  ReconnectSchedule reconnects GUARDED_BY(mu);
  bool reconnecting GUARDED_BY(mu) = false;
  // The network watches of running cores, woken by a stop so that it need not
  // wait for their next look.
  std::set<NetworkSource*> networkSources GUARDED_BY(mu);

  // ---- Protected by locks of their own, never held together with mu. ----
  // The traffic report's last reading of the core, from which it tells the
  // rates; held across that reading, so that the core is read once at a time.
  Mutex trafficMu;
  struct TrafficSample {
    std::weak_ptr<platform::ChildProcess> process;
    std::chrono::steady_clock::time_point at;
    CoreTotals totals;
    int64_t upRate = 0, downRate = 0;
  };
  TrafficSample trafficSample GUARDED_BY(trafficMu);
  // The last reading of singbox.log's tail for the status report; the file is
  // read without mu.
  Mutex coreLogMu;
  struct CoreLogRead {
    platform::FileStamp stamp;
    std::shared_ptr<const std::string> text;
    bool reusable = false;  // the stamp settled when it was read
  };
  CoreLogRead coreLogRead GUARDED_BY(coreLogMu);

  // ---- Saves (state.cc). ----
  // A save of state.json: its text, made from state under mu, and its number
  // in the order of such texts.
  struct StateSave {
    uint64_t seq = 0;
    std::string text;
  };
  StateSave prepareStateSaveLocked() REQUIRES(mu);
  // Writes a prepared save, with mu released, and records its outcome: a
  // failure comes back as the user's text and also stands in lastError (the
  // status report carries it where no answer can) until a later save
  // succeeds; state keeps its values either way, so that the next save
  // writes them again.
  Status saveState(const StateSave& save) EXCLUDES(mu);
  // The same, prepared and written while mu is held: only for a change that
  // memory may take only once the disk has it (a sign-in), and for tests.
  Status saveStateLocked() REQUIRES(mu);
  // The write alone, while mu is held: the file system's error, nothing
  // recorded but the save's number.
  Status storeStateLocked() REQUIRES(mu);
  // Records the outcome of the save numbered seq, unless a later one has
  // been recorded already; returns the outcome as the user's text.
  Status recordStateSaveLocked(uint64_t seq, const Status& written) REQUIRES(mu);
  // A save of config_cache.json: the record to write (none: the file goes)
  // and its number in the order of such saves.
  struct CacheSave {
    uint64_t seq = 0;
    std::shared_ptr<const ConfigPayload> record;
  };
  CacheSave prepareCacheSaveLocked(std::shared_ptr<const ConfigPayload> record) REQUIRES(mu);
  // Writes (or removes) it with mu released. A failed write costs nothing but
  // the copy: the next start fetches anew.
  void saveCache(const CacheSave& save) EXCLUDES(mu);

  // ---- The status report (status.cc). ----
  StatusValues statusValues() EXCLUDES(mu);
  // The connection log's lines joined by line feeds, with room for more.
  std::string connectionLogLocked(size_t room) REQUIRES(mu);
  // The last lines of singbox.log (null when it cannot be read), read again
  // only when the file may have changed since the last reading.
  std::shared_ptr<const std::string> coreLogTail() EXCLUDES(coreLogMu);

  // ---- The account service (service.cc, account.cc). ----
  ApiReply apiJSON(std::string_view method, std::string_view path, const ApiBody& body,
                   std::string_view deviceToken);
  // Stops the tunnel, forgets token and record, deletes the cache, then asks
  // the service to unbind the token given up. With expected, all of it
  // happens only while the held token is still *expected.
  void signOut(const std::string* expected) EXCLUDES(mu);

  // ---- The tunnel (tunnel.cc). ----
  // Opens singbox.log for a core about to start and returns the descriptor
  // that the core writes into: a relay keeps the file at its newest part.
  Result<int> openCoreLog();
  // The start; for a reconnecting try, the stop count it was planned at.
  Status startTunnel(const uint64_t* retryAfterStops) EXCLUDES(mu);
  // The steps of a start, and what they share.
  struct StartAttempt {
    uint64_t stops = 0;  // the stop count the start began at
    std::shared_ptr<const ConfigPayload> config;
    bool vpnOn = false, aiOn = false, abOn = false;
    CoreAPIEndpoint api;
  };
  // Claims the start (false: another start or a running tunnel has it, or a
  // planned reconnecting try is no longer wanted).
  bool beginStart(const uint64_t* retryAfterStops, StartAttempt* start) EXCLUDES(mu);
  // Refreshes the configuration and checks that a tunnel may start with it.
  Status checkStart(StartAttempt* start) EXCLUDES(mu);
  // singbox.json for the start, and the nameless copy the core reads.
  Result<int> writeRunDocument(StartAttempt* start);
  Status validateRunDocument(const StartAttempt& start, int documentFd) EXCLUDES(mu);
  // Waits until no other core process exists and claims the one slot (false:
  // a stop overtook the start meanwhile).
  bool claimCoreSlot(const StartAttempt& start) EXCLUDES(mu);
  void releaseCoreSlot() EXCLUDES(mu);
  // Ends leftover cores, opens the log and spawns the core.
  Status launchCore(const StartAttempt& start, int documentFd) EXCLUDES(mu);
  // Makes a spawned core the tunnel and starts its watcher, probe and watch.
  Status adoptCore(const StartAttempt& start, std::shared_ptr<platform::ChildProcess> process,
                   int logFd) EXCLUDES(mu);
  bool overtaken(const StartAttempt& start) EXCLUDES(mu);
  // Records a failed start (see tunnel.cc for a start overtaken by a stop).
  void failStartLocked(const StartAttempt& start, const std::string& message, bool clearStage)
      REQUIRES(mu);
  Status failStart(const StartAttempt& start, const Status& error) EXCLUDES(mu);
  void watchProcess(std::shared_ptr<platform::ChildProcess> process, int logFd) EXCLUDES(mu);
  void probeExitIP(std::shared_ptr<platform::ChildProcess> process) EXCLUDES(mu);

  // ---- Reconnects and the core watch (reconnect.cc, core_watch.cc). ----
  // The core's control API for a start that is about to write its document:
  // adds the API section (and, on a host without IPv6, takes the tunnel's IPv6
  // address out). A port of 0 means the core runs without one.
  CoreAPIEndpoint prepareRunDocument(json::Value* document);
  // The core watch of one process, started beside its watcher.
  void superviseCore(std::shared_ptr<platform::ChildProcess> process, CoreAPIEndpoint endpoint)
      EXCLUDES(mu);
  void reaskExitIP(std::shared_ptr<platform::ChildProcess> process) EXCLUDES(mu);
  std::optional<ReconnectSchedule::Try> planReconnectLocked() REQUIRES(mu);
  void reconnectAfter(ReconnectSchedule::Try next, uint64_t stops) EXCLUDES(mu);

  // ---- Recovery after a change of the network (network_recovery.cc). ----
  // The network watch of one process, started beside its watcher with the
  // stop count of its start: after a settled change it checks the tunnel and
  // restarts the core when traffic no longer passes it.
  void watchNetwork(std::shared_ptr<platform::ChildProcess> process, uint64_t stops)
      EXCLUDES(mu);
  // OK when the connectivity check answers 204 through the tunnel.
  Status checkThroughTunnel();
  // Replaces the core through a reconnecting start, while process is still the
  // tunnel and no stop came since stops.
  void mendTunnel(std::shared_ptr<platform::ChildProcess> process, uint64_t stops,
                  NetworkReason reason) EXCLUDES(mu);
  void interruptNetworkWatchesLocked() REQUIRES(mu);

  // Every task the record starts runs in this group; the destructor ends
  // them. Last, so that it goes first.
  TaskGroup tasks;
};

// Builds the client record from the host: data directory, assets, state, cache.
std::unique_ptr<DesktopClient> NewDesktopClient(std::string_view apiBase);

}  // namespace quenvar
