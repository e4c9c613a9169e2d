// An HTTP server on 127.0.0.1 for one test, on a port the system chose: the
// test adds its routes to server(), then calls Start; the destructor stops it.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <thread>

namespace quenvar::testing {

class LoopbackHttp {
 public:
  LoopbackHttp() = default;
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;
  ~LoopbackHttp() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  httplib::Server& server() { return server_; }

  // Binds and serves on a thread of its own. Bound already on return:
  // connections wait in the backlog until the loop runs. One request per
  // connection, so that stopping need not wait for idle ones.
  void Start() {
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quenvar::testing
