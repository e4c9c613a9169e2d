// The status report that the control page polls.
#include "client/status.h"

#include <utility>

#include "client/desktop_client.h"
#include "platform/files.h"
#include "platform/host.h"
#include "settings.h"
#include "util/text.h"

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
  // The tunnel's lock comes before the record's, and is let go at once.
  TunnelView tunnelNow = tunnel.View();

  StatusValues v;
  {
    MutexLock lock(&mu);
    const ConfigPayload* c = cfg.get();
    v.abOn = state.ABOn;
    v.aiOn = state.AIOn;
    v.blocked = tunnelNow.blocked;
    v.connected = tunnelNow.connected();
    v.connecting = tunnelNow.connecting();
    if (c != nullptr) {
      v.daysRemaining = c->DaysLeft;
      v.deviceName = c->Device.Name;
      v.expiresAt = c->ExpiresAt;
      if (c->User.MaxDevices > 0) v.maxDevices = c->User.MaxDevices;
      v.referral = c->Referral;
      v.subActive = c->Active;
    }
    if (v.deviceName.empty() && host.ok()) v.deviceName = *host;
    v.exitIP = std::move(tunnelNow.exitIP);
    v.isRoot = root;
    v.lastError = lastError;
    v.limitError = limitError;
    v.loggedIn = !state.DeviceToken.empty();
    v.logs = connectionLogLocked(core != nullptr ? kCoreLogSeparator.size() + core->size() : 0);
    v.sessionEnded = sessionEnded;
    v.stage = std::move(tunnelNow.stage);
    v.tunnelVerified = tunnelNow.verified && tunnelNow.connected();
    v.updateAvailable = updateAvail;
    v.updateURL = updateURL;
    v.updateVersion = updateVer;
    v.vpnOn = state.VPNOn;
  }
  if (core != nullptr && !core->empty()) {
    v.logs += kCoreLogSeparator;
    v.logs += *core;
  }
  // The core colours its lines; the page shows words, not escape sequences.
  // (singbox.log itself keeps what the core wrote.)
  v.logs = StripTerminalEscapes(v.logs);
  return v;
}

namespace {

// The status report's keys, each spelled here once, in sorted order, with the
// value each takes from v. Both the map and the straight writer are made
// from this list, so that they can never differ in a key.
template <class Sink>
void VisitStatus(const StatusValues& v, Sink& sink) {
  sink.Bool("ab_on", v.abOn);
  sink.Bool("ai_on", v.aiOn);
  sink.Bool("blocked", v.blocked);
  sink.Bool("connected", v.connected);
  sink.Bool("connecting", v.connecting);
  sink.Int("days_remaining", v.daysRemaining);
  sink.Text("device_name", v.deviceName);
  sink.Text("exit_ip", v.exitIP);
  sink.Text("expires_at", v.expiresAt);
  sink.Bool("is_root", v.isRoot);
  sink.Text("last_error", v.lastError);
  sink.Text("limit_error", v.limitError);
  sink.Bool("logged_in", v.loggedIn);
  sink.Text("logs", v.logs);
  sink.Int("max_devices", v.maxDevices);
  sink.Text("platform", settings::kPlatform);
  sink.Referral("referral", v.referral);
  sink.Bool("session_ended", v.sessionEnded);
  sink.Text("stage", v.stage);
  sink.Bool("sub_active", v.subActive);
  sink.Bool("tunnel_verified", v.tunnelVerified);
  sink.Bool("update_available", v.updateAvailable);
  sink.Text("update_url", v.updateURL);
  sink.Text("update_version", v.updateVersion);
  sink.Text("version", settings::kVersion);
  sink.Bool("vpn_on", v.vpnOn);
}

// Puts each value into the map; keys come in their sorted order, so each goes
// at the end.
struct MapSink {
  StatusReport* r;
  void Put(const char* key, json::Record value) {
    r->emplace_hint(r->end(), key, std::move(value));
  }
  void Bool(const char* key, bool b) { Put(key, b); }
  void Int(const char* key, int64_t n) { Put(key, n); }
  void Text(const char* key, std::string_view s) { Put(key, std::string(s)); }
  void Referral(const char* key, const std::optional<ReferralInfo>& referral) {
    Put(key, referral ? ReferralToJSON(*referral) : json::Record());
  }
};

// Writes each member straight into the text, without a map in between.
struct TextSink {
  std::string* out;
  // The keys need no escapes.
  void Key(const char* k) {
    *out += out->empty() ? "{\"" : ",\"";
    *out += k;
    *out += "\":";
  }
  void Bool(const char* k, bool b) {
    Key(k);
    *out += b ? "true" : "false";
  }
  void Int(const char* k, int64_t n) {
    Key(k);
    json::AppendCompact(json::Record(n), out);
  }
  void Text(const char* k, std::string_view s) {
    Key(k);
    json::AppendString(s, out);
  }
  void Referral(const char* k, const std::optional<ReferralInfo>& referral) {
    Key(k);
    if (referral) {
      json::AppendCompact(ReferralToJSON(*referral), out);
    } else {
      *out += "null";
    }
  }
};

}  // namespace

StatusReport StatusReportOf(const StatusValues& v) {
  StatusReport r;
  MapSink sink{&r};
  VisitStatus(v, sink);
  return r;
}

std::string WriteStatusValues(const StatusValues& v) {
  std::string out;
  out.reserve(640 + v.logs.size() + v.lastError.size() + v.updateURL.size());
  TextSink sink{&out};
  VisitStatus(v, sink);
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
