// A client of the running core's control API (its Clash-compatible one) on
// 127.0.0.1: which member each selection group uses and how fast it answered,
// a re-test of a group, and the byte totals since the core started.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "config/singbox_config.h"
#include "net/http_client.h"
#include "util/status.h"

namespace quenvar {

// One selection group as the core reports it.
struct CoreGroup {
  std::string now;        // the member carrying new connections; empty before the first test
  bool nowTested = false;  // the core holds a test result for that member
  int64_t delayMs = 0;    // its last measured delay; 0 when it has none
  // Some member has a test result: the group's first round has ended.
  bool anyTested = false;
  bool operator==(const CoreGroup&) const = default;
};
using CoreGroups = std::map<std::string, CoreGroup>;

struct CoreTotals {
  int64_t upload = 0;
  int64_t download = 0;
  bool operator==(const CoreTotals&) const = default;
};

// Reads the answer of GET /proxies: every outbound that has a "now" member is a
// group, its members listed in "all". A member's delay is the last element of
// its "history".
Result<CoreGroups> ReadCoreGroups(std::string_view body);
// Reads the answer of GET /connections: "uploadTotal" and "downloadTotal".
Result<CoreTotals> ReadCoreTotals(std::string_view body);

class CoreAPI {
 public:
  explicit CoreAPI(CoreAPIEndpoint endpoint);

  Result<CoreGroups> Groups() const;
  // Asks the core to test the group's members now (those without a fresh
  // result); the group then moves to the fastest member that answered. Waits
  // for the test, at most timeout.
  Status Retest(const std::string& group, std::chrono::milliseconds timeout) const;
  Result<CoreTotals> Totals() const;

 private:
  Result<std::string> Get(const std::string& path, const HttpClient& client,
                          size_t maxBody) const;

  const CoreAPIEndpoint endpoint_;
  const HttpClient client_;
  const HttpClient slowClient_;  // for re-tests, which wait for the members
};

}  // namespace quenvar
