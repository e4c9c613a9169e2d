// What the block against leaks costs a start and a restart: one change of the
// rules put in force through nft (the start's block; a new tunnel interface),
// and a change of the state that the Linux rules do not tell (a core's start
// or end, as a restart makes), which puts nothing in force. Also a reading of
// the rules, which follows every change and every announcement of one.
//
// Runs in a network namespace of its own (made at startup), never on the
// host's rules; needs root and nft. Elsewhere it skips.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/firewall.h"

namespace quenvar {
namespace {

bool g_private = false;

FirewallState Blocking(bool core, std::string interface) {
  return {.blocking = true, .corePasses = core, .tunnelInterface = std::move(interface)};
}

void BM_BlockChange(benchmark::State& state) {
  if (!g_private) {
    state.SkipWithError("needs root and a network namespace of its own");
    return;
  }
  const bool rulesChange = state.range(0) != 0;
  Firewall firewall(HostFirewallBackend("/nonexistent"), [](std::string_view) {});
  firewall.Want(Blocking(false, "tun0"));
  if (Status s = firewall.Sync(); !s.ok()) {
    state.SkipWithError(s.message().c_str());
    return;
  }
  int i = 0;
  for (auto _ : state) {
    ++i;
    // A new interface name changes the rules; a core's start or end does not.
    firewall.Want(rulesChange ? Blocking(false, i % 2 ? "tun1" : "tun0") : Blocking(i % 2, "tun0"));
    Status s = firewall.Sync();
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
  }
  firewall.Want(FirewallState{});
  (void)firewall.Sync();
}
BENCHMARK(BM_BlockChange)->ArgName("rules_change")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReadRules(benchmark::State& state) {
  if (!g_private) {
    state.SkipWithError("needs root and a network namespace of its own");
    return;
  }
  Firewall firewall(HostFirewallBackend("/nonexistent"), [](std::string_view) {});
  firewall.Want(Blocking(true, "tun0"));
  if (Status s = firewall.Sync(); !s.ok()) {
    state.SkipWithError(s.message().c_str());
    return;
  }
  for (auto _ : state) {
    Result<std::string> rules = platform::ReadFirewallRules();
    if (!rules.ok()) {
      state.SkipWithError(rules.status().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(rules);
  }
  firewall.Want(FirewallState{});
  (void)firewall.Sync();
}
BENCHMARK(BM_ReadRules)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenvar

int main(int argc, char** argv) {
  // The rules go into a network namespace that only this process uses.
  quenvar::g_private = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 &&
                       ::access("/usr/sbin/nft", X_OK) == 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
