// The data directory's file work where a hostile or chatty party sets the
// size: a core flooding its log through the bounded relay (against writing the
// file directly), and the refusal of an oversized state file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/files.h"

namespace quenvar {
namespace {

constexpr int64_t kBound = int64_t{16} << 20;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quenvar-files-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool OpenHere(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == path) return true;
  }
  return false;
}

void Flood(int fd, int64_t bytes) {
  std::string block;
  while (block.size() + 100 <= 65536) block += std::string(99, 'x') + "\n";
  for (int64_t sent = 0; sent < bytes; sent += static_cast<int64_t>(block.size())) {
    const char* p = block.data();
    size_t left = block.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
}

// Arg: MiB written. The time runs until the relay has written the last byte
// and closed the file.
void BM_LogRelayFlood(benchmark::State& state) {
  const int64_t bytes = state.range(0) << 20;
  TempDir dir;
  const std::string path = dir.Join("singbox.log");
  int64_t size = 0;
  for (auto _ : state) {
    int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Result<int> w = platform::StartBoundedLog(file, kBound, kBound / 2);
    if (!w.ok()) {
      state.SkipWithError(w.status().message().c_str());
      return;
    }
    Flood(*w, bytes);
    ::close(*w);
    while (OpenHere(path)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    struct stat st;
    ::stat(path.c_str(), &st);
    size = st.st_size;
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["log_MiB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_LogRelayFlood)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same output written straight into the file, as a core would without the
// relay: the file then holds all of it.
void BM_LogDirectFlood(benchmark::State& state) {
  const int64_t bytes = state.range(0) << 20;
  TempDir dir;
  const std::string path = dir.Join("singbox.log");
  int64_t size = 0;
  for (auto _ : state) {
    int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Flood(file, bytes);
    ::close(file);
    struct stat st;
    ::stat(path.c_str(), &st);
    size = st.st_size;
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["log_MiB"] = static_cast<double>(size) / (1 << 20);
}
BENCHMARK(BM_LogDirectFlood)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1 GiB state.json (sparse) as the data directory's read meets it.
void BM_ReadOversizedState(benchmark::State& state) {
  TempDir dir;
  platform::Directory d(dir.Join(""));
  const std::string path = dir.Join("state.json");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  (void)::ftruncate(fd, off_t{1} << 30);
  ::close(fd);
  for (auto _ : state) {
    Result<std::string> r = d.Read("state.json");
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_ReadOversizedState);

// A state.json of the usual size, read whole.
void BM_ReadState(benchmark::State& state) {
  TempDir dir;
  platform::Directory d(dir.Join(""));
  std::string text = "{\n  \"device_token\": \"" + std::string(64, 't') + "\"\n}";
  (void)d.WriteAtomic("state.json", text, 0600);
  for (auto _ : state) {
    Result<std::string> r = d.Read("state.json");
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_ReadState);

}  // namespace
}  // namespace quenvar

BENCHMARK_MAIN();
