// The local control server: the page and the JSON routes under /local/ on
// 127.0.0.1, guarded against being driven by other web sites.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/desktop_client.h"
#include "util/status.h"

namespace httplib {
class Request;
class Response;
}  // namespace httplib

namespace quenvar {

class LoopbackServer;

// One route's answer.
struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
};

class LocalServer {
 public:
  // Registers the route table for client; nothing listens yet.
  LocalServer(DesktopClient* client, int64_t port);
  ~LocalServer();

  // Binds 127.0.0.1:port. The error text is the system's reason.
  Status Bind();
  // Serves until Close(). Returns OK when closed, an error when serving failed.
  Status Serve();
  // Stops accepting and closes every open connection at once, cutting off the
  // requests under way.
  void Close();

  // Answers one request the way the server does (guards included); the
  // transport-free core of the server, used by tests too.
  Answer Handle(const std::string& method, const std::string& path, const std::string& body,
                const std::function<std::string(const std::string&)>& header);

 private:
  using RouteHandler = std::function<Answer(const std::string& body)>;
  struct Route {
    std::string path;
    bool mutating;  // changes something: POST only
    RouteHandler handler;
  };

  Answer Guard(const std::string& method, const std::string& path,
               const std::function<std::string(const std::string&)>& header,
               const Route** route) const;

  DesktopClient* const client_;
  const int64_t port_;
  std::vector<Route> routes_;
  std::unique_ptr<LoopbackServer> server_;
};

struct LoginRequest {
  std::string Code, Email, Password;
};
struct TogglesRequest {
  bool VPNOn = false, AIOn = false, ABOn = false;
};
// Request bodies are read leniently: only the first JSON value counts, and a
// missing, broken or wrongly typed member leaves its field empty or false.
LoginRequest DecodeLogin(std::string_view body);
TogglesRequest DecodeToggles(std::string_view body);

// Compact JSON followed by one line feed.
std::string JSONLine(const json::Record& v);

}  // namespace quenvar
