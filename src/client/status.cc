// The status report that the control page polls.
#include "client/desktop_client.h"
#include "platform/files.h"
#include "platform/host.h"
#include "settings.h"

namespace quenvar {
namespace {

constexpr size_t kCoreLogLines = 25;
constexpr std::string_view kCoreLogSeparator = "\n--- sing-box ---\n";

}  // namespace

std::string WriteStatusReport(const StatusReport& report) {
  std::string out;
  auto logs = report.find("logs");
  const bool text = logs != report.end() && logs->second.is_string();
  out.reserve(1024 + (text ? logs->second.get_ref<const std::string&>().size() : 0));
  out.push_back('{');
  for (const auto& [key, value] : report) {  // map order: sorted
    if (out.size() > 1) out.push_back(',');
    json::AppendString(key, &out);
    out.push_back(':');
    json::AppendCompact(value, &out);
  }
  out.push_back('}');
  return out;
}

StatusValues DesktopClient::statusValues() {
  // What comes from the operating system is asked before the record is
  // locked, so that the lock covers copying only.
  std::shared_ptr<const std::string> core = coreLogTail();
  Result<std::string> host = platform::Hostname();
  const bool root = platform::EffectiveUid() == 0;

  StatusValues v;
  {
    MutexLock lock(&mu);
    const ConfigPayload* c = cfg.get();
    v.abOn = state.ABOn;
    v.aiOn = state.AIOn;
    v.connected = cmd != nullptr && !connecting;
    v.connecting = connecting;
    if (c != nullptr) {
      v.daysRemaining = c->DaysLeft;
      v.deviceName = c->Device.Name;
      v.expiresAt = c->ExpiresAt;
      if (c->User.MaxDevices > 0) v.maxDevices = c->User.MaxDevices;
      v.referral = c->Referral;
      v.subActive = c->Active;
    }
    if (v.deviceName.empty() && host.ok()) v.deviceName = *host;
    v.exitIP = exitIP;
    v.isRoot = root;
    v.lastError = lastError;
    v.limitError = limitError;
    v.loggedIn = !state.DeviceToken.empty();
    v.logs = connectionLogLocked(core != nullptr ? kCoreLogSeparator.size() + core->size() : 0);
    v.stage = stage;
    v.updateAvailable = updateAvail;
    v.updateURL = updateURL;
    v.updateVersion = updateVer;
    v.vpnOn = state.VPNOn;
  }
  if (core != nullptr && !core->empty()) {
    v.logs += kCoreLogSeparator;
    v.logs += *core;
  }
  return v;
}

StatusReport StatusReportOf(const StatusValues& v) {
  StatusReport r;
  // Keys are added in their sorted order, each at the end of the map.
  auto put = [&r](const char* key, json::Record value) {
    r.emplace_hint(r.end(), key, std::move(value));
  };
  put("ab_on", v.abOn);
  put("ai_on", v.aiOn);
  put("connected", v.connected);
  put("connecting", v.connecting);
  put("days_remaining", v.daysRemaining);
  put("device_name", v.deviceName);
  put("exit_ip", v.exitIP);
  put("expires_at", v.expiresAt);
  put("is_root", v.isRoot);
  put("last_error", v.lastError);
  put("limit_error", v.limitError);
  put("logged_in", v.loggedIn);
  put("logs", v.logs);
  put("max_devices", v.maxDevices);
  put("platform", std::string(settings::kPlatform));
  put("referral", v.referral ? ReferralToJSON(*v.referral) : json::Record());
  put("stage", v.stage);
  put("sub_active", v.subActive);
  put("update_available", v.updateAvailable);
  put("update_url", v.updateURL);
  put("update_version", v.updateVersion);
  put("version", std::string(settings::kVersion));
  put("vpn_on", v.vpnOn);
  return r;
}

std::string WriteStatusValues(const StatusValues& v) {
  std::string out;
  out.reserve(640 + v.logs.size() + v.lastError.size() + v.updateURL.size());
  // The keys need no escapes.
  auto key = [&out](const char* k) {
    out += out.empty() ? "{\"" : ",\"";
    out += k;
    out += "\":";
  };
  auto boolean = [&](const char* k, bool b) {
    key(k);
    out += b ? "true" : "false";
  };
  auto text = [&](const char* k, std::string_view s) {
    key(k);
    json::AppendString(s, &out);
  };
  auto integer = [&](const char* k, int64_t n) {
    key(k);
    json::AppendCompact(json::Record(n), &out);
  };
  boolean("ab_on", v.abOn);
  boolean("ai_on", v.aiOn);
  boolean("connected", v.connected);
  boolean("connecting", v.connecting);
  integer("days_remaining", v.daysRemaining);
  text("device_name", v.deviceName);
  text("exit_ip", v.exitIP);
  text("expires_at", v.expiresAt);
  boolean("is_root", v.isRoot);
  text("last_error", v.lastError);
  text("limit_error", v.limitError);
  boolean("logged_in", v.loggedIn);
  text("logs", v.logs);
  integer("max_devices", v.maxDevices);
  text("platform", settings::kPlatform);
  key("referral");
  if (v.referral) {
    json::AppendCompact(ReferralToJSON(*v.referral), &out);
  } else {
    out += "null";
  }
  text("stage", v.stage);
  boolean("sub_active", v.subActive);
  boolean("update_available", v.updateAvailable);
  text("update_url", v.updateURL);
  text("update_version", v.updateVersion);
  text("version", settings::kVersion);
  boolean("vpn_on", v.vpnOn);
  out.push_back('}');
  return out;
}

StatusReport DesktopClient::StatusMap() { return StatusReportOf(statusValues()); }

std::string DesktopClient::StatusJSON() { return WriteStatusValues(statusValues()); }

std::string DesktopClient::connectionLogLocked(size_t room) {
  size_t size = room;
  for (const std::string& line : ringLogs) size += line.size() + 1;
  std::string logs;
  logs.reserve(size);
  for (size_t i = 0; i < ringLogs.size(); ++i) {
    if (i > 0) logs += '\n';
    logs += ringLogs[i];
  }
  return logs;
}

std::shared_ptr<const std::string> DesktopClient::coreLogTail() {
  // Neither the file's stamp nor its reading happens under the lock: it only
  // guards the kept copy, which many requests may want at once.
  Result<platform::FileStamp> stamp = dataDir.LogStamp(kCoreLogFile);
  std::shared_ptr<const std::string> text;
  if (stamp.ok()) {
    {
      MutexLock lock(&coreLogMu);
      if (coreLogRead.reusable && *stamp == coreLogRead.stamp) return coreLogRead.text;
    }
    // The stamp is taken before the reading: a write in between gives the next
    // call another stamp, so the newer text is read again then.
    Result<std::string> read = dataDir.ReadLogLastLines(kCoreLogFile, kCoreLogLines);
    if (read.ok()) text = std::make_shared<const std::string>(std::move(read).value());
  }
  MutexLock lock(&coreLogMu);
  coreLogRead = {stamp.ok() ? *stamp : platform::FileStamp(), text,
                 text != nullptr && platform::StampSettled(*stamp)};
  return text;
}

}  // namespace quenvar
