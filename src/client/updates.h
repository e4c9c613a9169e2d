// The update manifest.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quenvar {

// One platform's build in the update manifest.
struct ManifestEntry {
  std::string Version;
  std::string URL;
  bool operator==(const ManifestEntry&) const = default;
};
// Reads the update manifest strictly: every member must be an entry (an object
// whose "version" and "url" are strings when present) or null, which reads as an
// empty entry; anything else makes the whole manifest unreadable. Keys are the
// platform names exactly as sent.
Result<std::map<std::string, ManifestEntry>> ReadManifest(std::string_view text);

}  // namespace quenvar
