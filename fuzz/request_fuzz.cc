// Requests as a local process may send them to the local server's port: any
// bytes are read into requests within the bounds, or refused.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/http_request.h"

namespace {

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

bool HasHeader(std::string_view head, std::string_view name) {
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, name.size() + 1);
    if (line.size() == name.size() + 1 && line.back() == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quenvar;
  Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
  // Pipelined requests, one after another, until one is refused.
  for (int i = 0; i < 64; ++i) {
    IncomingRequest req;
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
    // The library is handed a head it reads the same way: no body framing,
    // one end, a method it knows.
    std::string head;
    HeadForLibrary(req, &head);
    if (head.find("\r\n\r\n") != head.size() - 4) std::abort();
    if (HasHeader(head, "Content-Length") || HasHeader(head, "Transfer-Encoding")) std::abort();
    if (head.rfind("GET ", 0) != 0 && head.rfind("HEAD ", 0) != 0 && head.rfind("POST ", 0) != 0) {
      std::abort();
    }
  }
  return 0;
}
