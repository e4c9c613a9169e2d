// Requests as a local process may send them to the local server's port: any
// bytes are read into requests within the bounds, or refused; and a request as
// read means one thing, whoever reads it again: written back out, it reads as
// the same request.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/http_request.h"

namespace {

using quenvar::IncomingRequest;

// The input as it would arrive, in one piece.
class Bytes : public quenvar::RequestSource {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  bool Fill(std::chrono::steady_clock::time_point) override { return !data_.empty(); }
  bool timedOut() const override { return false; }
  std::string_view Buffered() const override { return data_; }
  void Take(size_t n) override { data_.remove_prefix(std::min(n, data_.size())); }
  bool SendNow(std::string_view) override { return true; }

 private:
  std::string_view data_;
};

bool IsFraming(const std::string& name) {
  return strcasecmp(name.c_str(), "Content-Length") == 0 ||
         strcasecmp(name.c_str(), "Transfer-Encoding") == 0;
}

// The request written in its plainest form: its header fields but the framing
// ones as "name:value", then the body by its length. No line of it is longer,
// nor are there more lines, than in the request as it came, so it is within
// the same bounds.
std::string Rewrite(const IncomingRequest& req) {
  std::string out = req.method + " " + req.target + " " + req.version + "\r\n";
  for (const auto& [name, value] : req.headers) {
    if (!IsFraming(name)) out += name + ":" + value + "\r\n";
  }
  if (!req.body.empty()) out += "Content-Length:" + std::to_string(req.body.size()) + "\r\n";
  return out + "\r\n" + req.body;
}

// True when again is req as rewritten: the same in everything but framing.
bool SameRequest(const IncomingRequest& req, const IncomingRequest& again) {
  if (again.method != req.method || again.target != req.target || again.version != req.version ||
      again.path != req.path || again.body != req.body || again.keepAlive != req.keepAlive) {
    return false;
  }
  size_t i = 0;
  for (const auto& field : req.headers) {
    if (IsFraming(field.first)) continue;
    if (i == again.headers.size() || again.headers[i++] != field) return false;
  }
  const size_t framing = again.body.empty() ? 0 : 1;
  return again.headers.size() == i + framing;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenvar;
  Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
  // Pipelined requests, one after another, until one is refused.
  IncomingRequest req;  // reused, as the server does
  for (int i = 0; i < 64; ++i) {
    std::optional<Refusal> refused = ReadRequest(in, &req);
    if (refused) {
      const int s = refused->status;
      if (s != 0 && s != 400 && s != 413 && s != 431 && s != 501) std::abort();
      if (s != 0 && refused->message.empty()) std::abort();
      return 0;
    }
    if (req.body.size() > kMaxRequestBody) std::abort();
    int hosts = 0;
    for (const auto& [name, value] : req.headers) hosts += strcasecmp(name.c_str(), "Host") == 0;
    if (hosts > 1) std::abort();
    if (req.path.size() > req.target.size()) std::abort();
    const std::string rewritten = Rewrite(req);
    Bytes again_in(rewritten);
    IncomingRequest again;
    if (ReadRequest(again_in, &again) || !again_in.Buffered().empty()) std::abort();
    if (!SameRequest(req, again)) std::abort();
  }
  return 0;
}
