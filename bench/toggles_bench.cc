// The status poll while the user flips toggles: one thread stores the toggles
// again and again (each store rewrites state.json: write, sync, rename, sync
// of the directory) while the benchmark's thread asks for the status answer.
// Reported per poll (the time of the call alone, not of the pause between
// polls): the median, the 99th percentile and the longest, in microseconds. A
// poll that has to wait for the record's lock while a store syncs the disk
// shows up in the 99th percentile.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/desktop_client.h"

namespace quenvar {
namespace {

// The data directory lies on the disk of the current directory (not in /tmp,
// which may be memory), so that its syncs cost what they cost a user.
class DataDir {
 public:
  DataDir() {
    std::string tmpl = (std::filesystem::current_path() / "toggles-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~DataDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::chrono::microseconds kPollEvery(200);

void BM_StatusPollUnderToggles(benchmark::State& state) {
  DataDir dir;
  ClientPaths p;
  p.dataDir = dir.path();
  auto c = std::make_unique<DesktopClient>(p);
  const bool toggling = state.range(0) != 0;

  std::atomic<bool> stop{false};
  std::atomic<int64_t> stores{0};
  std::thread toggler([&] {
    bool on = false;
    while (toggling && !stop.load(std::memory_order_relaxed)) {
      on = !on;
      (void)c->StoreToggles(on, true, on);
      stores.fetch_add(1, std::memory_order_relaxed);
    }
  });

  // Polls are paced, as the page paces them (only much faster): each one
  // arrives at its own moment, whatever the stores do, and so meets a store's
  // sync as often as the stores hold the record's lock for one. Back-to-back
  // polls would instead come only in the gaps between the stores.
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += kPollEvery;
    std::this_thread::sleep_until(next);
    const auto start = std::chrono::steady_clock::now();
    std::string answer = c->StatusJSON();
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(answer);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  stop = true;
  toggler.join();

  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros.empty() ? 0.0 : micros[static_cast<size_t>(q * (micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.empty() ? 0.0 : micros.back();
  state.counters["stores"] = static_cast<double>(stores.load());
}
// 0: no toggles stored (the poll alone); 1: a stream of stores beside it.
// 10,000 polls, 2 s.
BENCHMARK(BM_StatusPollUnderToggles)->Arg(0)->Arg(1)->Iterations(10000)->UseRealTime();

}  // namespace
}  // namespace quenvar

BENCHMARK_MAIN();
