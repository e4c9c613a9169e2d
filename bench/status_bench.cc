// Cost of one answer to the control page's poll: StatusMap (which reads the
// tail of singbox.log) and the JSON text of the answer, for core logs of
// different sizes and for logs that the data directory's owner made (one line
// of 64 MiB, 1 GiB of sparse file); and the JSON writer on its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/desktop_client.h"
#include "client/test_access.h"
#include "json/json.h"

namespace quenvar {
namespace {

// How a log is made: as the core writes it, or as a hostile owner would.
enum class Shape { kCoreLines, kOneLine, kSparse };

// A data directory of its own for each log, removed at the end of the run.
class DataDir {
 public:
  DataDir(size_t log_bytes, Shape shape) {
    char tmpl[] = "/tmp/quenvar-status-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    switch (shape) {
      case Shape::kCoreLines: WriteCoreLog(log(), log_bytes); break;
      case Shape::kOneLine: WriteOneLine(log(), log_bytes); break;
      case Shape::kSparse: {
        int fd = ::open(log().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(log_bytes)) != 0) std::abort();
        ::close(fd);
        break;
      }
    }
  }
  ~DataDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string log() const { return path_ + "/singbox.log"; }

  // Dates the log's last change a minute back: settled, it is read once and
  // then served from the client's copy. Dated a day ahead, it counts as just
  // written and is read again on every call, as while the core is writing it.
  void DateLog(bool settled) const {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += settled ? -60 : 86400;
    struct timespec times[2] = {now, now};
    ::utimensat(AT_FDCWD, log().c_str(), times, 0);
  }

 private:
  // Lines as the core writes them, about the size asked for.
  static void WriteCoreLog(const std::string& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string block;
    for (int i = 0; i < 1000; ++i) {
      block += "+0300 2026-12-22 10:00:00 INFO [" + std::to_string(1000000000 + i) +
               " 12ms] outbound/vless[Proxy]: outbound connection to example.org:443\n";
    }
    // Whole blocks, so that every size ends with the same lines.
    for (size_t written = 0; written < bytes; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // One line without a line feed.
  static void WriteOneLine(const std::string& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (size_t written = 0; written < bytes; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  std::string path_;
};

// A signed-in client with a typical account, a running tunnel's worth of
// connection log lines and the toggles on.
std::unique_ptr<DesktopClient> SignedInClient(const std::string& dir) {
  ClientPaths p;
  p.dataDir = dir;
  auto c = std::make_unique<DesktopClient>(p);
  ConfigPayload cfg;
  cfg.Active = true;
  cfg.DaysLeft = 27;
  cfg.ExpiresAt = "2027-01-18T09:30:00Z";
  cfg.User.MaxDevices = 5;
  cfg.Device.Name = "MacBook Pro";
  cfg.Referral.Code = "QV7K2M";
  cfg.Referral.URL = "https://quenvar.example/r/QV7K2M";
  cfg.Referral.BotURL = "https://t.me/quenvar_bot?start=QV7K2M";
  cfg.Referral.Percent = 10;
  cfg.Referral.ReferralsCount = 3;
  {
    auto lock = testing::Access(c).Lock();
    lock.cfg = std::make_shared<const ConfigPayload>(cfg);
    lock.state.DeviceToken = "a3f1c9e2b7d4";
  }
  testing::Access(c).tunnel().Show(TunnelPhase::kIdle, "Подключено", "203.0.113.30");
  for (int i = 0; i < 12; ++i) c->appendLog("Запуск sing-box (попытка %d) <ru3> & <ru1>", i);
  return c;
}

// The logs, by their index in the benchmarks' first argument.
const struct {
  size_t bytes;
  Shape shape;
} kLogs[] = {
    {0, Shape::kCoreLines},
    {1 << 20, Shape::kCoreLines},
    {100 << 20, Shape::kCoreLines},
    {64 << 20, Shape::kOneLine},
    {size_t{1} << 30, Shape::kSparse},
};
constexpr int kLogCount = sizeof kLogs / sizeof kLogs[0];

DataDir* data_dirs[kLogCount];

// Arguments: the log's index in kLogs, and 1 when it is settled (0: just
// written).
void LogCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"log", "settled"});
  for (int settled : {0, 1}) {
    for (int log = 0; log < kLogCount; ++log) b->Args({log, settled});
  }
}

DesktopClient* ClientFor(benchmark::State& state, std::unique_ptr<DesktopClient>* owned) {
  const DataDir* dir = data_dirs[state.range(0)];
  dir->DateLog(state.range(1) != 0);
  *owned = SignedInClient(dir->path());
  return owned->get();
}

// StatusMap alone: the snapshot of the record and the tail of the core log.
void BM_StatusMap(benchmark::State& state) {
  std::unique_ptr<DesktopClient> owned;
  DesktopClient* c = ClientFor(state, &owned);
  for (auto _ : state) {
    StatusReport r = c->StatusMap();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StatusMap)->Apply(LogCases);

// What the status route does: the report's values and the answer's JSON text.
void BM_StatusAnswer(benchmark::State& state) {
  std::unique_ptr<DesktopClient> owned;
  DesktopClient* c = ClientFor(state, &owned);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body = c->StatusJSON() + "\n";
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusAnswer)->Apply(LogCases);

// The same answer through the map: StatusMap, then the JSON writer on it.
void BM_StatusMapAnswer(benchmark::State& state) {
  std::unique_ptr<DesktopClient> owned;
  DesktopClient* c = ClientFor(state, &owned);
  for (auto _ : state) {
    std::string body = WriteStatusReport(c->StatusMap()) + "\n";
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_StatusMapAnswer)->Apply(LogCases);

// The JSON writer on a status map with a full log text (1 MB core log).
void BM_WriteStatusReport(benchmark::State& state) {
  auto c = SignedInClient(data_dirs[1]->path());
  StatusReport r = c->StatusMap();
  for (auto _ : state) {
    std::string body = WriteStatusReport(r);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(WriteStatusReport(r).size()));
}
BENCHMARK(BM_WriteStatusReport);

}  // namespace
}  // namespace quenvar

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int i = 0; i < quenvar::kLogCount; ++i) {
    quenvar::data_dirs[i] = new quenvar::DataDir(quenvar::kLogs[i].bytes, quenvar::kLogs[i].shape);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int i = 0; i < quenvar::kLogCount; ++i) delete quenvar::data_dirs[i];
  return 0;
}
