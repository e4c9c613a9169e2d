// Device binding, configuration refresh and sign-out: which account this
// computer belongs to and which account configuration it holds.

#include "client/account.h"

#include "client/desktop_client.h"
#include "config/singbox_config.h"
#include "platform/files.h"
#include "platform/host.h"
#include "settings.h"
#include "util/text.h"

namespace quenvar {
namespace {

constexpr char kBindPath[] = "/api/v1/client/bind";
constexpr char kConfigPath[] = "/api/v1/client/config";
constexpr char kUnbindPath[] = "/api/v1/client/unbind";
constexpr char kInactive[] = "Подписка не активна. Продлите в Личном кабинете.";
constexpr size_t kMaxLoggedErrorBytes = 512;
constexpr char kSignInNotSaved[] =
    "Вход отменён: его не удалось сохранить на этом компьютере. Причина: ";

}  // namespace

std::string BindDeviceName(const Result<std::string>& hostname) {
  if (hostname.ok() && !hostname->empty()) return *hostname;
  std::string name;
  for (char c : settings::kPlatform) {
    name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return name + " Device";
}

Status DesktopClient::Bind(std::string_view code, std::string_view email,
                           std::string_view password) {
  // Without a data directory no token could be kept: the service is not asked
  // for a binding that would have to be given back at once.
  if (!dataDir.status().ok()) return Status::Error(kSignInNotSaved + dataDir.status().message());
  const std::string deviceName = BindDeviceName(platform::Hostname());
  std::string hardwareID;
  {
    MutexLock lock(&mu);
    hardwareID = state.HardwareID;
  }

  std::map<std::string, std::string> body = {
      // The service knows desktop devices by "macos" alone today, whatever
      // the build is for (see settings::kServicePlatform).
      {"platform", std::string(settings::kServicePlatform)},
      {"device_name", deviceName},
      {"hardware_id", hardwareID},
  };
  // A code wins: e-mail and password do not travel with it.
  if (!code.empty()) {
    body["code"] = std::string(code);
  } else {
    body["email"] = std::string(email);
    body["password"] = std::string(password);
  }

  ApiReply reply = apiJSON("POST", kBindPath, body, "");
  if (!reply.error.ok()) {
    if (IsDeviceLimitError(reply.error)) {
      MutexLock lock(&mu);
      limitError = reply.error.message();
    }
    // The service's own words are for the user; anything else is not.
    if (!ServiceSpoke(reply) && !IsDeviceLimitError(reply.error)) {
      return plainServiceError(reply.error);
    }
    return reply.error;
  }

  Result<ConfigPayload> record = ReadConfigPayload(reply.body);
  if (!record.ok()) return plainServiceError(record.status());
  auto held = std::make_shared<const ConfigPayload>(std::move(record).value());
  Status stored;
  CacheSave cached;
  {
    // The token is written while mu is held: memory takes it only once the
    // disk has it, and no other save can be made from a state about to change.
    MutexLock lock(&mu);
    const std::string before = state.DeviceToken;
    state.DeviceToken = held->DeviceToken;
    stored = saveStateLocked();
    if (stored.ok()) {
      cfg = held;
      limitError.clear();
      lastError.clear();
      sessionEnded = false;
      // The state matches the disk now, whatever an earlier save left.
      storeError.clear();
      cached = prepareCacheSaveLocked(held);
    } else {
      // A token kept in memory only would be gone with this process, while
      // the service kept the device bound: the sign-in is undone instead, so
      // that memory, disk and service agree and the user can sign in again.
      state.DeviceToken = before;
    }
  }
  if (!stored.ok()) {
    if (!held->DeviceToken.empty()) {
      (void)apiJSON("POST", kUnbindPath, std::nullopt, held->DeviceToken);
    }
    return Status::Error(kSignInNotSaved + stored.message());
  }
  saveCache(cached);
  appendLogMessage("Bound device #" + std::to_string(held->Device.ID) + " (" +
                   held->Device.Platform + ")");
  return Status::OK();
}

Status DesktopClient::plainServiceError(const Status& technical) {
  // A reply's text can be long; the log keeps a readable excerpt.
  appendLogMessage("вход: " + Excerpt(technical.message(), kMaxLoggedErrorBytes));
  return Status::Error(kServiceUnavailable);
}

Status DesktopClient::RefreshConfig() {
  std::string token;
  uint64_t request = 0;
  {
    MutexLock lock(&mu);
    token = state.DeviceToken;
    request = ++configRequests;
  }
  if (token.empty()) return Status::Error("not logged in");

  ApiReply reply = apiJSON("GET", kConfigPath, std::nullopt, token);

  // The outcome speaks of the binding the request was made with. When a sign-in
  // or sign-out has replaced that binding meanwhile, the outcome is stale: it
  // must neither sign out nor block the newer binding, nor bring back an old
  // account's record.
  if (!reply.error.ok()) {
    if (IsUnauthenticated(reply.error)) {
      signOut(&token);
      return reply.error;
    }
    if (IsDeviceLimitError(reply.error)) {
      MutexLock lock(&mu);
      if (state.DeviceToken == token) {
        limitError = reply.error.message();
        // Readers may hold the old record: they get a changed copy, never a
        // record that changes under them. The cache keeps the service's word.
        if (cfg) {
          auto blocked = std::make_shared<ConfigPayload>(*cfg);
          blocked->Active = false;
          cfg = std::move(blocked);
        }
      }
    }
    return reply.error;
  }

  Result<ConfigPayload> record = ReadConfigPayload(reply.body);
  if (!record.ok()) return record.status();
  auto held = std::make_shared<const ConfigPayload>(std::move(record).value());
  CacheSave cached;
  {
    MutexLock lock(&mu);
    if (state.DeviceToken != token) return Status::OK();
    // A later request's answer came first: it is the newer record, in memory
    // and on disk, and this one would replace it with an older one.
    if (request < configTaken) return Status::OK();
    configTaken = request;
    cfg = held;
    limitError.clear();
    cached = prepareCacheSaveLocked(held);
  }
  saveCache(cached);
  return Status::OK();
}

void DesktopClient::signOut(const std::string* expected) {
  if (expected != nullptr) {
    MutexLock lock(&mu);
    if (state.DeviceToken != *expected) return;
  }
  StopVPN();
  std::string token;
  CacheSave removal;
  StateSave save;
  {
    MutexLock lock(&mu);
    if (expected != nullptr && state.DeviceToken != *expected) return;
    token = state.DeviceToken;
    state.DeviceToken.clear();
    // Only the refusal of a token signs out with one expected.
    sessionEnded = expected != nullptr && !token.empty();
    cfg.reset();
    limitError.clear();
    removal = prepareCacheSaveLocked(nullptr);
    save = prepareStateSaveLocked();
  }
  // The account's configuration goes first: a crash between the two leaves a
  // bound device without a cache (the next start fetches it again), never a
  // signed-out one whose cached credentials the next start would load. A
  // refresh's write of the cache made before is older, so it is dropped.
  saveCache(removal);
  // A failed save leaves the old token on disk; it is unbound below, so the
  // next start's refresh is refused and signs out again. The status report
  // carries the failure meanwhile.
  (void)saveState(save);
  // The device is signed out here already; an unreachable service changes nothing.
  if (!token.empty()) (void)apiJSON("POST", kUnbindPath, std::nullopt, token);
}

void DesktopClient::Logout() { signOut(nullptr); }

Result<json::Value> DesktopClient::PrepareStartDocument() {
  Status refreshed = RefreshConfig();
  if (IsDeviceLimitError(refreshed)) return refreshed;
  // Any other refresh failure (no network, a server error, not logged in)
  // leaves the start with whatever configuration is held.
  std::shared_ptr<const ConfigPayload> config;
  bool vpnOn, aiOn, abOn;
  std::string refusal;
  {
    MutexLock lock(&mu);
    config = cfg;
    vpnOn = state.VPNOn;
    aiOn = state.AIOn;
    abOn = state.ABOn;
    refusal = limitError;
  }
  if (refusal.empty() && (config == nullptr || !config->Active)) refusal = kInactive;
  if (refusal.empty() && !vpnOn && !aiOn) refusal = kNoModeError;
  if (!refusal.empty()) return Status::Error(refusal);
  return BuildSingboxConfig(vpnOn, aiOn, abOn, resDir, std::string(settings::kGeneratorPlatform),
                            *config);
}

}  // namespace quenvar
