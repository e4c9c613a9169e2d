#include "client/core_api.h"

#include <algorithm>
#include <cctype>

#include "json/json.h"
#include "util/text.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRequestTimeout(2000);
// Added to the longest test time for the slow client's own limit, so the core's answer about a
// test that ran its full time can still arrive.
constexpr milliseconds kRetestMargin(1000);
constexpr milliseconds kRetestLongest(15000);
// The groups' answer is small; the connections' lists every open connection.
constexpr size_t kMaxGroupsBody = size_t{1} << 20;
constexpr size_t kMaxTotalsBody = size_t{16} << 20;
// What one read of the log stream takes at most.
constexpr size_t kLogReadBytes = 16 * 1024;
// A chunk's size line: hex digits, perhaps extensions; never longer than this.
constexpr size_t kMaxChunkSizeLine = 256;

// Header names and values are compared in lower case. The cast to unsigned char matters because
// tolower is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns an entry for any line. A cut line is not parsed, as its JSON is incomplete; it leaves
// type and payload empty, as does a line that is not a JSON object.
CoreLogEntry ReadLogEntry(std::string_view line, bool cut) {
  CoreLogEntry e;
  if (cut) return e;
  Result<json::Value> parsed = json::ParseStrict(line);
  if (!parsed.ok() || !parsed->is_object()) return e;
  const json::Value* type = json::FindMember(*parsed, "type");
  const json::Value* payload = json::FindMember(*parsed, "payload");
  if (type != nullptr && type->is_string()) e.type = type->get<std::string>().substr(0, 32);
  if (payload != nullptr && payload->is_string()) {
    e.payload = payload->get<std::string>().substr(0, CoreLogReader::kMaxPayload);
  }
  return e;
}

// Returns -1 when there is no usable result, so that 0 stays a real value. A history of
// [{"delay":120},{"delay":80}] gives 80.
int64_t LastDelay(const json::Value& outbound) {
  const json::Value* history = json::FindMember(outbound, "history");
  if (history == nullptr || !history->is_array() || history->empty()) return -1;
  const json::Value& last = history->back();
  if (!last.is_object()) return -1;
  const json::Value* delay = json::FindMember(last, "delay");
  if (delay == nullptr || !delay->is_number_integer()) return -1;
  return delay->get<int64_t>();
}

}  // namespace

Result<CoreGroups> ReadCoreGroups(std::string_view body) {
  Result<json::Value> parsed = json::ParseStrict(body);
  if (!parsed.ok()) return parsed.status();
  // An answer that is not an object ends in the same error as one without "proxies".
  const json::Value* proxies = parsed->is_object() ? json::FindMember(*parsed, "proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_object()) return json::NotAnObject("proxies");
  CoreGroups groups;
  for (auto it = proxies->begin(); it != proxies->end(); ++it) {
    if (!it->is_object()) continue;
    const json::Value* now = json::FindMember(*it, "now");
    if (now == nullptr || !now->is_string()) continue;
    CoreGroup g;
    g.now = now->get<std::string>();
    auto member = proxies->find(g.now);
    // The member's own entry sits beside the groups in the same object, so its delay is looked up
    // there by name. An empty or unlisted name leaves nowTested false and delayMs 0.
    if (!g.now.empty() && member != proxies->end() && member->is_object()) {
      int64_t delay = LastDelay(*member);
      g.nowTested = delay >= 0;
      g.delayMs = delay > 0 ? delay : 0;
    }
    // Looks at the whole group, not just the current member: with "now" at a, a untested and b
    // measured at 90, nowTested is false and delayMs 0, yet anyTested is true. One result is
    // enough, so the loop stops there.
    const json::Value* all = json::FindMember(*it, "all");
    if (all != nullptr && all->is_array()) {
      for (const json::Value& name : *all) {
        if (!name.is_string()) continue;
        auto m = proxies->find(name.get<std::string>());
        if (m != proxies->end() && m->is_object() && LastDelay(*m) >= 0) {
          g.anyTested = true;
          break;
        }
      }
    }
    groups[it.key()] = std::move(g);
  }
  return groups;
}

Result<CoreTotals> ReadCoreTotals(std::string_view body) {
  Result<json::Value> parsed = json::ParseStrict(body);
  if (!parsed.ok()) return parsed.status();
  if (!parsed->is_object()) return json::NotAnObject("connections");
  CoreTotals t;
  json::ObjectReader reader(*parsed, true);
  reader.Int("uploadTotal", &t.upload);
  reader.Int("downloadTotal", &t.download);
  // One check covers both reads: a failure in either discards the totals rather than returning
  // half of them.
  if (!reader.status().ok()) return reader.status();
  return t;
}

// ---- The log stream ----

Status CoreLogReader::Feed(std::string_view bytes, std::vector<CoreLogEntry>* entries) {
  // Once the stage is kEnded no later bytes are read, since the position in the framing is lost or
  // the body is over.
  if (stage_ == Stage::kEnded) return Status::Error("core log: the stream has ended");
  if (stage_ != Stage::kHeaders) return FeedBody(bytes, entries);
  const size_t before = pending_.size();
  // Holds at most kMaxHeaders + 4 bytes, room for the longest allowed headers and the blank line
  // that closes them. The min keeps the unsigned subtraction from wrapping.
  pending_.append(bytes.substr(0, kMaxHeaders + 4 - std::min(before, kMaxHeaders + 4)));
  const size_t end = pending_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (pending_.size() > kMaxHeaders) return Status::Error("core log: headers too long");
    return Status::OK();
  }
  const std::string head = pending_.substr(0, end);
  // What came after the headers in this piece is the body's beginning.
  const std::string_view rest = bytes.substr(end + 4 - before);
  // From here pending_ collects chunk size lines, so it must start empty. The status line and
  // headers are read from the copy in head.
  pending_.clear();
  const std::string_view statusLine = std::string_view(head).substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 OK"
  const size_t space = statusLine.find(' ');
  const std::string_view code =
      space == std::string_view::npos ? std::string_view() : statusLine.substr(space + 1, 3);
  if (!statusLine.starts_with("HTTP/1.") || code.size() != 3) {
    stage_ = Stage::kEnded;
    return Status::Error("core log: not an HTTP answer");
  }
  if (code != "200") {
    stage_ = Stage::kEnded;
    return Status::Error("core log: HTTP " + std::string(code));
  }
  // Plain is the default; only a transfer-encoding header naming chunked changes it. The loop
  // starts at the first line break and so skips the status line. The last header has no break
  // after it, because head stops before the blank line.
  stage_ = Stage::kPlain;
  for (size_t at = head.find("\r\n"); at != std::string::npos;) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string header = Lower(std::string_view(head).substr(
        at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
    if (header.starts_with("transfer-encoding:") && header.find("chunked") != std::string::npos) {
      stage_ = Stage::kChunkSize;
    }
    at = next;
  }
  return FeedBody(rest, entries);
}

Status CoreLogReader::FeedBody(std::string_view bytes, std::vector<CoreLogEntry>* entries) {
  while (!bytes.empty()) {
    switch (stage_) {
      // Without chunk framing the rest of the piece is all lines. The end of such a body shows
      // only when the connection closes, which Next reports.
      case Stage::kPlain: FeedLines(bytes, entries); return Status::OK();
      case Stage::kChunkSize: {
        const size_t nl = bytes.find('\n');
        const std::string_view piece =
            bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl);
        // Checked before appending, so pending_ never grows past the limit even when the size line
        // comes in many small pieces.
        if (pending_.size() + piece.size() > kMaxChunkSizeLine) {
          stage_ = Stage::kEnded;
          return Status::Error("core log: chunk size line too long");
        }
        pending_.append(piece);
        if (nl == std::string_view::npos) return Status::OK();
        bytes.remove_prefix(nl + 1);
        std::string_view line = pending_;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Drops chunk extensions: "1a;x=1" leaves "1a", which the loop below reads as 1 * 16 + 10
        // = 26.
        line = line.substr(0, line.find(';'));
        uint64_t size = 0;
        // Fifteen hex digits are 60 bits, so the sum below cannot overflow its 64.
        if (line.empty() || line.size() > 15) {
          stage_ = Stage::kEnded;
          return Status::Error("core log: bad chunk size");
        }
        for (char c : line) {
          const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                            : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                        : -1;
          if (digit < 0) {
            stage_ = Stage::kEnded;
            return Status::Error("core log: bad chunk size");
          }
          size = size * 16 + static_cast<uint64_t>(digit);
        }
        // Must be empty before the next chunk's size line, which is collected in the same string.
        pending_.clear();
        if (size == 0) {
          stage_ = Stage::kEnded;
          return Status::Error("core log: the stream has ended");
        }
        chunkLeft_ = size;
        stage_ = Stage::kChunkData;
        break;
      }
      case Stage::kChunkData: {
        // The comparison is made in 64 bits; the result is no larger than bytes.size(), so the
        // cast back loses nothing.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, bytes.size()));
        // Chunk borders mean nothing to the lines: line_ is kept across them, so an entry may
        // begin in one chunk and end in another.
        FeedLines(bytes.substr(0, take), entries);
        bytes.remove_prefix(take);
        chunkLeft_ -= take;
        if (chunkLeft_ == 0) stage_ = Stage::kChunkEnd;
        break;
      }
      // Takes one byte a turn, so the CR and the LF may come in different pieces. The LF is what
      // leads to the next size line.
      case Stage::kChunkEnd: {
        // The CRLF after a chunk's data.
        const char c = bytes.front();
        bytes.remove_prefix(1);
        if (c == '\n') {
          stage_ = Stage::kChunkSize;
        } else if (c != '\r') {
          stage_ = Stage::kEnded;
          return Status::Error("core log: malformed chunk");
        }
        break;
      }
      case Stage::kHeaders:
      case Stage::kEnded: return Status::Error("core log: the stream has ended");
    }
  }
  return Status::OK();
}

// Keeps an unfinished line in line_ until a later call brings its newline.
void CoreLogReader::FeedLines(std::string_view bytes, std::vector<CoreLogEntry>* entries) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece =
        bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl);
    // An overlong line keeps its first kMaxLine bytes and drops the rest up to the newline. line_
    // never exceeds the limit, so the subtraction cannot wrap.
    if (line_.size() + piece.size() > kMaxLine) {
      lineCut_ = true;
      line_.append(piece.substr(0, kMaxLine - line_.size()));
    } else {
      line_.append(piece);
    }
    if (nl == std::string_view::npos) return;
    bytes.remove_prefix(nl + 1);
    // Blank lines are skipped, but a cut line counts even if its kept part is blank.
    if (!TrimSpace(line_).empty() || lineCut_) entries->push_back(ReadLogEntry(line_, lineCut_));
    line_.clear();
    lineCut_ = false;
  }
}

CoreLogStream::CoreLogStream(std::unique_ptr<platform::LoopbackStream> stream)
    : stream_(std::move(stream)) {}

// The deadline is a fixed point in time, so going round the loop for an unfinished line does not
// extend the wait. The unfinished part stays in reader_ for the next call.
Result<CoreLogStream::Batch> CoreLogStream::Next(std::chrono::steady_clock::time_point deadline) {
  using Kind = platform::LoopbackStream::Read::Kind;
  Batch batch;
  for (;;) {
    Result<platform::LoopbackStream::Read> read = stream_->Next(deadline, kLogReadBytes);
    if (!read.ok()) return read.status();
    switch (read->kind) {
      case Kind::kInterrupted: batch.interrupted = true; return batch;
      case Kind::kDeadline: return batch;
      case Kind::kEnded: return Status::Error("core log: the core closed the stream");
      case Kind::kData: break;
    }
    Status fed = reader_.Feed(read->data, &batch.entries);
    if (!fed.ok()) return fed;
    // A piece that ended mid-line (or held only headers) waits for the rest.
    if (!batch.entries.empty()) return batch;
  }
}

// ---- The requests ----

CoreAPI::CoreAPI(CoreAPIEndpoint endpoint, std::function<bool()> alive)
    : endpoint_(std::move(endpoint)),
      alive_(std::move(alive)),
      client_(kRequestTimeout, /*max_redirects=*/0),
      slowClient_(kRetestLongest + kRetestMargin, /*max_redirects=*/0) {}

// Any status but 200 is an error, and so is a body that passed maxBody, because cut JSON could not
// be parsed. The alive_ check runs through before_send, ahead of the header that carries the
// secret.
Result<std::string> CoreAPI::Get(const std::string& path, const HttpClient& client,
                                 size_t maxBody) const {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(endpoint_.port) + path;
  request.headers = {{"Authorization", "Bearer " + endpoint_.secret}};
  request.origin_bound_headers = {"Authorization"};
  request.max_body = maxBody;
  request.before_send = alive_;
  Result<HttpResponse> response = client.Do(request);
  if (!response.ok()) return response.status();
  if (response->status != 200) {
    return Status::Error("core API " + path + ": HTTP " + std::to_string(response->status));
  }
  if (response->truncated) return Status::Error("core API " + path + ": answer cut short");
  return response->body;
}

Result<CoreGroups> CoreAPI::Groups() const {
  Result<std::string> body = Get("/proxies", client_, kMaxGroupsBody);
  if (!body.ok()) return body.status();
  return ReadCoreGroups(*body);
}

Status CoreAPI::Retest(const std::string& group, milliseconds timeout) const {
  // The cap keeps the core's test shorter than slowClient_'s limit: a timeout of 20000 ms is sent
  // as 15000, while the client waits up to 16000.
  timeout = std::min(timeout, kRetestLongest);
  // The core tests a selection group against the group's own address, so the
  // query's address stays empty.
  Result<std::string> body =
      Get("/group/" + group + "/delay?url=&timeout=" + std::to_string(timeout.count()),
          slowClient_, kMaxGroupsBody);
  // Only success matters here; the delays in the body are not read. Groups gives the new state.
  return body.ok() ? Status::OK() : body.status();
}

Result<CoreTotals> CoreAPI::Totals() const {
  Result<std::string> body = Get("/connections", client_, kMaxTotalsBody);
  if (!body.ok()) return body.status();
  return ReadCoreTotals(*body);
}

// Returns without reading the answer, so a refusal such as a 401 appears as an error from the
// stream's first Next that receives it, not here.
Result<std::unique_ptr<CoreLogStream>> CoreAPI::OpenLog() const {
  const std::string request =
      "GET /logs?level=warning HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint_.port) +
      "\r\nAuthorization: Bearer " + endpoint_.secret + "\r\nAccept: application/json\r\n\r\n";
  Result<std::unique_ptr<platform::LoopbackStream>> stream =
      platform::LoopbackStream::Open(endpoint_.port, request, alive_);
  if (!stream.ok()) return stream.status();
  return std::make_unique<CoreLogStream>(std::move(stream).value());
}

}  // namespace quenvar
