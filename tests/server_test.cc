#include "app/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/test_access.h"
#include "page/page.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::TempDir;

class LocalServerTest : public ::testing::Test {
 protected:
  LocalServerTest() {
    ClientPaths p;
    p.apiBase = "http://127.0.0.1:9";  // nothing listens there
    p.dataDir = dir_.path();
    client_ = std::make_unique<DesktopClient>(p);
    server_ = std::make_unique<LocalServer>(client_.get(), 18923, /*owner=*/0);
  }

  Answer Ask(const std::string& method, const std::string& path,
             std::map<std::string, std::string> headers = {}, const std::string& body = "") {
    if (!headers.count("Host")) headers["Host"] = "127.0.0.1:18923";
    return server_->Handle(method, path, body, [&](const std::string& name) {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    });
  }

  AppState State() {
    auto lock = testing::Access(client_).Lock();
    return lock.state;
  }

  TempDir dir_;
  std::unique_ptr<DesktopClient> client_;
  std::unique_ptr<LocalServer> server_;
};

TEST_F(LocalServerTest, PageForEveryOtherPathAndMethod) {
  for (const char* path : {"/", "/favicon.ico", "/local/unknown", "/local/status/", "/x?y=1"}) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      Answer a = Ask(method, path);
      EXPECT_EQ(200, a.status) << method << " " << path;
      EXPECT_EQ("text/html; charset=utf-8", a.contentType);
      EXPECT_EQ(ControlPage(), a.body);
    }
  }
}

TEST_F(LocalServerTest, StatusAnswersCompactJSONLine) {
  Answer a = Ask("GET", "/local/status");
  EXPECT_EQ(200, a.status);
  EXPECT_EQ("application/json", a.contentType);
  ASSERT_FALSE(a.body.empty());
  EXPECT_EQ('\n', a.body.back());
  Result<json::Value> v = json::ParseStrict(a.body);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(26u, v->size());
}

TEST_F(LocalServerTest, RefusesForeignHostsOriginsAndSites) {
  static const struct {
    const char* method;
    const char* path;
    std::map<std::string, std::string> headers;
    int want;
  } cases[] = {
      {"GET", "/local/status", {{"Host", "localhost:18923"}}, 200},
      {"GET", "/local/status", {{"Host", "evil.example:18923"}}, 403},
      {"GET", "/", {{"Host", "evil.example"}}, 403},
      {"GET", "/local/status", {{"Host", "127.0.0.1:18924"}}, 403},
      {"GET", "/local/status", {{"Host", "127.0.0.1"}}, 403},
      {"GET", "/local/status", {{"Origin", "http://127.0.0.1:18923"}}, 200},
      {"GET", "/local/status", {{"Origin", "http://evil.example"}}, 403},
      {"GET", "/local/status", {{"Origin", "null"}}, 403},
      {"GET", "/local/status",
       {{"Host", "localhost:18923"}, {"Origin", "http://127.0.0.1:18923"}}, 403},
      {"GET", "/local/status", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"GET", "/local/status", {{"Sec-Fetch-Site", "none"}}, 200},
      {"GET", "/local/status", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/local/status", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST", "/local/disconnect", {{"Origin", "http://evil.example"}}, 403},
      {"GET", "/local/disconnect", {}, 405},
      {"GET", "/local/connect", {}, 405},
      {"GET", "/local/logout", {}, 405},
      {"GET", "/local/login", {}, 405},
      {"PUT", "/local/toggles", {}, 405},
      {"GET", "/local/send-logs", {}, 405},
  };
  for (const auto& c : cases) {
    AppState before = State();
    Answer a = Ask(c.method, c.path, c.headers);
    EXPECT_EQ(c.want, a.status) << c.method << " " << c.path;
    if (c.want != 200) {
      EXPECT_EQ("application/json", a.contentType);
      Result<json::Value> v = json::ParseStrict(a.body);
      ASSERT_TRUE(v.ok());
      EXPECT_TRUE((*v)["error"].is_string());
      EXPECT_EQ(before, State());
    }
  }
}

TEST_F(LocalServerTest, TogglesStoreAllThreeValues) {
  static const struct {
    std::string body;
    bool vpn, ai, ab;
  } cases[] = {
      {R"({"vpn_on":true,"ai_on":true,"ab_on":true})", true, true, true},
      {"", false, false, false},
      {R"({"ai_on":true})", false, true, false},
      {R"({"VPN_ON":true,"ai_on":"yes"})", true, false, false},
      {R"({"ab_on":true} {"vpn_on":true})", false, false, true},
      {"not json", false, false, false},
  };
  for (const auto& c : cases) {
    Answer a = Ask("POST", "/local/toggles", {}, c.body);
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("{\"ok\":true}\n", a.body);
    AppState s = State();
    EXPECT_EQ(c.vpn, s.VPNOn) << c.body;
    EXPECT_EQ(c.ai, s.AIOn) << c.body;
    EXPECT_EQ(c.ab, s.ABOn) << c.body;
    AppState on_disk;
    ReadAppStateInto(testing::ReadAll(testing::Access(client_).statePath()), &on_disk);
    EXPECT_EQ(s, on_disk) << c.body;
  }
}

TEST_F(LocalServerTest, RealSocketAnswersWithFramingHeaders) {
  int port = testing::FreePort();
  LocalServer server(client_.get(), port, /*owner=*/0);
  ASSERT_TRUE(server.Bind().ok());
  std::thread serving([&] { EXPECT_TRUE(server.Serve().ok()); });
  testing::HttpResult r = testing::LocalRequest(port, "GET", "/local/status");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("DENY", r.headers["x-frame-options"]);
  EXPECT_EQ("frame-ancestors 'none'", r.headers["content-security-policy"]);
  EXPECT_EQ(0u, r.headers.count("access-control-allow-origin"));
  testing::HttpResult refused =
      testing::LocalRequest(port, "POST", "/local/toggles", "{}", {{"Host", "rebound.example"}});
  EXPECT_EQ(403, refused.status);
  EXPECT_EQ("DENY", refused.headers["x-frame-options"]);
  testing::HttpResult page = testing::LocalRequest(port, "POST", "/");
  EXPECT_EQ(200, page.status);
  EXPECT_EQ(ControlPage(), page.body);

  // A POST without Content-Length has an empty body (curl -X POST sends that).
  testing::HttpResult bare = testing::LocalRequest(port, "POST", "/local/toggles", "", {}, false);
  EXPECT_EQ(200, bare.status);
  EXPECT_EQ("{\"ok\":true}\n", bare.body);

  // A second server on the same port is refused with the system's reason, and whose the
  // listener is (this process's, root's).
  LocalServer second(client_.get(), port, /*owner=*/0);
  Status s = second.Bind();
  EXPECT_EQ("listen tcp 127.0.0.1:" + std::to_string(port) +
                ": bind: address already in use (held by another program, of root: most likely "
                "Quenvar, already running)",
            s.message());
  server.Close();
  serving.join();
}

// A raw keep-alive connection to the server: sends bytes as given and reads
// answers one at a time (by their Content-Length).
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv = {10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // The head (status line and headers) and body of the next answer; the head
  // is empty when the connection ended first.
  std::pair<std::string, std::string> Next() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Receive()) return {};
    }
    std::string head = buf_.substr(0, end);
    size_t length = 0;
    size_t at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buf_.size() < end + 4 + length) {
      if (!Receive()) return {};
    }
    std::string body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return {head, body};
  }
  // True when the server closed the connection (and sent nothing more).
  bool Closed() { return buf_.empty() && !Receive(); }

 private:
  bool Receive() {
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buf_;
};

TEST_F(LocalServerTest, OneConnectionCarriesManyRequests) {
  int port = testing::FreePort();
  LocalServer server(client_.get(), port, /*owner=*/0);
  ASSERT_TRUE(server.Bind().ok());
  std::thread serving([&] { EXPECT_TRUE(server.Serve().ok()); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string status = "GET /local/status HTTP/1.1\r\n" + host + "\r\n";
  const std::string want = client_->StatusJSON() + "\n";
  {
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected());
    // Far more than the library's default of 5 requests per connection.
    for (int i = 0; i < 40; ++i) {
      conn.Send(status);
      auto [head, body] = conn.Next();
      ASSERT_EQ(0u, head.rfind("HTTP/1.1 200", 0)) << i << head;
      EXPECT_EQ(want, body) << i;
    }
    // Pipelined: three requests in one piece, three answers in order.
    conn.Send(status + "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n" + status);
    EXPECT_EQ(want, conn.Next().second);
    EXPECT_EQ(ControlPage(), conn.Next().second);
    EXPECT_EQ(want, conn.Next().second);
    // A request that arrives in pieces.
    const std::string json = "{\"vpn_on\":true,\"ai_on\":false,\"ab_on\":true}";
    const std::string toggles = "POST /local/toggles HTTP/1.1\r\n" + host +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(json.size()) + "\r\n\r\n" + json;
    for (size_t at = 0; at < toggles.size(); at += 17) {
      conn.Send(toggles.substr(at, 17));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ("{\"ok\":true}\n", conn.Next().second);
    EXPECT_FALSE(State().AIOn);
    // Connection: close is honoured.
    conn.Send("GET /local/status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_NE(std::string::npos, conn.Next().first.find("Connection: close"));
    EXPECT_TRUE(conn.Closed());
  }
  {
    // A client that waits for "100 Continue" before its body gets it at once.
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected());
    conn.Send("POST /local/toggles HTTP/1.1\r\n" + host +
              "Content-Type: application/json\r\nContent-Length: 2\r\n"
              "Expect: 100-continue\r\n\r\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, conn.Next().first.rfind("HTTP/1.1 100 Continue", 0));
    EXPECT_LT(testing::SecondsSince(t0), 4.0);  // not the server's 5 s read timeout
    conn.Send("{}");
    auto [head, body] = conn.Next();
    EXPECT_EQ(0u, head.rfind("HTTP/1.1 200", 0)) << head;
    EXPECT_EQ("{\"ok\":true}\n", body);
  }
  // Closing the server closes a connection that waits for its next request at
  // once, not after the 5 s keep-alive wait.
  RawConnection idle(port);
  ASSERT_TRUE(idle.connected());
  idle.Send(status);
  EXPECT_EQ(0u, idle.Next().first.rfind("HTTP/1.1 200", 0));
  auto t0 = std::chrono::steady_clock::now();
  server.Close();
  serving.join();
  EXPECT_TRUE(idle.Closed());
  EXPECT_LT(testing::SecondsSince(t0), 2.0);
}

// The connection ends after an answer when the client asks for that, and the
// answer says so; otherwise it carries the next request.
TEST_F(LocalServerTest, ConnectionEndsWhenTheClientAsks) {
  int port = testing::FreePort();
  LocalServer server(client_.get(), port, /*owner=*/0);
  ASSERT_TRUE(server.Bind().ok());
  std::thread serving([&] { EXPECT_TRUE(server.Serve().ok()); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  static const struct {
    const char* version;
    const char* headers;
    bool ends;
  } cases[] = {
      {"HTTP/1.1", "", false},
      {"HTTP/1.1", "Connection: Close\r\n", true},
      {"HTTP/1.1", "Connection: keep-alive, close\r\n", true},
      {"HTTP/1.0", "", true},
      {"HTTP/1.0", "Connection: keep-alive\r\n", false},
  };
  for (const auto& c : cases) {
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected());
    conn.Send(std::string("GET /local/status ") + c.version + "\r\n" + host + c.headers + "\r\n");
    const std::string head = conn.Next().first;
    ASSERT_EQ(0u, head.rfind("HTTP/1.1 200", 0)) << c.version << " " << c.headers << head;
    EXPECT_EQ(c.ends, head.find("\r\nConnection: close") != std::string::npos) << head;
    EXPECT_EQ(!c.ends, head.find("\r\nKeep-Alive: timeout=5") != std::string::npos) << head;
    if (c.ends) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE(conn.Closed()) << c.version << " " << c.headers;
      EXPECT_LT(testing::SecondsSince(t0), 4.0);  // not the server's 5 s keep-alive wait
    } else {
      conn.Send("GET /local/status HTTP/1.1\r\n" + host + "\r\n");
      EXPECT_EQ(0u, conn.Next().first.rfind("HTTP/1.1 200", 0)) << c.version << " " << c.headers;
    }
  }
  server.Close();
  serving.join();
}

TEST(LocalServerPorts, InvalidPortsFailToBind) {
  TempDir t;
  ClientPaths p;
  p.dataDir = t.path();
  DesktopClient client(p);
  for (int64_t port : {int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    LocalServer server(&client, port, /*owner=*/0);
    EXPECT_EQ("listen tcp: address " + std::to_string(port) + ": invalid port",
              server.Bind().message());
  }
}

}  // namespace
}  // namespace quenvar
