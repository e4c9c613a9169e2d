// A stand-in for the public address-echo service: a plain HTTP server on
// 127.0.0.1 that answers every GET with a fixed body, as the real service
// answers with the caller's address.
//
//   echo_server [--status N] [--body TEXT] [--hang]
//
// Defaults: status 200, body "203.0.113.7\n". With --hang a request is read
// but never answered. The first line on standard output is "PORT n"; then one
// line "REQUEST <method> <path>" per request as it arrives.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int status = 200;
  std::string body = "203.0.113.7\n";
  bool hang = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--status" && i + 1 < argc) {
      status = std::atoi(argv[++i]);
    } else if (a == "--body" && i + 1 < argc) {
      body = argv[++i];
    } else if (a == "--hang") {
      hang = true;
    } else {
      std::fprintf(stderr, "usage: %s [--status N] [--body TEXT] [--hang]\n", argv[0]);
      return 2;
    }
  }

  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::printf("REQUEST %s %s\n", req.method.c_str(), req.path.c_str());
    std::fflush(stdout);
    if (hang) {
      // Longer than any client waits; the test ends this program.
      std::this_thread::sleep_for(std::chrono::minutes(10));
    }
    res.status = status;
    res.set_content(body, "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "echo_server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
