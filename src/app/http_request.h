// Reading one HTTP/1.1 request, head and body, off a connection: the one
// reading of a request that the local server and its routes act on. The HTTP
// library only accepts the connections; it could bound neither a chunked body
// nor the time a request takes, and it reads framing that other parsers would
// read differently.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar {

// What one request may take. A body has one bound whatever its framing; the
// head (request line and header lines, and a chunked body's trailer lines)
// another; and the whole request must have arrived within a fixed time of its
// first byte, however slowly its bytes trickle in.
constexpr size_t kMaxRequestBody = size_t{1} << 20;
constexpr size_t kMaxRequestHead = 32 << 10;
constexpr size_t kMaxRequestLine = 8000;  // the request line, or one header line
constexpr int kMaxRequestHeaderLines = 100;
constexpr std::chrono::seconds kRequestTime{10};

// Where a request's bytes come from: a buffer that is refilled by waiting for
// the peer.
class RequestSource {
 public:
  virtual ~RequestSource() = default;
  // Makes sure unread bytes are buffered, waiting for the peer until deadline.
  // False at the end of the stream, on an error or at the deadline.
  virtual bool Fill(std::chrono::steady_clock::time_point deadline) = 0;
  // True when the last Fill failed for the deadline.
  virtual bool timedOut() const = 0;
  // The buffered bytes not taken yet; Take(n) takes the first n of them.
  virtual std::string_view Buffered() const = 0;
  virtual void Take(size_t n) = 0;
  // Sends bytes to the peer at once (an interim answer). False when it cannot.
  virtual bool SendNow(std::string_view bytes) = 0;
};

// A request as read, its body already unframed.
struct IncomingRequest {
  std::string method, target, version;
  // The target's path, without its query or fragment, percent-escapes
  // decoded: what the routes are chosen by.
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  // False when the client asked for the connection to end after this request
  // (Connection: close, or HTTP/1.0 without keep-alive).
  bool keepAlive = true;

  // The first value that a header of this name (in any case) has, "" when
  // none has one. A header sent empty counts as absent, so that an empty
  // Origin cannot stand in front of a second one.
  std::string_view Header(std::string_view name) const;
};

// Why a request is not served: the status and text of the answer. Status 0:
// the peer went away, nothing is answered.
struct Refusal {
  int status = 0;
  std::string message;
};

// Reads one whole request from in into *req, which may be reused from one
// request to the next. Framing that two HTTP parsers could read
// differently is refused (RFC 9112, 6.3): Content-Length beside
// Transfer-Encoding, differing or malformed lengths, codings that do not end
// in one chunked; and so is a second Host header, since only one is checked.
// A client that waits for "100 Continue" before its body is sent one.
std::optional<Refusal> ReadRequest(RequestSource& in, IncomingRequest* req);

}  // namespace quenvar
