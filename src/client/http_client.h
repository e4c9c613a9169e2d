// An HTTP client on libcurl: one exchange per call, an overall time limit that
// covers connecting, redirects and the body, no proxy whatever the environment
// says, TLS against the system trust store. Safe to use from several threads.
#pragma once

#include <chrono>
#include <cstddef>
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
  std::vector<std::pair<std::string, std::string>> headers;
  // Header names that must not follow a redirect to another origin.
  std::vector<std::string> origin_bound_headers;
  size_t max_body = 2097152;  // bytes of the reply body kept at most
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Initialises libcurl for the whole process; call before any thread starts.
void InitHttp();

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout, int max_redirects = 10);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request. Fails when no reply arrived (resolution, connection, TLS,
  // time-out); a reply of any status is a success. A failure while reading the
  // body after the status has arrived keeps what was read.
  Result<HttpResponse> Do(const HttpRequest& request) const;

 private:
  struct Shared;
  const std::chrono::milliseconds timeout_;
  const int max_redirects_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace quenvar
