// The local API's routes under /local/ and the page: the route table, the
// guards that keep other web sites from driving it, and the answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/desktop_client.h"

namespace quenvar {

// One route's answer.
struct Answer {
  int status = 200;
  std::string contentType;
  std::string body;
};

class Routes {
 public:
  // The route table for client, answering for 127.0.0.1:port.
  Routes(DesktopClient* client, int64_t port);

  // Answers one request (guards included); the transport-free core of the
  // server. header returns a request header's value, empty when absent.
  Answer Handle(const std::string& method, const std::string& path, const std::string& body,
                const std::function<std::string(const std::string&)>& header) const;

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

  const int64_t port_;
  std::vector<Route> routes_;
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
