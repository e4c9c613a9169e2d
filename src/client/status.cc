// The status report that the control page polls.
#include "client/desktop_client.h"
#include "platform/files.h"
#include "platform/host.h"
#include "settings.h"

namespace quenvar {
namespace {

constexpr size_t kCoreLogLines = 25;

}  // namespace

std::string WriteStatusReport(const StatusReport& report) {
  json::Record o = json::Record::object();
  for (const auto& [key, value] : report) o[key] = value;  // map order: sorted
  return json::WriteCompact(o);
}

StatusReport DesktopClient::StatusMap() {
  MutexLock lock(&mu);
  StatusReport r;
  const ConfigPayload* c = cfg.get();
  r["version"] = std::string(settings::kVersion);
  r["platform"] = std::string(settings::kPlatform);
  r["is_root"] = platform::EffectiveUid() == 0;
  r["logged_in"] = !state.DeviceToken.empty();
  r["connected"] = cmd != nullptr && !connecting;
  r["connecting"] = connecting;
  r["stage"] = stage;
  r["exit_ip"] = exitIP;
  r["last_error"] = lastError;
  r["limit_error"] = limitError;
  r["sub_active"] = c != nullptr && c->Active;
  r["days_remaining"] = c != nullptr ? c->DaysLeft : 0;
  r["expires_at"] = c != nullptr ? c->ExpiresAt : std::string();
  std::string device_name = c != nullptr ? c->Device.Name : std::string();
  if (device_name.empty()) {
    Result<std::string> host = platform::Hostname();
    if (host.ok()) device_name = *host;
  }
  r["device_name"] = device_name;
  r["max_devices"] = c != nullptr && c->User.MaxDevices > 0 ? c->User.MaxDevices : int64_t{5};
  r["vpn_on"] = state.VPNOn;
  r["ai_on"] = state.AIOn;
  r["ab_on"] = state.ABOn;
  r["update_available"] = updateAvail;
  r["update_version"] = updateVer;
  r["update_url"] = updateURL;
  r["referral"] = c != nullptr ? ReferralToJSON(c->Referral) : json::Record();

  std::string logs;
  for (size_t i = 0; i < ringLogs.size(); ++i) {
    if (i > 0) logs += '\n';
    logs += ringLogs[i];
  }
  Result<std::string> core = platform::ReadLastLines(logPath, kCoreLogLines);
  if (core.ok() && !core->empty()) {
    logs += "\n--- sing-box ---\n";
    logs += *core;
  }
  r["logs"] = std::move(logs);
  return r;
}

}  // namespace quenvar
