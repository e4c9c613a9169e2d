#include "app/server.h"

#include <httplib.h>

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

}  // namespace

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

class LoopbackServer : public httplib::Server {
 public:
  int listenerFd() const { return svr_sock_; }
};

std::string JSONLine(const json::Record& v) { return json::WriteCompact(v) + "\n"; }

LocalServer::LocalServer(DesktopClient* client, int64_t port) : client_(client), port_(port) {
  DesktopClient* c = client_;
  routes_ = {
      {"/local/status", false,
       [c](const std::string&) {
         return Answer{200, "application/json", WriteStatusReport(c->StatusMap()) + "\n"};
       }},
      {"/local/login", true,
       [c](const std::string& body) {
         LoginRequest r = DecodeLogin(body);
         Status s = c->Bind(TrimSpace(r.Code), TrimSpace(r.Email), r.Password);
         return s.ok() ? Success() : Failure(400, s.message());
       }},
      {"/local/toggles", true,
       [c](const std::string& body) {
         TogglesRequest r = DecodeToggles(body);
         bool running;
         {
           MutexLock lock(&c->mu);
           c->state.VPNOn = r.VPNOn;
           c->state.AIOn = r.AIOn;
           c->state.ABOn = r.ABOn;
           running = c->cmd != nullptr;
           c->saveStateLocked();
         }
         if (running) {
           c->StopVPN();
           StartTask([c] { (void)c->StartVPN(); });
         }
         return Success();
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
  // Every method of every path comes here; the route table decides.
  httplib::Server::Handler handle = [this](const httplib::Request& req, httplib::Response& res) {
    Answer a = Handle(req.method, req.path, req.body, [&req](const std::string& name) {
      return req.get_header_value(name.c_str());
    });
    res.status = a.status;
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_content(a.body, a.contentType.c_str());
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
  if (server_) server_->stop();
}

}  // namespace quenvar
