#include "app/server.h"

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "page/page.h"
#include "platform/net.h"
#include "util/task.h"
#include "util/text.h"

namespace quenvar {
namespace {

// One thread per connection, none of which the server waits for when it stops:
// requests under way end with the process.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { StartTask(std::move(fn)); }
  void shutdown() override {}
};

Answer JSONAnswer(int status, const json::Record& v) {
  return Answer{status, "application/json", JSONLine(v)};
}

Answer Success() { return JSONAnswer(200, json::Record{{"ok", true}}); }

Answer Failure(int status, const std::string& message) {
  return JSONAnswer(status, json::Record{{"error", message}});
}

// One connection's bytes. Reads come from a buffer filled by one receive at a
// time; writes are collected and sent in one piece once the answer is complete
// (or before waiting for more of the request), so that an answer leaves as one
// segment instead of the library's two (head, then body) and the client wakes
// once. The socket's own timeouts bound every wait, so no wait costs a poll.
// The addresses are asked once per connection, not per request.
class BufferedConnection : public httplib::Stream {
 public:
  BufferedConnection(int fd, int read_timeout_ms, int write_timeout_ms)
      : fd_(fd), readTimeoutMs_(read_timeout_ms) {
    platform::SetSocketTimeouts(fd, read_timeout_ms, write_timeout_ms);
  }

  bool is_readable() const override {
    return pos_ < len_ || platform::WaitReadable(fd_, readTimeoutMs_) > 0;
  }
  bool is_writable() const override { return true; }  // writes only fill the buffer

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_ && !Fill()) return -1;
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, in_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (remoteIP_.empty()) platform::PeerAddress(fd_, &remoteIP_, &remotePort_);
    ip = remoteIP_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (localIP_.empty()) platform::LocalAddress(fd_, &localIP_, &localPort_);
    ip = localIP_;
    port = localPort_;
  }
  socket_t socket() const override { return fd_; }

  // Makes sure bytes of a request are buffered: sends what is collected, then
  // waits for the peer. False at the end of the stream, on the timeout or an error.
  bool Fill() {
    if (pos_ < len_) return true;
    if (!Flush()) return false;
    ssize_t n = platform::ReceiveSome(fd_, in_, sizeof in_);
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }

  // Sends what the writes collected. False when the peer cannot take it.
  bool Flush() {
    if (out_.empty()) return true;
    bool ok = platform::SendAll(fd_, out_.data(), out_.size());
    out_.clear();
    return ok;
  }

 private:
  const int fd_;
  const int readTimeoutMs_;
  char in_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  std::string out_;
  mutable std::string remoteIP_, localIP_;
  mutable int remotePort_ = 0, localPort_ = 0;
};

}  // namespace

class LoopbackServer : public httplib::Server {
 public:
  // Closes the open connections and waits until their tasks have let go of
  // the server.
  ~LoopbackServer() override {
    CloseConnections();
    MutexLock lock(&connMu_);
    while (active_ > 0) connDone_.Wait();
  }

  int listenerFd() const { return svr_sock_; }

  // Shuts every open connection down, cutting off requests under way; later
  // connections are closed as they come.
  void CloseConnections() EXCLUDES(connMu_) {
    MutexLock lock(&connMu_);
    closing_ = true;
    for (int fd : open_) platform::Shutdown(fd);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    platform::PrepareConnection(sock);
    {
      MutexLock lock(&connMu_);
      if (closing_) {
        platform::ShutdownAndClose(sock);
        return false;
      }
      open_.insert(sock);
      ++active_;
    }
    bool ok = ServeConnection(sock);
    // Closed under the lock, so that CloseConnections never shuts down a
    // descriptor number that another connection has been given since. The
    // unlock is the last touch of this object.
    MutexLock lock(&connMu_);
    open_.erase(sock);
    platform::ShutdownAndClose(sock);
    if (--active_ == 0) connDone_.SignalAll();
    return ok;
  }

  // The library's own loop, with the connection above: up to the keep-alive
  // count of requests, none started once the server is stopped. The wait for a
  // next request is bounded by the read timeout, which is the keep-alive
  // timeout too (both 5 s).
  bool ServeConnection(socket_t sock) {
    BufferedConnection conn(sock, TimeoutMs(read_timeout_sec_, read_timeout_usec_),
                            TimeoutMs(write_timeout_sec_, write_timeout_usec_));
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (svr_sock_ == INVALID_SOCKET || !conn.Fill() || svr_sock_ == INVALID_SOCKET) break;
      bool closed = false;
      ok = process_request(conn, left == 1, closed, nullptr);
      if (!conn.Flush()) ok = false;
      if (!ok || closed) break;
    }
    return ok;
  }

  static int TimeoutMs(time_t sec, time_t usec) {
    return static_cast<int>(sec * 1000 + usec / 1000);
  }

  Mutex connMu_;
  CondVar connDone_{&connMu_};
  bool closing_ GUARDED_BY(connMu_) = false;
  std::set<int> open_ GUARDED_BY(connMu_);
  int active_ GUARDED_BY(connMu_) = 0;
};

LoginRequest DecodeLogin(std::string_view body) {
  LoginRequest r;
  Result<json::Value> v = json::ParseFirst(body);
  if (!v.ok() || !v->is_object()) return r;
  json::ObjectReader reader(*v, false);
  reader.String("code", &r.Code);
  reader.String("email", &r.Email);
  reader.String("password", &r.Password);
  return r;
}

TogglesRequest DecodeToggles(std::string_view body) {
  TogglesRequest r;
  Result<json::Value> v = json::ParseFirst(body);
  if (!v.ok() || !v->is_object()) return r;
  json::ObjectReader reader(*v, false);
  reader.Bool("vpn_on", &r.VPNOn);
  reader.Bool("ai_on", &r.AIOn);
  reader.Bool("ab_on", &r.ABOn);
  return r;
}

std::string JSONLine(const json::Record& v) { return json::WriteCompact(v) + "\n"; }

LocalServer::LocalServer(DesktopClient* client, int64_t port) : client_(client), port_(port) {
  DesktopClient* c = client_;
  routes_ = {
      {"/local/status", false,
       [c](const std::string&) {
         return Answer{200, "application/json", c->StatusJSON() + "\n"};
       }},
      {"/local/traffic", false,
       [c](const std::string&) { return JSONAnswer(200, c->TrafficReport()); }},
      {"/local/login", true,
       [c](const std::string& body) {
         LoginRequest r = DecodeLogin(body);
         Status s = c->Bind(TrimSpace(r.Code), TrimSpace(r.Email), r.Password);
         return s.ok() ? Success() : Failure(400, s.message());
       }},
      {"/local/toggles", true,
       [c](const std::string& body) {
         TogglesRequest r = DecodeToggles(body);
         DesktopClient::TogglesStored t = c->StoreToggles(r.VPNOn, r.AIOn, r.ABOn);
         if (t.restart) c->RestartTunnel();
         return t.saved.ok() ? Success() : Failure(400, t.saved.message());
       }},
      {"/local/connect", true,
       [c](const std::string&) {
         Status s = c->StartVPN();
         return s.ok() ? Success() : Failure(400, s.message());
       }},
      {"/local/disconnect", true,
       [c](const std::string&) {
         c->StopVPN();
         return Success();
       }},
      {"/local/logout", true,
       [c](const std::string&) {
         c->Logout();
         return Success();
       }},
      {"/local/send-logs", true,
       [c](const std::string&) {
         Result<std::string> file = c->SendLogs();
         if (!file.ok()) return Failure(400, file.status().message());
         json::Record o = json::Record::object();
         o["file"] = *file;
         o["ok"] = true;
         return JSONAnswer(200, o);
       }},
  };
}

LocalServer::~LocalServer() = default;

Answer LocalServer::Guard(const std::string& method, const std::string& path,
                          const std::function<std::string(const std::string&)>& header,
                          const Route** route) const {
  *route = nullptr;
  for (const Route& r : routes_) {
    if (r.path == path) *route = &r;
  }
  // Only our own names for this port: a page of another site that rebinds its
  // DNS name to 127.0.0.1 arrives with its own name in Host.
  const std::string port = std::to_string(port_);
  const std::string host = header("Host");
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    return Failure(403, "forbidden: unknown host");
  }
  if (*route != nullptr) {
    // Browsers mark cross-site requests; only our own page may use the API.
    const std::string origin = header("Origin");
    if (!origin.empty() && origin != "http://" + host) {
      return Failure(403, "forbidden: cross-origin request");
    }
    const std::string site = header("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
      return Failure(403, "forbidden: cross-site request");
    }
    if ((*route)->mutating && method != "POST") return Failure(405, "method not allowed");
  }
  return Answer{0, "", ""};
}

Answer LocalServer::Handle(const std::string& method, const std::string& path,
                           const std::string& body,
                           const std::function<std::string(const std::string&)>& header) {
  const Route* route;
  Answer refused = Guard(method, path, header, &route);
  if (refused.status != 0) return refused;
  if (route == nullptr) {
    // Every other path is the control page.
    return Answer{200, "text/html; charset=utf-8", std::string(ControlPage())};
  }
  return route->handler(body);
}

Status LocalServer::Bind() {
  Status s = platform::CheckLoopbackListen(port_);
  if (!s.ok()) return s;
  server_ = std::make_unique<LoopbackServer>();
  server_->new_task_queue = [] { return new ThreadPerConnection(); };
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
  // instance share the port.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_payload_max_length(size_t{1} << 20);
  // The library writes the head and the body of an answer separately; with
  // Nagle's algorithm the body would wait for the client's delayed ACK (40 ms).
  server_->set_tcp_nodelay(true);
  // A page that polls every 2 s keeps one connection for many requests.
  server_->set_keep_alive_max_count(1000);
  // Every method of every path comes here; the route table decides.
  httplib::Server::Handler handle = [this](const httplib::Request& req, httplib::Response& res) {
    Answer a = Handle(req.method, req.path, req.body, [&req](const std::string& name) {
      return req.get_header_value(name.c_str());
    });
    res.status = a.status;
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.body = std::move(a.body);  // set_content would copy it
    res.set_header("Content-Type", a.contentType);
  };
  // A request without Content-Length or Transfer-Encoding has an empty body
  // (as `curl -X POST` sends it); the library would wait for the connection to
  // close instead, so such requests are answered before it reads any body.
  server_->set_pre_routing_handler([handle](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  const std::string any = ".*";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->Options(any, handle);
  if (!server_->bind_to_port("127.0.0.1", static_cast<int>(port_))) {
    return Status::Error("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind failed");
  }
  platform::TuneListener(server_->listenerFd());
  return Status::OK();
}

Status LocalServer::Serve() {
  if (server_->listen_after_bind()) return Status::OK();
  return Status::Error("accept tcp 127.0.0.1:" + std::to_string(port_) + ": serving failed");
}

void LocalServer::Close() {
  if (!server_) return;
  server_->stop();
  server_->CloseConnections();
}

}  // namespace quenvar
