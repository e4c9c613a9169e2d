// A client of the running core's control API (its Clash-compatible one) on
// 127.0.0.1: which member each selection group uses and how fast it answered,
// a re-test of a group, the byte totals since the core started, and the
// stream of what the core logs as it happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/singbox_config.h"
#include "net/http_client.h"
#include "platform/net.h"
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

// One entry of the core's log as its control API streams it (GET /logs):
// {"type": "error", "payload": "outbound/urltest[Proxy]: ..."}.
struct CoreLogEntry {
  std::string type;     // "error", "warning", ...; empty when the line was not an entry
  std::string payload;  // the message, cut at kMaxPayload
  bool operator==(const CoreLogEntry&) const = default;
};

// Reads the answer of GET /logs as it arrives, in pieces of any size: the
// status line and headers, then the body (chunked, as the core sends it, or
// plain until the end), one JSON entry a line. Every line counts as an entry,
// also one that is not JSON or too long (its type is then empty): each tells
// that something happened. Bounded: the headers, a chunk's size line and what
// is kept of a line.
class CoreLogReader {
 public:
  static constexpr size_t kMaxHeaders = 16 * 1024;
  static constexpr size_t kMaxLine = 64 * 1024;
  static constexpr size_t kMaxPayload = 512;

  // Takes the next bytes and appends the entries they complete. An error when
  // the answer is not a 200 or is malformed, and when it has ended (the last
  // chunk): the stream is then of no more use.
  Status Feed(std::string_view bytes, std::vector<CoreLogEntry>* entries);

 private:
  Status FeedBody(std::string_view bytes, std::vector<CoreLogEntry>* entries);
  void FeedLines(std::string_view bytes, std::vector<CoreLogEntry>* entries);

  enum class Stage { kHeaders, kChunkSize, kChunkData, kChunkEnd, kPlain, kEnded };
  Stage stage_ = Stage::kHeaders;
  std::string pending_;  // the headers, or a chunk's size line, so far
  uint64_t chunkLeft_ = 0;
  std::string line_;  // the body's current line, up to kMaxLine
  bool lineCut_ = false;
};

// A stream of the core's log entries at warning level and above: what the
// core says as a connection through a member fails. Opened by CoreAPI.
class CoreLogStream {
 public:
  CoreLogStream(std::unique_ptr<platform::LoopbackStream> stream);
  struct Batch {
    // The entries that arrived; empty at the deadline or an interrupt.
    std::vector<CoreLogEntry> entries;
    bool interrupted = false;
  };
  // Waits until entries arrive, until deadline, or Interrupt. An error when
  // the stream ended or broke (the core closed it, ended, or answered with an
  // error): it is then of no more use.
  Result<Batch> Next(std::chrono::steady_clock::time_point deadline);
  // From any thread: the Next under way, and every later one, returns at once.
  void Interrupt() { stream_->Interrupt(); }

 private:
  const std::unique_ptr<platform::LoopbackStream> stream_;
  CoreLogReader reader_;
};

class CoreAPI {
 public:
  // alive, when given, is asked once a connection to the core's port is made
  // and before anything is sent: false (the core has ended, and the port may
  // be another program's by now) means nothing, the secret included, goes.
  explicit CoreAPI(CoreAPIEndpoint endpoint, std::function<bool()> alive = {});

  Result<CoreGroups> Groups() const;
  // Asks the core to test the group's members now (those without a fresh
  // result); the group then moves to the fastest member that answered. Waits
  // for the test, at most timeout.
  Status Retest(const std::string& group, std::chrono::milliseconds timeout) const;
  Result<CoreTotals> Totals() const;
  // Opens the stream of the core's log (GET /logs, at warning level and
  // above). The core sends its answer's headers only with its first entry.
  Result<std::unique_ptr<CoreLogStream>> OpenLog() const;

 private:
  Result<std::string> Get(const std::string& path, const HttpClient& client,
                          size_t maxBody) const;

  const CoreAPIEndpoint endpoint_;
  const std::function<bool()> alive_;
  const HttpClient client_;
  const HttpClient slowClient_;  // for re-tests, which wait for the members
};

}  // namespace quenvar
