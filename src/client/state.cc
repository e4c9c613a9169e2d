// The client record's construction, the data directory, the assets, the
// hardware ID, state.json and the connection log.
#include "client/state.h"

#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <regex>

#include "client/desktop_client.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/net.h"
#include "platform/process.h"
#include "settings.h"
#include "util/text.h"

namespace quenvar {
namespace {

constexpr size_t kMaxLogLines = 200;

constexpr char kNotSaved[] = "Не удалось сохранить настройки: ";
constexpr char kDataDirRefused[] = "Папка данных не открыта, настройки не сохраняются: ";

std::string LocalTimePrefix() {
  std::tm tm = platform::LocalTime(std::time(nullptr));
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S ", &tm);
  return buf;
}

// The home that holds the data directory: under sudo (as root) the invoking
// user's, where the data belongs; HOME may be root's.
std::string DataHome() {
  std::string base = platform::Getenv("HOME");
  std::string sudo_user = platform::Getenv("SUDO_USER");
  if (!sudo_user.empty() && platform::EffectiveUid() == 0) {
    std::string sudo_home = platform::SudoUserHome(sudo_user);
    if (!sudo_home.empty()) base = sudo_home;
  }
  return base;
}

}  // namespace

std::string WriteAppState(const AppState& s) {
  json::Record o = json::Record::object();
  o["device_token"] = s.DeviceToken;
  o["hardware_id"] = s.HardwareID;
  o["vpn_on"] = s.VPNOn;
  o["ai_on"] = s.AIOn;
  o["ab_on"] = s.ABOn;
  o["was_connected"] = s.WasConnected;
  return json::WriteIndented(o);
}

void ReadAppStateInto(std::string_view text, AppState* s) {
  Result<json::Value> v = json::ParseStrict(text);
  if (!v.ok() || !v->is_object()) return;
  json::ObjectReader r(*v, /*strict=*/false);
  r.String("device_token", &s->DeviceToken);
  r.String("hardware_id", &s->HardwareID);
  r.Bool("vpn_on", &s->VPNOn);
  r.Bool("ai_on", &s->AIOn);
  r.Bool("ab_on", &s->ABOn);
  r.Bool("was_connected", &s->WasConnected);
}

std::string resolveDataDir() {
  return platform::JoinPath({DataHome(), "Library", "Application Support", "Quenvar"});
}

uint32_t resolveDataOwner() {
  const uint32_t self = platform::EffectiveUid();
  if (self == 0) {
    const std::string sudo_user = platform::Getenv("SUDO_USER");
    if (!sudo_user.empty()) {
      std::optional<platform::UserEntry> entry = platform::LookUpUser(sudo_user);
      if (entry.has_value()) return entry->uid;
    }
    // pkexec names the user who authorised the start by number.
    const std::string pkexec = platform::Getenv("PKEXEC_UID");
    uint32_t uid = 0;
    const char* end = pkexec.data() + pkexec.size();
    auto [at, err] = std::from_chars(pkexec.data(), end, uid);
    if (!pkexec.empty() && err == std::errc() && at == end && uid != UINT32_MAX) return uid;
  }
  const std::string home = DataHome();
  if (!home.empty()) {
    Result<uint32_t> owner = platform::OwnerOfDirectory(home);
    if (owner.ok()) return *owner;
  }
  return self;
}

Assets findAssets() { return findAssetsIn(platform::ExecutableDir()); }

Assets findAssetsIn(const std::string& exe_dir) {
  const std::string arch_name = "sing-box-" + std::string(settings::kArch);
  Assets a;
  // Never a bare name, which PATH would resolve: without a core in any of its
  // places, a start says that it is missing beside the program.
  a.singboxBin = platform::JoinPath({exe_dir, "sing-box"});
  for (const std::string& candidate : {
           platform::JoinPath({exe_dir, arch_name}),
           platform::JoinPath({exe_dir, "sing-box"}),
           platform::JoinPath({exe_dir, "..", "Resources", arch_name}),
           platform::JoinPath({exe_dir, "..", "Resources", "sing-box"}),
           std::string("/opt/quenvar-client/sing-box"),
       }) {
    if (platform::IsNonDirectory(candidate)) {
      a.singboxBin = candidate;
      break;
    }
  }
  a.resDir = exe_dir;
  for (const std::string& candidate : {
           platform::JoinPath({exe_dir, "resources"}),
           platform::JoinPath({exe_dir, "..", "Resources"}),
           std::string("/opt/quenvar-client/resources"),
           exe_dir,
       }) {
    if (platform::PathExists(platform::JoinPath({candidate, "geoip-ru.srs"}))) {
      a.resDir = candidate;
      break;
    }
  }
  return a;
}

std::string ExtractPlatformUUID(std::string_view out) {
  static const std::regex kUUID("\"IOPlatformUUID\"\\s*=\\s*\"([^\"]+)\"");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(out.begin(), out.end(), m, kUUID)) return m[1].str();
  return "";
}

std::string computeHardwareID(std::string_view stored, const platform::MachineIDSource& source) {
  if (stored.size() >= 16) return std::string(stored);
  std::string uuid;
  if (!source.ioreg.empty()) {
    Result<platform::CommandOutput> run =
        platform::RunCapture({source.ioreg, "-rd1", "-c", "IOPlatformExpertDevice"}, false);
    if (run.ok() && run->success()) uuid = ExtractPlatformUUID(run->output);
  } else if (!source.idFile.empty()) {
    // Hashed below with the program's own prefix, as systemd asks of whoever
    // derives an ID from it: the machine's ID itself never leaves.
    Result<std::string> id = platform::ReadMachineIDFile(source.idFile);
    if (id.ok()) uuid = *id;
  }
  if (uuid.empty()) {
    Result<std::string> random = platform::RandomBytes(16);
    uuid = Hex(random.ok() ? *random : std::string(16, '\0'));
  }
  std::string input = "quenvar-" + uuid;
  return Hex(std::string_view(platform::Sha256(input)).substr(0, 16));
}

DesktopClient::DesktopClient(const ClientPaths& p)
    : apiBase(p.apiBase),
      statePath(platform::JoinPath({p.dataDir, "state.json"})),
      cachePath(platform::JoinPath({p.dataDir, "config_cache.json"})),
      resDir(p.resDir),
      coreCfgPath(platform::JoinPath({p.dataDir, "singbox.json"})),
      logPath(platform::JoinPath({p.dataDir, "singbox.log"})),
      machineID(p.machineID),
      // The account service's requests carry the mark by which the block
      // against leaks lets them pass while the tunnel is down.
      httpClient(std::make_unique<HttpClient>(
          std::chrono::seconds(10), 10, "",
          [](int fd) { return platform::MarkSocket(fd, platform::kServiceMark).ok(); })),
      // Its own files are root's and private; the directory, when made here,
      // is the home's owner's and closed to everyone else.
      dataDir(p.dataDir, 0700),
      stateFile(&dataDir, kStateFile, 0600),
      cacheFile(&dataDir, kCacheFile, 0600),
      tunnel(
          TunnelSettings{
              .singboxBin = p.singboxBin,
              .runtimeDir = p.runtimeDir,
              .exitIPServiceURL = p.exitIPServiceURL,
              .connectivityCheckURL = p.connectivityCheckURL,
              .networkSource = p.networkSource,
              .firstReconnectPause = p.firstReconnectPause,
              .firewall = p.firewall,
              .probesThroughTunnelOnly = p.probesThroughTunnelOnly,
              .coreWatchPoll = p.coreWatchPoll,
          },
          &dataDir, this) {}

DesktopClient::~DesktopClient() {
  // Sleeping tasks wake and end; the tunnel's core is ended without the stop's
  // save, so that state.json still tells whether the tunnel was up, and a start
  // that a task of the record begins from now on starts nothing (its core
  // would outlive the waits). The tunnel waits for its own tasks as it goes.
  tasks.Stop();
  tunnel.Close();
  tasks.Wait();
}

void DesktopClient::appendLog(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  const std::string message = StringVPrintf(format, ap);
  va_end(ap);
  appendLogMessage(message);
}

void DesktopClient::appendLogMessage(std::string_view message) {
  std::string line = LocalTimePrefix() + std::string(message);
  MutexLock lock(&mu);
  ringLogs.push_back(std::move(line));
  while (ringLogs.size() > kMaxLogLines) ringLogs.pop_front();
}

void DesktopClient::loadState() {
  // Runs during construction, before any other task exists; the lock is taken
  // only because saving requires it.
  AppState s;
  // A file too large to be ours is as unreadable as a corrupt one.
  Result<std::string> text = dataDir.Read(kStateFile);
  if (text.ok()) ReadAppStateInto(*text, &s);
  s.HardwareID = computeHardwareID(s.HardwareID, machineID);
  StateSave save;
  {
    MutexLock lock(&mu);
    state = s;
    save = prepareStateSaveLocked();
  }
  // A file that already holds the same text with the right mode is left as it
  // is: rewriting it would only cost a start two synced writes.
  (void)saveState(save, /*unlessHeld=*/true);
  MutexLock lock(&mu);
  // Why nothing can be kept beats the failed save's own words.
  if (!dataDir.status().ok()) lastError = kDataDirRefused + dataDir.status().message();
}

DesktopClient::StateSave DesktopClient::prepareStateSaveLocked() {
  return {++stateSaves, WriteAppState(state)};
}

Status DesktopClient::saveStateLocked() {
  const StateSave save = prepareStateSaveLocked();
  const Status written = stateFile.Write(save.seq, save.text);
  // Whatever an earlier save recorded is older than this one.
  stateSaveRecorded = save.seq;
  return written;
}

Status DesktopClient::saveState(const StateSave& save, bool unlessHeld) {
  const Status written = stateFile.Write(save.seq, save.text, unlessHeld);
  MutexLock lock(&mu);
  // A later save's outcome, recorded already, speaks of a newer state.
  if (save.seq > stateSaveRecorded) {
    stateSaveRecorded = save.seq;
    if (!written.ok()) {
      storeError = kNotSaved + written.message();
      lastError = storeError;
    } else {
      // The state in memory is on disk again: an error that said otherwise goes.
      if (!storeError.empty() && lastError == storeError) lastError.clear();
      storeError.clear();
    }
  }
  if (!written.ok()) return Status::Error(kNotSaved + written.message());
  return Status::OK();
}

DesktopClient::TogglesStored DesktopClient::StoreToggles(bool vpnOn, bool aiOn, bool abOn) {
  StateSave save;
  bool restart;
  {
    MutexLock lock(&mu);
    state.VPNOn = vpnOn;
    state.AIOn = aiOn;
    state.ABOn = abOn;
    // The refusal that asked for a mode speaks of the boxes as they were.
    if (lastError == kNoModeError) lastError.clear();
    save = prepareStateSaveLocked();
  }
  Status saved = saveState(save);
  tunnel.MainVPNChanged();
  // A start under way reads the boxes it began with: it is restarted too.
  restart = tunnel.NeedsRestart();
  return {saved, restart};
}

void DesktopClient::RestoreBlock() {
  bool wanted;
  {
    MutexLock lock(&mu);
    wanted = state.WasConnected && !state.DeviceToken.empty();
  }
  (void)tunnel.RestoreBlock(wanted);
}

Status DesktopClient::Unblock() {
  RecordWasConnected(false)();
  return tunnel.RestoreBlock(false);
}

bool DesktopClient::MainVPNOn() {
  MutexLock lock(&mu);
  return state.VPNOn;
}

void DesktopClient::loadCache() {
  Result<std::string> text = dataDir.Read(kCacheFile);
  if (!text.ok()) return;
  Result<ConfigPayload> c = ReadConfigPayload(*text);
  if (!c.ok() || c->Device.VlessUUID.empty()) return;
  MutexLock lock(&mu);
  cfg = std::make_shared<const ConfigPayload>(std::move(c).value());
}

DesktopClient::CacheSave DesktopClient::prepareCacheSaveLocked(
    std::shared_ptr<const ConfigPayload> record) {
  return {++cacheSaves, std::move(record)};
}

void DesktopClient::saveCache(const CacheSave& save) {
  if (save.record == nullptr) {
    (void)cacheFile.Remove(save.seq);
    return;
  }
  // The record never changes once held, so its text can be made here, outside
  // mu. Most refreshes bring the same configuration; its file is then left alone.
  const std::string text = json::WriteIndented(ConfigPayloadToJSON(*save.record));
  (void)cacheFile.Write(save.seq, text, /*unlessHeld=*/true);
}

void DesktopClient::Resume(bool connect) {
  // Without a thread the update check is skipped (the next start checks
  // again) and the automatic connection is made here.
  (void)tasks.Start([this] { CheckUpdate(); });
  bool signedIn;
  {
    MutexLock lock(&mu);
    signedIn = !state.DeviceToken.empty();
  }
  if (!signedIn) return;
  (void)RefreshConfig();
  bool wasConnected;
  {
    MutexLock lock(&mu);
    wasConnected = state.WasConnected;
  }
  if ((connect || wasConnected) && !tasks.Start([this] { (void)StartVPN(); })) (void)StartVPN();
}

void DesktopClient::ShowError(std::string_view message) {
  MutexLock lock(&mu);
  lastError = std::string(message);
}

std::function<void()> DesktopClient::RecordWasConnected(bool up) {
  StateSave save;
  {
    MutexLock lock(&mu);
    state.WasConnected = up;
    save = prepareStateSaveLocked();
  }
  return [this, save] { (void)saveState(save); };  // a failure stands in lastError
}

std::unique_ptr<DesktopClient> NewDesktopClient(std::string_view apiBase, TestSwitches switches) {
  ClientPaths p;
  p.firewall = [dryFirewall = switches.dryFirewall, runtimeDir = p.runtimeDir] {
    return dryFirewall ? DryFirewallBackend() : HostFirewallBackend(runtimeDir);
  };
  p.probesThroughTunnelOnly = !switches.probesAnyRoute;
  if (!switches.probeBase.empty()) {
    p.exitIPServiceURL = switches.probeBase;
    p.connectivityCheckURL = switches.probeBase + "generate_204";
  }
  // Created, as far as it is missing, when the record opens it.
  p.dataDir = resolveDataDir();
  Assets assets = findAssets();
  p.singboxBin = assets.singboxBin;
  p.resDir = assets.resDir;
  std::string_view base = apiBase;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  p.apiBase = std::string(base);
  auto client = std::make_unique<DesktopClient>(p);
  // A process killed while it rewrote a file leaves its temporary copy, which
  // may hold the device token or the proxy credentials; nothing reads it.
  for (std::string_view file : {DesktopClient::kStateFile, DesktopClient::kCacheFile,
                                DesktopClient::kCoreConfigFile}) {
    client->dataDir.RemoveAbandonedTemporaries(file);
  }
  client->loadState();
  client->loadCache();
  client->appendLog("Quenvar Desktop v%s (%s/%s) init sing-box=%s", settings::kVersion.data(),
                    settings::kPlatform.data(), settings::kArch.data(),
                    client->tunnel.singboxBin().c_str());
  if (!client->dataDir.status().ok()) {
    client->appendLog("data directory not opened, nothing is saved: %s",
                      client->dataDir.status().message().c_str());
  }
  return client;
}

}  // namespace quenvar
