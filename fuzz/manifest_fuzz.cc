// The update manifest is read strictly: any bytes either fail or give a map of
// entries, and an accepted manifest written back reads as the same map.
#include <cstdlib>

#include "client/desktop_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenvar;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<std::map<std::string, ManifestEntry>> m = ReadManifest(text);
  if (!m.ok()) {
    if (m.status().message().empty()) std::abort();  // every refusal says why
    return 0;
  }
  json::Value back = json::Value::object();
  for (const auto& [platform, entry] : *m) {
    back[platform] = json::Value{{"version", entry.Version}, {"url", entry.URL}};
  }
  Result<std::map<std::string, ManifestEntry>> again = ReadManifest(json::WriteCompact(back));
  if (!again.ok() || *again != *m) std::abort();
  // An accepted manifest stays accepted with anything JSON allows around it.
  std::string padded = " \n" + std::string(text) + "\t ";
  Result<std::map<std::string, ManifestEntry>> spaced = ReadManifest(padded);
  if (!spaced.ok() || *spaced != *m) std::abort();
  return 0;
}
