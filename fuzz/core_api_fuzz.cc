// The core's control API answers come from a loopback port that another local
// process could hold: any bytes either fail with a reason or read as groups
// and totals that hold together.
#include <cstdlib>

#include "client/core_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenvar;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<CoreGroups> groups = ReadCoreGroups(text);
  if (!groups.ok() && groups.status().message().empty()) std::abort();
  if (groups.ok()) {
    for (const auto& [name, g] : *groups) {
      if (g.delayMs < 0) std::abort();
      if (g.now.empty() && (g.nowTested || g.delayMs != 0)) std::abort();
      if (!g.nowTested && g.delayMs != 0) std::abort();
    }
  }
  Result<CoreTotals> totals = ReadCoreTotals(text);
  if (!totals.ok() && totals.status().message().empty()) std::abort();
  return 0;
}
