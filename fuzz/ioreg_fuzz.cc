// ioreg's output: whatever it prints, the UUID found is a non-empty run of
// characters other than double quotes, or nothing.
#include <cstdlib>

#include "client/desktop_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  std::string uuid = quenvar::ExtractPlatformUUID(out);
  if (uuid.find('"') != std::string::npos) std::abort();
  if (!uuid.empty() && out.find(uuid) == std::string_view::npos) std::abort();
  return 0;
}
