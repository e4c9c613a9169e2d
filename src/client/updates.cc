// The update check against the service's manifest, and the log upload.
#include "client/updates.h"

#include "client/desktop_client.h"
#include "platform/files.h"
#include "settings.h"
#include "util/text.h"

namespace quenvar {
namespace {

constexpr char kManifestPath[] = "/downloads/manifest.json";
constexpr char kLogsPath[] = "/api/v1/client/logs";
constexpr char kCoreLogSeparator[] = "\n=== SING-BOX CORE ===\n";
// The service takes this much of the core's log; the reading could take no
// more anyway (platform::kMaxLogTailBytes).
constexpr size_t kCoreLogTailBytes = 30000;
static_assert(kCoreLogTailBytes <= platform::kMaxLogTailBytes);

}  // namespace

Result<std::map<std::string, ManifestEntry>> ReadManifest(std::string_view text) {
  Result<json::Value> v = json::ParseStrict(text);
  if (!v.ok()) return v.status();
  std::map<std::string, ManifestEntry> entries;
  if (v->is_null()) return entries;  // null is a manifest without entries
  if (!v->is_object()) return json::NotAnObject("the update manifest");
  for (auto it = v->begin(); it != v->end(); ++it) {
    ManifestEntry entry;
    if (!it.value().is_null()) {
      if (!it.value().is_object()) {
        return json::NotAnObject("manifest entry \"" + Excerpt(it.key(), 40) + "\"");
      }
      json::ObjectReader r(it.value(), /*strict=*/true);
      r.String("version", &entry.Version);
      r.String("url", &entry.URL);
      if (!r.status().ok()) return r.status();
    }
    entries[it.key()] = entry;
  }
  return entries;
}

void DesktopClient::CheckUpdate() {
  ApiReply reply = apiJSON("GET", kManifestPath, std::nullopt, "");
  if (!reply.error.ok()) return;
  Result<std::map<std::string, ManifestEntry>> manifest = ReadManifest(reply.body);
  if (!manifest.ok()) return;
  auto found = manifest->find(std::string(settings::kPlatform));
  if (found == manifest->end()) return;
  const ManifestEntry& e = found->second;
  // Any other version is an offer, older ones included: the service decides.
  if (e.Version.empty() || e.Version == settings::kVersion) return;
  MutexLock lock(&mu);
  updateAvail = true;
  updateVer = e.Version;
  updateURL = e.URL;
}

Result<std::string> DesktopClient::SendLogs() {
  std::string token;
  std::string deviceName;
  std::string ring;
  {
    MutexLock lock(&mu);
    token = state.DeviceToken;
    if (cfg) deviceName = cfg->Device.Name;
    bool first = true;
    for (const std::string& line : ringLogs) {
      if (!first) ring.push_back('\n');
      first = false;
      ring += line;
    }
  }
  // The core may be writing while its tail is read; a cut inside a character is
  // sent as replacement characters by the JSON writer.
  Result<std::string> core = dataDir.ReadLogTail(kCoreLogFile, kCoreLogTailBytes);

  std::map<std::string, std::string> body = {
      // As the bind says it (see settings::kServicePlatform).
      {"platform", std::string(settings::kServicePlatform)},
      {"version", std::string(settings::kVersion)},
      {"reason", "manual"},
      {"device_name", deviceName},
      // Words without the core's colour sequences; singbox.log keeps them.
      {"logs", StripTerminalEscapes(ring + kCoreLogSeparator + (core.ok() ? *core : std::string()))},
  };
  ApiReply reply = apiJSON("POST", kLogsPath, body, token);
  if (!reply.error.ok()) return reply.error;

  std::string file;
  Result<json::Value> v = json::ParseStrict(reply.body);
  if (v.ok() && v->is_object()) {
    json::ObjectReader r(*v, /*strict=*/false);
    r.String("file", &file);
  }
  return file;
}

}  // namespace quenvar
