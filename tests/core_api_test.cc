// The client of the core's control API: its readers over answers of the shape
// the core gives, and the client against the real core (no tunnel: a proxy
// inbound on loopback, a selection group of a working and a dead member).
#include "client/core_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config/singbox_config.h"
#include "json/json.h"
#include "platform/tunnel_host.h"
#include "test_util.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;
using testing::Child;
using testing::TempDir;
using testing::WaitUntil;

const bool kHttpInitialised = (InitHttp(), true);

TEST(CoreAPIRead, Groups) {
  // The shape of GET /proxies: groups have "now" and "all", members a history.
  const std::string body = R"({"proxies": {
    "Proxy": {"type": "URLTest", "name": "Proxy", "history": [], "now": "ru3-vless",
              "all": ["ru3-vless", "ru1-vless"]},
    "AI-Out": {"type": "URLTest", "name": "AI-Out", "history": [], "now": "ru1-ai",
               "all": ["ru3-ai", "ru1-ai", 7]},
    "Alone": {"type": "URLTest", "name": "Alone", "history": [], "now": "ru1-vless",
              "all": ["ru1-vless", "gone"]},
    "Fresh": {"type": "URLTest", "name": "Fresh", "history": [], "now": "", "all": ["x"]},
    "GLOBAL": {"type": "Selector", "name": "GLOBAL", "history": [], "now": "Proxy"},
    "ru3-vless": {"type": "VLESS", "history": [{"time": "2026-01-01T00:00:00Z", "delay": 42}]},
    "ru1-vless": {"type": "VLESS", "history": []},
    "ru1-ai": {"type": "VLESS", "history": []},
    "ru3-ai": {"type": "VLESS", "history": [{"time": "2026-01-01T00:00:00Z", "delay": 0}]},
    "direct": {"type": "Direct", "history": []}}})";
  Result<CoreGroups> g = ReadCoreGroups(body);
  ASSERT_TRUE(g.ok()) << g.status().message();
  EXPECT_EQ((CoreGroup{"ru3-vless", true, 42, true}), g->at("Proxy"));
  // A member whose result the core dropped while another has one: the sign of
  // a failed connection.
  EXPECT_EQ((CoreGroup{"ru1-ai", false, 0, true}), g->at("AI-Out"));
  // No member with a result: the first round has not ended (or none answers).
  EXPECT_EQ((CoreGroup{"ru1-vless", false, 0, false}), g->at("Alone"));
  EXPECT_EQ((CoreGroup{"", false, 0, false}), g->at("Fresh"));
  EXPECT_EQ(5u, g->size());  // GLOBAL is a group too; members are not
  EXPECT_EQ(0u, g->count("ru3-vless"));
}

TEST(CoreAPIRead, BadAnswers) {
  for (const char* body : {"", "[]", "{}", R"({"proxies": []})", "{\"proxies\": {", "null"}) {
    EXPECT_FALSE(ReadCoreGroups(body).ok()) << body;
  }
  for (const char* body : {"", "[]", R"({"uploadTotal": "7"})", "{"}) {
    EXPECT_FALSE(ReadCoreTotals(body).ok()) << body;
  }
  Result<CoreTotals> t = ReadCoreTotals(
      R"({"connections": [{"id": "x"}], "downloadTotal": 5000, "memory": 1, "uploadTotal": 700})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((CoreTotals{700, 5000}), *t);
}

// The real core, running a document with its control API as a start adds it.
class RealCore {
 public:
  RealCore() {
    const std::string core = QUENVAR_SINGBOX;
    if (core.empty() || ::access(core.c_str(), X_OK) != 0) return;
    echo_ = std::make_unique<Child>(
        std::vector<std::string>{testing::StandinPath("echo_server"), "--status", "204",
                                 "--body", ""},
        std::map<std::string, std::string>{});
    if (!echo_->WaitForOutput("\n", 10000)) return;
    echoPort_ = std::atoi(echo_->Stdout().c_str() + 5);
    proxyPort_ = testing::FreePort();
    const std::string check = "http://127.0.0.1:" + std::to_string(echoPort_) + "/generate_204";
    json::Value doc = json::ParseStrict(R"({
      "log": {"level": "warning"},
      "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": )" +
                                        std::to_string(proxyPort_) + R"(}],
      "outbounds": [
        {"type": "urltest", "tag": "Proxy", "outbounds": ["down", "up"], "url": ")" + check +
                                        R"(", "interval": "1m", "tolerance": 150},
        {"type": "http", "tag": "down", "server": "127.0.0.1", "server_port": )" +
                                        std::to_string(testing::FreePort()) + R"(},
        {"type": "direct", "tag": "up"}],
      "route": {"final": "Proxy"}})")
                         .value();
    Result<int> port = platform::FreeLoopbackPort();
    if (!port.ok()) return;
    endpoint_ = {*port, "5ecre7"};
    AddCoreAPI(endpoint_, &doc);
    testing::WriteAll(dir_.Join("core.json"), json::WriteIndented(doc));
    core_ = std::make_unique<Child>(
        std::vector<std::string>{core, "run", "--disable-color", "-c", dir_.Join("core.json"),
                                 "-D", dir_.path()},
        std::map<std::string, std::string>{{"HOME", dir_.path()}});
  }
  bool ok() const { return core_ != nullptr; }
  const CoreAPIEndpoint& endpoint() const { return endpoint_; }
  int proxyPort() const { return proxyPort_; }
  int echoPort() const { return echoPort_; }
  std::string Output() const { return core_ ? core_->Stdout() + core_->Stderr() : ""; }

 private:
  TempDir dir_;
  std::unique_ptr<Child> echo_, core_;
  CoreAPIEndpoint endpoint_;
  int proxyPort_ = 0, echoPort_ = 0;
};

TEST(CoreAPIRealCore, GroupsRetestAndTotals) {
  RealCore core;
  ASSERT_TRUE(core.ok()) << "needs the real sing-box (QUENVAR_SINGBOX) and the echo stand-in";
  CoreAPI api(core.endpoint());

  // The group's first round tests both members; only "up" answers.
  Result<CoreGroups> groups = Status::Error("not asked");
  ASSERT_TRUE(WaitUntil(
      [&] {
        groups = api.Groups();
        return groups.ok() && groups->count("Proxy") && groups->at("Proxy").nowTested;
      },
      15000))
      << (groups.ok() ? "" : groups.status().message()) << core.Output();
  EXPECT_EQ("up", groups->at("Proxy").now);
  EXPECT_TRUE(api.Retest("Proxy", milliseconds(3000)).ok());
  EXPECT_FALSE(api.Retest("NoSuchGroup", milliseconds(3000)).ok());

  // Bytes through the core show in its totals.
  testing::HttpResult r = testing::LocalRequest(
      core.proxyPort(), "GET", "http://127.0.0.1:" + std::to_string(core.echoPort()) + "/ip");
  EXPECT_EQ(204, r.status);
  // The core adds a connection's bytes to its totals on its own time: wait for them.
  Result<CoreTotals> totals = Status::Error("not asked");
  EXPECT_TRUE(WaitUntil(
      [&] {
        totals = api.Totals();
        return totals.ok() && totals->upload > 0 && totals->download > 0;
      },
      10000));
  ASSERT_TRUE(totals.ok()) << totals.status().message();
  EXPECT_GT(totals->upload, 0);
  EXPECT_GT(totals->download, 0);

  // No page may read its answers: the core names no origin as allowed, not
  // even the control page's own.
  for (const char* origin : {"http://127.0.0.1:18923", "http://localhost", "null"}) {
    testing::HttpResult a = testing::LocalRequest(
        core.endpoint().port, "GET", "/proxies", "",
        {{"Origin", origin}, {"Authorization", "Bearer " + core.endpoint().secret}});
    EXPECT_EQ(200, a.status) << origin;
    EXPECT_EQ(0u, a.headers.count("access-control-allow-origin")) << origin;
  }

  // Without the secret the core answers nothing.
  CoreAPI stranger({core.endpoint().port, "wrong"});
  Result<CoreGroups> refused = stranger.Groups();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(std::string::npos, refused.status().message().find("HTTP 401"))
      << refused.status().message();
}

}  // namespace
}  // namespace quenvar
