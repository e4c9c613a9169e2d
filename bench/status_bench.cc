// Cost of one answer to the control page's poll: StatusMap (which reads the
// tail of singbox.log) and the JSON text of the answer, for core logs of
// different sizes and for logs that the data directory's owner made (one line
// of 64 MiB, 1 GiB of sparse file); the JSON writer on its own; and the lookup
// of the peer's owner that the local server makes once for every connection
// it accepts.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/desktop_client.h"
#include "client/test_access.h"
#include "json/json.h"
#include "platform/net.h"
#include "platform/peer.h"
#include "platform/resources.h"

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

#ifdef __linux__
// Loopback connections held open: a listener on 127.0.0.1 and n connections
// to it, both ends of each in this process. ok() is false when they could not
// all be made (the limit on descriptors, most often).
class Connections {
 public:
  explicit Connections(int n) {
    listener_ = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      CloseAll();
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int client = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
      if (client >= 0) fds_.push_back(client);
      const int server =
          client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
              ? -1
              : ::accept(listener_, nullptr, nullptr);
      if (server < 0) {
        CloseAll();  // the descriptors go back for the other benchmarks
        return;
      }
      fds_.push_back(server);
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }
  ~Connections() { CloseAll(); }
  // The server's end of the first connection.
  int First() const { return fds_.at(1); }

 private:
  void CloseAll() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  int listener_ = -1;
  std::vector<int> fds_;
  bool ok_ = false;
};

// The lookup the local server makes once per accepted connection, for one
// connection while others more are open on the machine: by sock_diag (what
// the server uses), and by the /proc/net/tcp and tcp6 tables alone (where the
// kernel has no sock_diag), which are read until the peer's row, wherever the
// kernel's hash puts it.
void BM_PeerOwner(benchmark::State& state) {
  const bool tables = state.range(0) != 0;
  const int others = static_cast<int>(state.range(1));
  static std::map<int, std::unique_ptr<Connections>> kept;  // made once per count
  static std::mutex keptMu;
  Connections* open;
  {
    std::lock_guard<std::mutex> lock(keptMu);
    std::unique_ptr<Connections>& made = kept[others];
    if (made == nullptr) made = std::make_unique<Connections>(others + 1);
    open = made.get();
  }
  if (!open->ok()) {
    state.SkipWithError("too few descriptors for the connections (ulimit -n)");
    return;
  }
  Result<platform::TcpEnds> ends = platform::EndsOf(open->First());
  if (!ends.ok()) std::abort();
  // Every TCP socket of the machine is a row (other programs' too, and those
  // in TIME_WAIT).
  size_t rows = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    for (std::string line; std::getline(in, line);) ++rows;
    if (rows > 0) --rows;  // the header
  }
  if (state.thread_index() == 0) state.counters["table_rows"] = static_cast<double>(rows);
  for (auto _ : state) {
    Result<uint32_t> owner = tables ? platform::OwnerOfPeerByProcNet(*ends)
                                    : platform::OwnerOfPeer(*ends);
    if (!owner.ok()) {
      state.SkipWithError(owner.status().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(BM_PeerOwner)->ArgNames({"tables", "others"})->ArgsProduct({{0, 1}, {0, 1000, 5000}});
// Lookups from many connections' threads at once (run it on two CPUs or more).
BENCHMARK(BM_PeerOwner)->ArgNames({"tables", "others"})->Args({0, 0})->Threads(8)->UseRealTime();
#endif

}  // namespace
}  // namespace quenvar

int main(int argc, char** argv) {
  quenvar::platform::RaiseDescriptorLimit();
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
