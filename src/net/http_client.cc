#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/mutex.h"
#include "util/text.h"

namespace quenvar {
namespace {

// Idle easy handles kept for reuse: each one keeps its own connections, DNS
// entries and TLS sessions alive between calls.
constexpr size_t kMaxIdleHandles = 8;

using Clock = std::chrono::steady_clock;

// "Get", "Post": the method as the transport's messages name it.
std::string MethodWord(const std::string& method) {
  std::string out = AsciiLower(method);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

Status RequestError(const std::string& method, const std::string& url, const std::string& what) {
  return Status::Error(MethodWord(method) + " \"" + url + "\": " + what);
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

}  // namespace

// libcurl's own texts (curl_url_strerror arrived only in curl 7.80; macOS 11 and
// 12 carry older ones, and a program that calls it does not load there).
std::string UrlErrorText(int code) {
  static const char* const kTexts[] = {
      "No error",
      "An invalid CURLU pointer was passed as argument",
      "An invalid 'part' argument was passed as argument",
      "Malformed input to a URL function",
      "Port number was not a decimal number between 0 and 65535",
      "Unsupported URL scheme",
      "URL decode error, most likely because of rubbish in the input",
      "A memory function failed",
      "Credentials was passed in the URL when prohibited",
      "An unknown part ID was passed to a URL API function",
      "No scheme part in the URL",
      "No user part in the URL",
      "No password part in the URL",
      "No options part in the URL",
      "No host part in the URL",
      "No port part in the URL",
      "No query part in the URL",
      "No fragment part in the URL",
      "No zoneid part in the URL",
      "Bad file:// URL",
      "Bad fragment",
      "Bad hostname",
      "Bad IPv6 address",
      "Bad login part",
      "Bad password",
      "Bad path",
      "Bad query",
      "Bad scheme",
      "Unsupported number of slashes following scheme",
      "Bad user",
      "libcurl lacks IDN support",
  };
  if (code >= 0 && static_cast<size_t>(code) < std::size(kTexts)) return kTexts[code];
  return "CURLUcode unknown";
}

namespace {

std::string UrlPart(CURLU* u, CURLUPart part, unsigned int flags) {
  char* value = nullptr;
  std::string out;
  if (curl_url_get(u, part, &value, flags) == CURLUE_OK && value != nullptr) out = value;
  curl_free(value);
  return out;
}

// Parses an absolute http or https URL into its origin.
Result<Origin> ParseOrigin(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Status::Error("parse \"" + url + "\": out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Status::Error("parse \"" + url + "\": " + UrlErrorText(rc));
  }
  Origin o;
  o.scheme = AsciiLower(UrlPart(u, CURLUPART_SCHEME, 0));
  o.host = AsciiLower(UrlPart(u, CURLUPART_HOST, 0));
  o.port = UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (o.scheme != "http" && o.scheme != "https") {
    return Status::Error("unsupported protocol scheme \"" + o.scheme + "\"");
  }
  if (o.host.empty()) return Status::Error("parse \"" + url + "\": no host in URL");
  return o;
}

bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool SameName(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

// What one transfer (one hop) collects through libcurl's callbacks.
struct Transfer {
  size_t max_body = 0;
  std::string body;
  bool cut = false;
  // The status line and headers of the final (not 1xx) response are complete:
  // from here on a failure only shortens the body.
  bool headers_done = false;
  long status = 0;
  bool has_location = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (t->headers_done) return n;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1)).c_str());
    t->has_location = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status >= 200 || t->status == 0) t->headers_done = true;
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && SameName(line.substr(0, colon), "location")) {
    t->has_location = !TrimSpace(line.substr(colon + 1)).empty();
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // The body of a redirect that will be followed is of no use.
  if (IsRedirectStatus(t->status) && t->has_location) return n;
  size_t room = t->max_body - t->body.size();
  if (n <= room) {
    t->body.append(data, n);
    return n;
  }
  // Keep what fits and stop the transfer: the rest is neither read nor kept.
  t->body.append(data, room);
  t->cut = true;
  return 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The request as it goes from hop to hop; a redirect may change every part.
struct Hop {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  // In sending order, no two with the same name.
  std::vector<std::pair<std::string, std::string>> headers;
  Origin origin;
};

// What one hop's transfer brought back.
struct HopReply {
  Transfer transfer;
  CURLcode rc = CURLE_OK;
  std::string error;     // libcurl's own words for rc
  std::string next_url;  // where a redirect leads; empty when this reply is the answer
  std::string peer_ip;   // the address the reply came from
};

// The first hop: the method defaulted, the URL's origin, the headers checked and
// merged, later ones replacing earlier ones of the same name.
Result<Hop> FirstHop(const HttpRequest& request) {
  Hop hop;
  hop.method = request.method.empty() ? "GET" : request.method;
  hop.url = request.url;
  hop.body = request.body;
  Result<Origin> origin = ParseOrigin(hop.url);
  if (!origin.ok()) return RequestError(hop.method, hop.url, origin.status().message());
  hop.origin = *origin;
  for (const auto& header : request.headers) {
    const std::string& name = header.first;
    const std::string& value = header.second;
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos || name.empty()) {
      return RequestError(hop.method, hop.url, "invalid header field for \"" + name + "\"");
    }
    auto same = std::find_if(hop.headers.begin(), hop.headers.end(),
                             [&](const auto& h) { return SameName(h.first, name); });
    if (same != hop.headers.end()) {
      same->second = value;
    } else {
      hop.headers.emplace_back(name, value);
    }
  }
  return hop;
}

// The header lines of one hop. Origin-bound headers go only to the first origin.
Slist HeaderLines(const Hop& hop, const std::vector<std::string>& origin_bound, bool first_origin) {
  Slist list;
  auto add = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  bool has_content_type = false;
  for (const auto& header : hop.headers) {
    const std::string& name = header.first;
    const std::string& value = header.second;
    bool bound = std::any_of(origin_bound.begin(), origin_bound.end(),
                             [&](const std::string& b) { return SameName(b, name); });
    if (bound && !first_origin) continue;
    if (SameName(name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise add its own: a form content type to every POST and
  // "Expect: 100-continue" to large bodies.
  if (!has_content_type) add("Content-Type:");
  add("Expect:");
  return list;
}

// The method and the body: a GET without a body, a HEAD, or anything else with
// a body (a POST without one still says so, with a zero length).
void SetMethod(CURL* h, const Hop& hop) {
  if (hop.method == "GET" && !hop.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    const std::string& data = hop.body ? *hop.body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, data.c_str());
  }
}

// Runs one hop on a handle of our own, within remaining_ms, redirects left to
// the caller. The handle keeps nothing of the hop's state afterwards.
// libcurl's socket option callback: the caller's preparation of each socket
// before it connects; a refusal aborts the connection.
int OnSocket(void* data, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto& prepare = *static_cast<const std::function<bool(int)>*>(data);
  return prepare(static_cast<int>(fd)) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

#if LIBCURL_VERSION_NUM >= 0x075000
// libcurl's callback once a connection is there and before the request goes.
int OnConnected(void* data, char*, char*, int, int) {
  const auto& before = *static_cast<const std::function<bool()>*>(data);
  return before() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}
#endif

HopReply PerformHop(CURL* h, const Hop& hop, const Slist& headers, size_t max_body,
                    long remaining_ms, const std::string& ca_file,
                    const std::function<bool(int)>& prepare_socket,
                    const std::function<bool()>& before_send) {
  curl_easy_reset(h);
  HopReply reply;
#if LIBCURL_VERSION_NUM < 0x075000
  // An older libcurl has no call between the connection and the request: the
  // question comes just before it.
  if (before_send && !before_send()) {
    reply.rc = CURLE_ABORTED_BY_CALLBACK;
    reply.error = "aborted before the request was sent";
    return reply;
  }
#endif
  Transfer& t = reply.transfer;
  t.max_body = max_body;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining_ms);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  if (prepare_socket) {
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, const_cast<std::function<bool(int)>*>(&prepare_socket));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  SetMethod(h, hop);
#if LIBCURL_VERSION_NUM >= 0x075000
  if (before_send) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, const_cast<std::function<bool()>*>(&before_send));
  }
#endif

  reply.rc = curl_easy_perform(h);
  if (t.headers_done && IsRedirectStatus(t.status) && t.has_location) {
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      reply.next_url = location;
    }
  }
  reply.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(reply.rc);
  char* peer = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer != nullptr) {
    reply.peer_ip = peer;
  }
  // Nothing of the transfer's state may outlive it in the handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  return reply;
}

// Turns hop into the one its redirect leads to: never from https to plain http;
// 301, 302 and 303 turn any method but GET and HEAD into a GET without a body.
Status FollowRedirect(const HopReply& reply, Hop* hop) {
  Result<Origin> next = ParseOrigin(reply.next_url);
  if (!next.ok()) {
    return RequestError(hop->method, hop->url, "redirect: " + next.status().message());
  }
  if (hop->origin.scheme == "https" && next->scheme == "http") {
    return RequestError(hop->method, hop->url,
                        "refused redirect from https to insecure http (" + reply.next_url + ")");
  }
  long status = reply.transfer.status;
  if ((status == 301 || status == 302 || status == 303) && hop->method != "GET" &&
      hop->method != "HEAD") {
    hop->method = "GET";
    hop->body.reset();
    auto is_type = [](const auto& h) { return SameName(h.first, "content-type"); };
    hop->headers.erase(std::remove_if(hop->headers.begin(), hop->headers.end(), is_type),
                       hop->headers.end());
  }
  hop->url = reply.next_url;
  hop->origin = *next;
  return Status::OK();
}

}  // namespace

void InitHttp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Shared {
  Mutex mu;
  std::vector<CURL*> idle GUARDED_BY(mu);

  ~Shared() {
    MutexLock lock(&mu);
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* Take() EXCLUDES(mu) {
    {
      MutexLock lock(&mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) EXCLUDES(mu) {
    {
      MutexLock lock(&mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, int max_redirects, std::string ca_file,
                       std::function<bool(int)> prepare_socket)
    : timeout_(timeout),
      max_redirects_(max_redirects),
      ca_file_(std::move(ca_file)),
      prepare_socket_(std::move(prepare_socket)),
      shared_(std::make_unique<Shared>()) {
  // Harmless when main has done it already; covers a client built without main.
  InitHttp();
}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const {
  const Clock::time_point deadline = Clock::now() + timeout_;
  Result<Hop> first = FirstHop(request);
  if (!first.ok()) return first.status();
  const Origin first_origin = first->origin;
  Hop hop = std::move(*first);

  for (int redirects = 0;; ++redirects) {
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) {
      return RequestError(hop.method, hop.url,
                          "time limit of " + std::to_string(timeout_.count()) +
                              " ms reached while following redirects");
    }
    Slist headers = HeaderLines(hop, request.origin_bound_headers, hop.origin == first_origin);
    CURL* h = shared_->Take();
    if (h == nullptr) return RequestError(hop.method, hop.url, "cannot create a transfer");
    HopReply reply = PerformHop(h, hop, headers, request.max_body, static_cast<long>(remaining),
                                ca_file_, prepare_socket_, request.before_send);
    shared_->Give(h);

    const Transfer& t = reply.transfer;
    if (!t.headers_done) {
      return RequestError(hop.method, hop.url, reply.rc == CURLE_OK ? "no response" : reply.error);
    }
    if (reply.next_url.empty()) {
      HttpResponse response;
      response.status = static_cast<int>(t.status);
      response.body = std::move(reply.transfer.body);
      response.truncated = t.cut || reply.rc != CURLE_OK;
      response.peer_ip = std::move(reply.peer_ip);
      return response;
    }
    if (redirects >= max_redirects_) {
      return RequestError(hop.method, reply.next_url,
                          "stopped after " + std::to_string(max_redirects_) + " redirects");
    }
    Status followed = FollowRedirect(reply, &hop);
    if (!followed.ok()) return followed;
  }
}

}  // namespace quenvar
