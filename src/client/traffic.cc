// The traffic report: what the running tunnel carries and through which exit,
// for the control page's traffic block. Figures come from the core's control
// API; the rates are the change of the byte totals between two reports.
#include <chrono>

#include "client/core_api.h"
#include "client/desktop_client.h"

namespace quenvar {
namespace {

using Clock = std::chrono::steady_clock;

// Reports closer together than this reuse the last reading: a short interval
// would make the rates jump.
constexpr std::chrono::milliseconds kShortestRateInterval(500);
// Older samples say nothing about the current rate.
constexpr std::chrono::milliseconds kLongestRateInterval(10000);

json::Record GroupRecord(const CoreGroups& groups, const char* name) {
  json::Record g = json::Record::object();
  auto it = groups.find(name);
  g["name"] = it == groups.end() ? std::string() : it->second.now;
  g["delay_ms"] = it == groups.end() ? 0 : it->second.delayMs;
  return g;
}

}  // namespace

json::Record DesktopClient::TrafficReport() {
  std::shared_ptr<CoreProcess> process;
  CoreGroups groups;
  bool up = false;
  {
    MutexLock lock(&mu);
    process = cmd;
    up = cmd != nullptr && !connecting;
    groups = coreGroups;
  }
  // The run's own facts, constant in the process.
  const CoreAPIEndpoint endpoint = up ? process->api() : CoreAPIEndpoint();
  const int64_t since = up ? process->startedAt() : 0;

  // One reading of the core at a time, and none while the last one is fresh:
  // however often the route is asked, the core is asked at most twice a second.
  CoreTotals totals;
  int64_t upRate = 0, downRate = 0;
  if (up && endpoint.port != 0) {
    MutexLock lock(&trafficMu);
    TrafficSample& s = trafficSample;
    const bool sameCore = s.process.lock() == process;
    if (sameCore && Clock::now() - s.at < kShortestRateInterval) {
      totals = s.totals;
      upRate = s.upRate;
      downRate = s.downRate;
    } else if (Result<CoreTotals> read = CoreAPI(endpoint).Totals(); read.ok()) {
      totals = *read;
      const Clock::time_point now = Clock::now();
      const auto elapsed = now - s.at;
      if (sameCore && elapsed <= kLongestRateInterval && totals.upload >= s.totals.upload &&
          totals.download >= s.totals.download) {
        const double seconds = std::chrono::duration<double>(elapsed).count();
        upRate = static_cast<int64_t>((totals.upload - s.totals.upload) / seconds);
        downRate = static_cast<int64_t>((totals.download - s.totals.download) / seconds);
      }
      s = TrafficSample{process, now, totals, upRate, downRate};
    }
  }

  json::Record r = json::Record::object();
  r["connected"] = up;
  r["connected_since"] = up ? since : 0;
  r["main"] = GroupRecord(up ? groups : CoreGroups(), "Proxy");
  r["ai"] = GroupRecord(up ? groups : CoreGroups(), "AI-Out");
  r["upload_rate"] = upRate;
  r["download_rate"] = downRate;
  r["upload_total"] = totals.upload;
  r["download_total"] = totals.download;
  return r;
}

}  // namespace quenvar
