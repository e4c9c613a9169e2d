// Cost of producing the core configuration document: BuildSingboxConfig plus
// the indented serialisation that the tunnel start writes to singbox.json.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/singbox_config.h"
#include "json/json.h"

namespace quenvar {
namespace {

using Strings = std::vector<std::string>;

// A resource directory with the four rule-set files, as an install has it.
class ResourceDir {
 public:
  ResourceDir() {
    char tmpl[] = "/tmp/quenvar-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    for (const char* f : {"geosite-category-ru.srs", "geoip-ru.srs", "geosite-cn.srs", "geoip-cn.srs"}) {
      std::ofstream(path_ + "/" + f) << "x";
    }
  }
  ~ResourceDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Made by main for the whole run, so that the directory is removed at the end.
const ResourceDir* resource_dir = nullptr;

const ResourceDir& Res() { return *resource_dir; }

NodeConfig Node(const char* host, const char* obfs) {
  return {.Host = host, .Vless = 443, .AI = 8443, .Hy2 = 4443, .SNI = "www.lamoda.ru",
          .PBK = "nOJivoI9jpsZcwGIRvYp4SUKXGLsMxGcybswhzdU9gw", .SID = "491c311fde124b4d",
          .Hy2Obfs = obfs};
}

ConfigPayload TypicalAccount() {
  ConfigPayload c;
  c.Active = true;
  c.Device.VlessUUID = "86cbd56a-d1eb-47b0-81c2-c88c50a11e9f";
  c.Device.Hy2Password = "hy2-device-7c41";
  c.Nodes = std::map<std::string, NodeConfig>{{"ru3", Node("203.0.113.30", "sal-ru3")},
                                              {"ru1", Node("203.0.113.10", "")}};
  c.Routing.AIDomains = Strings{"openai.com", "chatgpt.com", "anthropic.com", "claude.ai",
                                "gemini.google.com", "perplexity.ai"};
  c.Routing.DirectHeavyDomains = Strings{"steamcontent.com", "steampowered.com", "gog.com"};
  c.Routing.DirectRUDomains = Strings{"lenta.ru", "kinopoisk.ru", "2gis.ru", "hh.ru", "avito.ru"};
  c.Routing.RelayIPs = Strings{"198.51.100.20", "198.51.100.21", "198.51.100.22", "198.51.100.23"};
  c.Routing.DirectIPs = Strings{"192.0.2.55", "192.0.2.56", "192.0.2.57"};
  return c;
}

std::string Address(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "198.%d.%d.%d", 18 + (i >> 16 & 1), i >> 8 & 255, i & 255);
  return buf;
}

// Every routing list of the account holds n entries; one in ten repeats an
// earlier entry and one in ten is padded with spaces, so the merges have work.
ConfigPayload LargeAccount(int n) {
  ConfigPayload c = TypicalAccount();
  Strings ai, heavy, ru, relay, direct;
  for (int i = 0; i < n; ++i) {
    int k = i % 10 == 9 ? i / 2 : i;
    std::string pad = i % 10 == 4 ? " " : "";
    std::string id = std::to_string(k);
    ai.push_back("ai" + id + ".example.com");
    heavy.push_back(pad + "cdn" + id + ".example.net" + pad);
    ru.push_back(pad + "site" + id + ".example.ru" + pad);
    relay.push_back(Address(k));
    direct.push_back(pad + Address(k + n) + pad);
  }
  c.Routing.AIDomains = ai;
  c.Routing.DirectHeavyDomains = heavy;
  c.Routing.DirectRUDomains = ru;
  c.Routing.RelayIPs = relay;
  c.Routing.DirectIPs = direct;
  return c;
}

void BuildAndWrite(benchmark::State& state, const ConfigPayload& cfg) {
  size_t bytes = 0;
  for (auto _ : state) {
    json::Value doc = BuildSingboxConfig(true, true, true, Res().path(), "darwin", cfg);
    std::string text = json::WriteIndented(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_TypicalAccount(benchmark::State& state) { BuildAndWrite(state, TypicalAccount()); }
BENCHMARK(BM_TypicalAccount)->Unit(benchmark::kMicrosecond);

void BM_LargeRoutingLists(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BuildAndWrite(state, LargeAccount(n));
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * 5 * n);  // routing entries
  state.counters["entries"] = 5.0 * n;
}
// 2,000 and 20,000 per list are 10,000 and 100,000 routing entries in all.
BENCHMARK(BM_LargeRoutingLists)
    ->Arg(1000)->Arg(2000)->Arg(10000)->Arg(20000)->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The two halves on their own, for the largest lists.
void BM_BuildOnly(benchmark::State& state) {
  const ConfigPayload cfg = LargeAccount(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    json::Value doc = BuildSingboxConfig(true, true, true, Res().path(), "darwin", cfg);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_BuildOnly)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_WriteOnly(benchmark::State& state) {
  const json::Value doc = BuildSingboxConfig(true, true, true, Res().path(), "darwin",
                                             LargeAccount(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    std::string text = json::WriteIndented(doc);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteOnly)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenvar

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quenvar::ResourceDir res;
  quenvar::resource_dir = &res;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
