// Cost of reading an account configuration reply: the whole reader (the repair
// and normalisation passes, the parse, the record) against nlohmann's parse
// alone, for a typical reply and for replies near the 2 MiB read limit.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "account/account_config.h"

namespace quenvar {
namespace {

std::string Reply(size_t domains, const std::string& domain) {
  std::string list;
  for (size_t i = 0; i < domains; ++i) {
    if (i) list += ",";
    list += "\"" + domain + std::to_string(i) + "\"";
  }
  return R"({"brand":"Quenvar","active":true,"subscription_expires_at":"2026-03-01T12:00:00Z",)"
         R"("days_remaining":30,"device_token":"tok","user":{"id":7,"email":"a@b.c","max_devices":3},)"
         R"("device":{"id":12,"name":"MacBook","platform":"macos","vless_uuid":"0b9f","hy2_password":"p"},)"
         R"("nodes":{"ru1":{"host":"h1","vless_port":443,"ai_port":8443,"hy2_port":0,"sni":"s",)"
         R"("pbk":"k","sid":"i","hy2_obfs":"o"}},"routing":{"ai_domains":[)" +
         list + R"(]},"links":{"site":"https://x"},"referral":{"percent":20,"url":"u"}})";
}

// A typical reply; one near the limit with plain domains; one near the limit
// whose texts are all escapes (Cyrillic written as \u04xx) and numbers.
const std::string& Input(int which) {
  static const std::string small = Reply(20, "example.com.");
  static const std::string plain = Reply(2000000 / 24, "domain-name.example.");
  static const std::string escaped =
      Reply(2000000 / 60, "\\u0434\\u043e\\u043c\\u0435\\u043d.\\u0440\\u0444.");
  return which == 0 ? small : which == 1 ? plain : escaped;
}

void BM_ReadConfigPayload(benchmark::State& state) {
  const std::string& text = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Result<ConfigPayload> c = ReadConfigPayload(text);
    if (!c.ok()) state.SkipWithError(c.status().message().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadConfigPayload)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOnly)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quenvar

BENCHMARK_MAIN();
