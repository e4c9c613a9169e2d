// Watching the running core through its control API: a selection group whose
// member fails is made to test its members at once (instead of at its next
// round, up to a minute later), so traffic leaves the failed node within
// seconds; and when the member carrying the main traffic changes, the exit
// address is asked again.
//
// The core forgets a member's last test result when a connection through it
// fails; a group whose current member has no result while another member has
// one is therefore one whose member has just failed.
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "client/core_api.h"
#include "client/desktop_client.h"
#include "config/singbox_config.h"
#include "platform/crypto.h"
#include "platform/host.h"
#include "platform/tunnel_host.h"
#include "util/text.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kWatchEvery(1000);
// A group is re-tested at most this often, so members that are all down cost
// one round per group every few seconds.
constexpr milliseconds kRetestEvery(3000);
constexpr milliseconds kRetestTimeout(5000);
constexpr const char* kWatchedGroups[] = {"Proxy", "AI-Out"};

// Asking the exit address again: the limits of the start's probe.
constexpr milliseconds kExitTimeout(5000);
constexpr int kExitAttempts = 2;
constexpr milliseconds kExitPause(1200);
constexpr size_t kExitMaxBody = 64;
constexpr size_t kExitMaxAnswer = 45;

constexpr size_t kSecretBytes = 16;

std::string HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace

CoreAPIEndpoint DesktopClient::prepareRunDocument(json::Value* document) {
  if (!platform::HostHasIPv6()) DropTunIPv6(document);
  // A new port and secret for every run: a secret is never reused, and a dying
  // core cannot hold the port of the next one.
  CoreAPIEndpoint endpoint;
  Result<int> port = platform::FreeLoopbackPort();
  Result<std::string> secret = platform::RandomBytes(kSecretBytes);
  if (!port.ok() || !secret.ok()) return endpoint;
  endpoint.port = *port;
  endpoint.secret = HexOf(*secret);
  AddCoreAPI(endpoint, document);
  return endpoint;
}

void DesktopClient::superviseCore(std::shared_ptr<CoreProcess> process) {
  CoreAPI api(process->api());
  std::map<std::string, Clock::time_point> lastRetest;
  // The failed member each group last reported.
  std::map<std::string, std::string> reported;
  std::string mainNow;
  for (;;) {
    if (!tasks.Sleep(kWatchEvery)) return;
    Result<CoreGroups> groups = api.Groups();
    bool probePending;
    {
      MutexLock lock(&mu);
      if (cmd != process) return;
      probePending = connecting;
      if (groups.ok()) coreGroups = *groups;
    }
    if (!groups.ok()) continue;

    for (const char* name : kWatchedGroups) {
      auto g = groups->find(name);
      if (g == groups->end() || g->second.now.empty()) continue;
      if (g->second.nowTested) {
        reported.erase(name);
        continue;
      }
      // Before the group's first round ends no member has a result, which is
      // no failure; with no member answering there is nowhere to move to, and
      // the group's own rounds go on.
      if (!g->second.anyTested) continue;
      const Clock::time_point now = Clock::now();
      auto last = lastRetest.find(name);
      if (last != lastRetest.end() && now - last->second < kRetestEvery) continue;
      lastRetest[name] = now;
      Status retested = api.Retest(name, kRetestTimeout);
      // Once per failed member: with every member down the re-tests go on.
      if (std::exchange(reported[name], g->second.now) != g->second.now) {
        appendLog("%s: %s failed, members re-tested%s%s", name, g->second.now.c_str(),
                  retested.ok() ? "" : ": ", retested.ok() ? "" : retested.message().c_str());
      }
    }

    auto main = groups->find("Proxy");
    if (main == groups->end() || main->second.now.empty()) continue;
    const std::string previous = std::exchange(mainNow, main->second.now);
    // The probe of the start asks for the first address itself.
    if (previous.empty() || previous == mainNow || probePending) continue;
    appendLog("Proxy: traffic moved from %s to %s", previous.c_str(), mainNow.c_str());
    (void)tasks.Start([this, process] { reaskExitIP(process); });
  }
}

void DesktopClient::reaskExitIP(std::shared_ptr<CoreProcess> process) {
  HttpClient client(kExitTimeout);
  std::string address;
  for (int attempt = 0; attempt < kExitAttempts && address.empty(); ++attempt) {
    if (attempt > 0 && !tasks.Sleep(kExitPause)) return;
    {
      MutexLock lock(&mu);
      if (cmd != process) return;
    }
    HttpRequest request;
    request.url = exitIPServiceURL;
    request.max_body = kExitMaxBody;
    Result<HttpResponse> response = client.Do(request);
    if (!response.ok()) continue;
    std::string_view answer = TrimSpace(response->body);
    if (!answer.empty() && answer.size() <= kExitMaxAnswer) address = std::string(answer);
  }
  MutexLock lock(&mu);
  // The old address is no longer the exit: without an answer none is shown.
  if (cmd == process && !connecting) exitIP = address;
}

}  // namespace quenvar
