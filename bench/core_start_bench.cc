// What a tunnel start pays for handing the core its document by descriptor and
// for the record of the running core: the sealed nameless copy of documents of
// typical and large size, the record written and removed, and the search for
// leftover cores with none to find and with one stale record to clear.
// Needs root (the runtime directory must be root's).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/anonymous_file.h"
#include "platform/core_record.h"

namespace quenvar {
namespace {

class RuntimeDir {
 public:
  RuntimeDir() {
    char tmpl[] = "/tmp/quenvar-core-bench-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    path_ = base_ + "/run";
  }
  ~RuntimeDir() { std::filesystem::remove_all(base_); }
  const std::string& path() const { return path_; }

 private:
  std::string base_, path_;
};

void BM_AnonymousDocument(benchmark::State& state) {
  const std::string document(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    Result<int> fd = platform::CreateAnonymousFile(document, "/nonexistent");
    if (!fd.ok()) {
      state.SkipWithError(fd.status().message().c_str());
      return;
    }
    ::close(*fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A typical account's document is about 13 KB; 8 MiB is one with very long lists.
BENCHMARK(BM_AnonymousDocument)->Arg(16 << 10)->Arg(8 << 20);

void BM_RecordAndForgetCore(benchmark::State& state) {
  RuntimeDir dir;
  for (auto _ : state) {
    Status s = platform::RecordCore(dir.path(), ::getpid());
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    platform::ForgetCore(dir.path());
  }
}
BENCHMARK(BM_RecordAndForgetCore);

void BM_EndLeftoverCores(benchmark::State& state) {
  RuntimeDir dir;
  const bool stale = state.range(0) != 0;
  // A record of a core that has ended, left by a program that has ended too.
  const platform::CoreRecord record{{999999999, 1, "/opt/quenvar-client/sing-box"},
                                    {999999998, 1, ""}};
  for (auto _ : state) {
    if (stale) {
      state.PauseTiming();
      Status s = platform::SaveCoreRecord(dir.path(), record);
      state.ResumeTiming();
      if (!s.ok()) {
        state.SkipWithError(s.message().c_str());
        return;
      }
    }
    Result<std::vector<pid_t>> ended =
        platform::EndLeftoverCores(dir.path(), std::chrono::milliseconds(1000));
    if (!ended.ok() || !ended->empty()) {
      state.SkipWithError(ended.ok() ? "a core was ended" : ended.status().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_EndLeftoverCores)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quenvar

BENCHMARK_MAIN();
