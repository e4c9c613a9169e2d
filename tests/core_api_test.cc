// The client of the core's control API: its readers over answers of the shape
// the core gives, and the client against the real core (no tunnel: a proxy
// inbound on loopback, a selection group of a working and a dead member).
#include "client/core_api.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "client/core_process.h"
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

// The answer of GET /logs as the core sends it: the headers with the first
// entry, then one chunk per entry. However the bytes are cut, the same
// entries come out, each once.
TEST(CoreLogRead, ChunkedEntriesInAnyPieces) {
  const std::string e1 =
      R"({"type":"error","payload":"outbound/urltest[Proxy]: dial tcp: refused"})"
      "\n";
  const std::string e2 = R"({"type":"warning","payload":"x"})"
                         "\n";
  auto hex = [](size_t n) {
    char b[16];
    std::snprintf(b, sizeof b, "%zx", n);
    return std::string(b);
  };
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
      hex(e1.size()) + "\r\n" + e1 + "\r\n" + hex(e2.size()) + ";ext=1\r\n" + e2 + "\r\n" +
      "5\r\nnot j\r\n6\r\nson\n\n\r\n";
  const std::vector<CoreLogEntry> want = {
      {"error", "outbound/urltest[Proxy]: dial tcp: refused"}, {"warning", "x"}, {"", ""}};
  for (size_t piece : {answer.size(), size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
    CoreLogReader reader;
    std::vector<CoreLogEntry> got;
    for (size_t at = 0; at < answer.size(); at += piece) {
      ASSERT_TRUE(reader.Feed(std::string_view(answer).substr(at, piece), &got).ok()) << piece;
    }
    EXPECT_EQ(want, got) << piece;
    // The last chunk ends the stream.
    EXPECT_FALSE(reader.Feed("0\r\n\r\n", &got).ok());
    EXPECT_FALSE(reader.Feed("", &got).ok());
  }

  // Without chunks the body runs until the connection ends; an overlong line
  // still counts as an entry, its text dropped.
  CoreLogReader plain;
  std::vector<CoreLogEntry> got;
  ASSERT_TRUE(plain.Feed("HTTP/1.0 200 OK\r\n\r\n" + e2, &got).ok());
  ASSERT_TRUE(plain.Feed(std::string(CoreLogReader::kMaxLine + 10, 'a') + "\n", &got).ok());
  EXPECT_EQ((std::vector<CoreLogEntry>{{"warning", "x"}, {"", ""}}), got);
}

TEST(CoreLogRead, RefusedAndMalformedAnswers) {
  const char* answers[] = {
      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}",
      "HTTP/1.1 404 Not Found\r\n\r\n",
      "SSH-2.0-OpenSSH\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1234567890abcdef0\r\n",
  };
  for (const char* answer : answers) {
    CoreLogReader reader;
    std::vector<CoreLogEntry> got;
    EXPECT_FALSE(reader.Feed(answer, &got).ok()) << answer;
    EXPECT_TRUE(got.empty()) << answer;
  }
  // Headers without an end are bounded.
  CoreLogReader reader;
  std::vector<CoreLogEntry> got;
  Status s = Status::OK();
  for (int i = 0; i < 100 && s.ok(); ++i) s = reader.Feed(std::string(1000, 'h'), &got);
  EXPECT_FALSE(s.ok());
}

// A request to the port of a core that has ended sends nothing: the port may
// be another program's by then, and the secret is not for it.
TEST(CoreAPIEnded, NothingIsSentToThePort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, ::listen(listener, 8));
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  const CoreAPIEndpoint endpoint{ntohs(addr.sin_port), "s3cret-of-the-ended-core"};

  // The question comes once the connection is there: it is.
  std::atomic<int> asked{0};
  CoreAPI ended(endpoint, [&] {
    ++asked;
    return false;
  });
  EXPECT_FALSE(ended.Groups().ok());
  EXPECT_FALSE(ended.Retest("Proxy", milliseconds(1000)).ok());
  EXPECT_FALSE(ended.Totals().ok());
  EXPECT_FALSE(ended.OpenLog().ok());
  EXPECT_EQ(4, asked.load());
  // Each connection that reached the port carried not a byte.
  int connections = 0;
  for (;;) {
    pollfd p = {listener, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) break;
    const int c = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(c, 0);
    ++connections;
    char buf[256];
    pollfd r = {c, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&r, 1, 5000));
    EXPECT_EQ(0, ::recv(c, buf, sizeof buf, 0)) << "sent to an ended core's port";
    ::close(c);
  }
  EXPECT_EQ(4, connections);
  ::close(listener);
}

// A core's own end, before its reap: Running tells it, and never reaps.
TEST(CoreAPIEnded, RunningEndsWithTheProcess) {
  Result<std::shared_ptr<CoreProcess>> p = CoreProcess::Start({"/bin/sleep", "60"}, -1, -1, {});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE((*p)->Running());
  ASSERT_TRUE((*p)->Signal(SIGKILL));
  EXPECT_TRUE(WaitUntil([&] { return !(*p)->Running(); }, 5000));
  EXPECT_FALSE((*p)->reaped());
  EXPECT_EQ("signal: killed", (*p)->Wait());
  EXPECT_FALSE((*p)->Running());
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

// What the core watch relies on: the core streams nothing while nothing
// happens, and a connection through the group that fails reaches the stream
// as it happens, the member's test result gone with it.
TEST(CoreAPIRealCore, AFailedConnectionIsStreamedAsItHappens) {
  RealCore core;
  ASSERT_TRUE(core.ok()) << "needs the real sing-box (QUENVAR_SINGBOX) and the echo stand-in";
  CoreAPI api(core.endpoint());
  Result<CoreGroups> groups = Status::Error("not asked");
  ASSERT_TRUE(WaitUntil(
      [&] {
        groups = api.Groups();
        return groups.ok() && groups->count("Proxy") && groups->at("Proxy").nowTested;
      },
      15000))
      << core.Output();
  Result<std::unique_ptr<CoreLogStream>> log = api.OpenLog();
  ASSERT_TRUE(log.ok()) << log.status().message();
  Result<CoreLogStream::Batch> quiet =
      (*log)->Next(std::chrono::steady_clock::now() + milliseconds(500));
  ASSERT_TRUE(quiet.ok()) << quiet.status().message();
  EXPECT_TRUE(quiet->entries.empty());

  // Through the group ("up" is direct) to a port where nothing listens.
  (void)testing::LocalRequest(core.proxyPort(), "GET",
                              "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/");
  std::vector<CoreLogEntry> seen;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
    Result<CoreLogStream::Batch> b = (*log)->Next(deadline);
    ASSERT_TRUE(b.ok()) << b.status().message();
    seen = b->entries;
  }
  ASSERT_FALSE(seen.empty()) << core.Output();
  bool fromGroup = false;
  for (const CoreLogEntry& e : seen) {
    if (e.type == "error" && e.payload.find("outbound/urltest[Proxy]") != std::string::npos)
      fromGroup = true;
  }
  EXPECT_TRUE(fromGroup) << seen.front().type << " " << seen.front().payload;
  groups = api.Groups();
  ASSERT_TRUE(groups.ok());
  EXPECT_FALSE(groups->at("Proxy").nowTested);

  // An interrupt ends the wait at once, and every later one.
  (*log)->Interrupt();
  Result<CoreLogStream::Batch> after =
      (*log)->Next(std::chrono::steady_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->interrupted);
}

}  // namespace
}  // namespace quenvar
