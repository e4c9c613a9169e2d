// An HTTP client on libcurl: one exchange per call, an overall time limit that
// covers connecting, every redirect and the body, no proxy whatever the
// environment says, transparent reply compression, TLS against the system trust
// store with peer and host verified. Safe to use from several threads at once;
// connections are kept and reused between calls.
//
// Redirects (301, 302, 303, 307, 308 with a Location) are followed by the client
// itself, at most max_redirects of them, so that it decides what each hop carries:
// - a redirect from https to plain http is refused with an error;
// - the headers named in origin_bound_headers are sent only to the scheme, host
//   and port of the original URL (a credential never reaches another origin);
// - 301, 302 and 303 turn any method but GET and HEAD into a GET without a body,
//   307 and 308 repeat the method and the body.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/status.h"

namespace quenvar {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  // Sent in order; a later header replaces an earlier one of the same name
  // (names compared without regard to ASCII case). Values must not hold CR, LF
  // or NUL.
  std::vector<std::pair<std::string, std::string>> headers;
  // Header names that must not follow a redirect to another origin.
  std::vector<std::string> origin_bound_headers;
  size_t max_body = 2097152;  // bytes of the reply body kept at most
  // When given, asked once the connection is made (or reused) and before a
  // byte of the request goes: false aborts the request unsent (to send a
  // credential only to the peer it is meant for).
  std::function<bool()> before_send;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  // The body is not the whole reply: cut at max_body, or the transfer failed or
  // ran out of time after the status and headers had arrived.
  bool truncated = false;
  // The numeric address of the peer that answered (of the last hop).
  std::string peer_ip;
};

// The text of a libcurl URL parser error (a CURLUcode), as libcurl words it.
std::string UrlErrorText(int code);

// Initialises libcurl for the whole process. Call before any thread starts (main
// and the tests do); later calls do nothing.
void InitHttp();

class HttpClient {
 public:
  // ca_file: a PEM bundle to trust in place of the system's trust store; empty
  // (the normal case) means the system's store. prepare_socket, when given,
  // is called with every socket of a connection before it connects (to mark
  // it, or tie it to an interface); false aborts that connection.
  explicit HttpClient(std::chrono::milliseconds timeout, int max_redirects = 10,
                      std::string ca_file = "", std::function<bool(int fd)> prepare_socket = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request. Fails when no reply arrived (malformed URL, resolution,
  // connection, TLS, time-out, a refused or an eleventh redirect); a reply of any
  // status is a success. A failure or the time-out while reading the body after
  // the status and headers have arrived keeps what was read, as does the cut at
  // max_body.
  Result<HttpResponse> Do(const HttpRequest& request) const;

 private:
  struct Shared;
  const std::chrono::milliseconds timeout_;
  const int max_redirects_;
  const std::string ca_file_;
  const std::function<bool(int)> prepare_socket_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quenvar
