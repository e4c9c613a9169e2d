#include "app/server.h"

#include <gtest/gtest.h>

#include <thread>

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
    server_ = std::make_unique<LocalServer>(client_.get(), 18923);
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
    MutexLock lock(&client_->mu);
    return client_->state;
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
  EXPECT_EQ(23u, v->size());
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
    ReadAppStateInto(testing::ReadAll(client_->statePath), &on_disk);
    EXPECT_EQ(s, on_disk) << c.body;
  }
}

TEST_F(LocalServerTest, RealSocketAnswersWithFramingHeaders) {
  int port = testing::FreePort();
  LocalServer server(client_.get(), port);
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

  // A second server on the same port is refused with the system's reason.
  LocalServer second(client_.get(), port);
  Status s = second.Bind();
  EXPECT_EQ("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use",
            s.message());
  server.Close();
  serving.join();
}

TEST(LocalServerPorts, InvalidPortsFailToBind) {
  TempDir t;
  ClientPaths p;
  p.dataDir = t.path();
  DesktopClient client(p);
  for (int64_t port : {int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    LocalServer server(&client, port);
    EXPECT_EQ("listen tcp: address " + std::to_string(port) + ": invalid port",
              server.Bind().message());
  }
}

}  // namespace
}  // namespace quenvar
