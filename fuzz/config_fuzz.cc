// The account configuration is read strictly (cache file and service replies);
// whatever is accepted must be written and read back to the same record.
#include <cstdlib>

#include "account/account_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenvar;
  Result<ConfigPayload> c =
      ReadConfigPayload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c.ok()) return 0;
  std::string text = json::WriteIndented(ConfigPayloadToJSON(*c));
  Result<ConfigPayload> back = ReadConfigPayload(text);
  if (!back.ok() || !(*back == *c)) std::abort();
  if (json::WriteIndented(ConfigPayloadToJSON(*back)) != text) std::abort();
  return 0;
}
