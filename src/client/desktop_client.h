// The one client record: the account, the user's state and its saves, the
// status report and the connection log, its mutex and its operations. The
// tunnel is an owner of its own (tunnel.h), held here and reached through the
// record's operations. The types and functions of each concern are declared
// in the header beside its file (state.h, status.h, service.h, account.h,
// updates.h, tunnel.h).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "account/account_config.h"
#include "client/account.h"
#include "client/network_source.h"
#include "client/ordered_file.h"
#include "client/service.h"
#include "client/state.h"
#include "client/status.h"
#include "client/tunnel.h"
#include "client/updates.h"
#include "json/json.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/host.h"
#include "settings.h"
#include "util/mutex.h"
#include "util/status.h"
#include "util/task_group.h"

namespace quenvar {

// What a test build's switches change in a record built from the host.
struct TestSwitches {
  // The block is kept in memory only: no rule goes into the system.
  bool dryFirewall = false;
  // The exit address probe and the network check are not tied to the
  // tunnel's interface (a scripted core makes none).
  bool probesAnyRoute = false;
  // Where the probe and the check ask instead of the build's addresses (see
  // the -test-probe-base switch); empty: the build's.
  std::string probeBase;
};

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
  // The first pause before a reconnecting try (tests use short ones).
  std::chrono::milliseconds firstReconnectPause = ReconnectSchedule::kFirstPause;
  // How often the core watch asks the core's groups when its log is silent.
  std::chrono::milliseconds coreWatchPoll = TunnelSettings::kCoreWatchPoll;
  // Where the block against leaks goes; empty means no block (tests).
  std::function<std::unique_ptr<FirewallBackend>()> firewall;
  // The exit address probe and the network check leave through the tunnel's
  // interface only (tests whose core makes no tunnel turn it off).
  bool probesThroughTunnelOnly = true;
  // Where a first start finds the machine's ID for the hardware ID (tests
  // give a scripted ioreg).
  platform::MachineIDSource machineID = platform::HostMachineIDSource();
};

// The client record: what the program knows at run time and the operations on
// it. Its state is private: app/ and the routes use the operations, tests and
// benchmarks the one seam, DesktopClient::TestAccess (test_access.h). The
// operations are defined in the files of this directory by concern
// (state.cc, status.cc, service.cc, account.cc, updates.cc); the tunnel's
// forward to the Tunnel the record owns.
class DesktopClient : private TunnelOwner {
 public:
  explicit DesktopClient(const ClientPaths& paths);
  // Stops the tunnel (without recording the stop in state.json) and waits for
  // every task the record started.
  ~DesktopClient();
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;

  static constexpr std::string_view kStateFile = "state.json";
  static constexpr std::string_view kCacheFile = "config_cache.json";
  static constexpr std::string_view kCoreConfigFile = Tunnel::kCoreConfigFile;
  static constexpr std::string_view kCoreLogFile = Tunnel::kCoreLogFile;

  // Reads state.json over the defaults, derives the hardware ID, rewrites the file.
  void loadState() EXCLUDES(mu);
  // Reads config_cache.json into cfg when it holds a usable record.
  void loadCache() EXCLUDES(mu);
  // What startup does first, once state.json is read: the block against leaks
  // back in force when the user last wanted the main VPN, or a block left by
  // an earlier run removed (see Tunnel::RestoreBlock).
  void RestoreBlock() EXCLUDES(mu);
  // quenvar -unblock: the user no longer wants the tunnel (state.json says so,
  // so that no later start restores the block) and the block goes. The
  // outcome of removing the rules.
  Status Unblock() EXCLUDES(mu);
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
  json::Record TrafficReport() EXCLUDES(mu) { return tunnel.TrafficReport(); }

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

  // The tunnel's operations (see tunnel.h).
  Status StartVPN() EXCLUDES(mu) { return tunnel.StartVPN(); }
  void StopVPN() EXCLUDES(mu) { tunnel.StopVPN(); }
  void RestartTunnel() EXCLUDES(mu) { tunnel.RestartTunnel(); }
  Status endLeftoverCores() EXCLUDES(mu) { return tunnel.endLeftoverCores(); }

  // The seam through which tests and benchmarks see and set the private state.
  class TestAccess;

 private:
  friend class TestAccess;
  friend std::unique_ptr<DesktopClient> NewDesktopClient(std::string_view apiBase,
                                                         TestSwitches switches);

  // ---- Constant after construction; read without the lock. ----
  const std::string apiBase;
  // Paths for display (and tests); file work goes through dataDir.
  const std::string statePath;
  const std::string cachePath;
  const std::string resDir;
  const std::string coreCfgPath;
  const std::string logPath;
  const platform::MachineIDSource machineID;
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
  // Configuration requests in the order they were sent, and the newest whose
  // answer was taken: an answer that arrives after a later request's is older
  // news and is dropped (two starts may refresh at once).
  uint64_t configRequests GUARDED_BY(mu) = 0;
  uint64_t configTaken GUARDED_BY(mu) = 0;
  std::string lastError GUARDED_BY(mu);
  std::string limitError GUARDED_BY(mu);
  // The service ended the session (see StatusValues::sessionEnded).
  bool sessionEnded GUARDED_BY(mu) = false;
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

  // ---- Protected by a lock of its own, never held together with mu. ----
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
  // writes them again. With unlessHeld, a file that holds the text already
  // is left alone.
  Status saveState(const StateSave& save, bool unlessHeld = false) EXCLUDES(mu);
  // A save prepared and written while mu is held, for a change that memory
  // may take only once the disk has it (a sign-in): the file system's error,
  // which the caller answers for; nothing goes into lastError.
  Status saveStateLocked() REQUIRES(mu);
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
  // only when the file may have changed since the last reading. They come
  // from the file's last platform::kMaxLogTailBytes and are no longer than
  // that: the file's owner decides its size, not the status report.
  std::shared_ptr<const std::string> coreLogTail() EXCLUDES(coreLogMu);

  // ---- The account service (service.cc, account.cc). ----
  ApiReply apiJSON(std::string_view method, std::string_view path, const ApiBody& body,
                   std::string_view deviceToken);
  // Stops the tunnel, forgets token and record, deletes the cache, then asks
  // the service to unbind the token given up. With expected, all of it
  // happens only while the held token is still *expected.
  void signOut(const std::string* expected) EXCLUDES(mu);
  // A sign-in's failure that the user cannot act on: the technical text goes
  // to the connection log, the answer is kServiceUnavailable.
  Status plainServiceError(const Status& technical) EXCLUDES(mu);

  // ---- What the tunnel asks of the record (TunnelOwner). ----
  Result<json::Value> PrepareStartDocument() override EXCLUDES(mu);
  void Log(std::string_view message) override EXCLUDES(mu) { appendLogMessage(message); }
  void ShowError(std::string_view message) override EXCLUDES(mu);
  std::function<void()> RecordWasConnected(bool up) override EXCLUDES(mu);
  bool MainVPNOn() override EXCLUDES(mu);

  // The tunnel: the core's whole life. After the fields it reaches through
  // the record, so that it goes before them.
  Tunnel tunnel;

  // Every task the record starts runs in this group; the destructor ends
  // them. Last, so that it goes first.
  TaskGroup tasks;
};

// Builds the client record from the host: data directory, assets, state, cache.
// The switches are a test build's (the program takes them only there).
std::unique_ptr<DesktopClient> NewDesktopClient(std::string_view apiBase,
                                                TestSwitches switches = {});

}  // namespace quenvar
