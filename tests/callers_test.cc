// Who may use the local server (app/callers.h): the server on a port of its
// own, asked for every route by callers of three users (root, the owner of the
// data, another user), each a child of the test that has dropped root; and the
// bounds of the refusal log.
#include "app/callers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "app/server.h"
#include "client/test_access.h"
#include "fake_service.h"
#include "home_owner.h"
#include "test_util.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeService;
using testing::TempDir;
using testing::WaitUntil;

// ---- The refusal log ----

TEST(RefusalLog, OncePerUidAMinuteAndEightLinesAMinuteInAll) {
  constexpr int64_t kUnknown = RefusalLog::kUnknown;
  constexpr int64_t kHeld = -1;
  static const struct {
    int64_t key;
    int at;        // seconds
    int64_t want;  // a line telling of this many held back, or kHeld
  } cases[] = {
      {1001, 0, 0},
      {1001, 1, kHeld},
      {1001, 59, kHeld},
      {kUnknown, 59, 2},  // another key: a line, which tells of the two before
      {kUnknown, 60, kHeld},
      {1001, 60, 1},  // a minute after its last line
      {1002, 61, 0},
      {1003, 61, 0},
      {1004, 61, 0},
      {1005, 61, 0},
      {1006, 61, 0},
      {1007, 61, 0},
      {1008, 61, 0},      // the eighth line since 60 s
      {1009, 61, kHeld},  // a new uid, but the minute's lines are written
      {1010, 119, kHeld},
      {1010, 120, 2},
      {1009, 120, 0},
  };
  RefusalLog log;
  const RefusalLog::Clock::time_point t0{};
  for (const auto& c : cases) {
    std::optional<uint64_t> got = log.Note(c.key, t0 + seconds(c.at));
    const std::string what = std::to_string(c.key) + " at " + std::to_string(c.at) + " s";
    if (c.want == kHeld) {
      EXPECT_FALSE(got.has_value()) << what;
    } else {
      ASSERT_TRUE(got.has_value()) << what;
      EXPECT_EQ(static_cast<uint64_t>(c.want), *got) << what;
    }
  }
}

// A flood from many uids (a user's subordinate uids can be thousands) for a
// hundred minutes: a few lines a minute, none for a uid within a minute of its
// last, and every refusal either written or counted in a later line.
TEST(RefusalLog, AFloodOfManyUidsStaysBoundedAndCounted) {
  RefusalLog log;
  const RefusalLog::Clock::time_point t0{};
  constexpr int kRefusals = 600000;  // one every 10 ms
  uint64_t lines = 0, counted = 0;
  std::map<int64_t, RefusalLog::Clock::time_point> last;
  for (int i = 0; i <= kRefusals; ++i) {
    // The last one, an hour later, tells of what the flood left held back.
    const auto now = i < kRefusals ? t0 + milliseconds(10) * i : t0 + std::chrono::hours(3);
    const int64_t key = i < kRefusals ? 100000 + (int64_t{i} * 7919) % 5000 : 1;
    std::optional<uint64_t> got = log.Note(key, now);
    if (!got.has_value()) continue;
    ++lines;
    counted += *got;
    if (last.count(key)) {
      EXPECT_GE(now - last[key], seconds(60)) << key;
    }
    last[key] = now;
  }
  EXPECT_EQ(static_cast<uint64_t>(kRefusals) + 1, lines + counted);
  EXPECT_LE(lines, 8u * 101 + 1);  // 100 minutes of flood, then the last line
  EXPECT_GE(lines, 8u * 100);      // and the log is not silenced
}

// ---- The server and its callers ----

constexpr uint32_t kOwner = testing::kNobody;
constexpr uint32_t kOther = 4242;
constexpr char kCode[] = "424242";

const char kRefused[] =
    "{\"error\":\"Quenvar запущен для другого пользователя (uid 65534): доступ только у него и "
    "администратора\"}\n";

// A signed-in client record on the stand-in service, with the scripted core,
// served on a port of its own for kOwner.
class CallersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0u, ::geteuid()) << "callers of other users are made by dropping root";
    ASSERT_TRUE(svc_.ok());
    svc_.AddAccount({{"code", kCode}, {"max_devices", 5}});
    // With a script, the scripted core records every start.
    testing::WriteAll(data_.Join("fake_singbox.json"), "{}");
    ClientPaths p;
    p.probesThroughTunnelOnly = false;  // its cores make no tunnel
    p.apiBase = svc_.url();
    p.dataDir = data_.path();
    p.singboxBin = testing::ScriptedCoreIn(bin_.path(), data_.Join("fake_singbox.json"));
    p.resDir = data_.path();
    p.runtimeDir = runtime_.Join("run");
    p.exitIPServiceURL = "http://127.0.0.1:" + std::to_string(testing::FreePort());
    client_ = std::make_unique<DesktopClient>(p);
    client_->loadState();
    client_->loadCache();
    for (int attempt = 0; attempt < 5 && server_ == nullptr; ++attempt) {
      port_ = testing::FreePort();
      server_ = std::make_unique<LocalServer>(client_.get(), port_, kOwner);
      if (!server_->Bind().ok()) server_.reset();  // the port was taken meanwhile
    }
    ASSERT_TRUE(server_ != nullptr);
    serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve().ok()); });
  }
  void TearDown() override {
    if (server_ != nullptr) server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    if (client_ != nullptr) {
      client_->StopVPN();
      EXPECT_TRUE(testing::Access(client_).tunnel().WaitNoCoreProcess(milliseconds(10000)));
    }
  }

  bool LoggedIn() { return client_->StatusMap()["logged_in"].get<bool>(); }
  Tunnel::TestAccess::Snapshot TunnelNow() { return testing::Access(client_).tunnel().Read(); }
  // A core runs (the tunnel is starting or up).
  bool Up() { return TunnelNow().pid != 0; }
  bool Idle() {
    const Tunnel::TestAccess::Snapshot t = TunnelNow();
    return t.pid == 0 && t.view.phase == TunnelPhase::kIdle && t.coreProcesses == 0;
  }
  // Up and connected, or idle: nothing changes by itself any more.
  bool Settled() {
    const Tunnel::TestAccess::Snapshot t = TunnelNow();
    return Idle() || (t.pid != 0 && t.view.connected());
  }
  std::string StateFile() { return testing::ReadAll(testing::Access(client_).statePath()); }
  size_t CoreStarts() {
    std::istringstream calls(testing::ReadAll(data_.Join("fake_singbox.calls")));
    size_t n = 0;
    for (std::string line; std::getline(calls, line);) {
      if (line.find("\"event\":\"start\"") != std::string::npos) ++n;
    }
    return n;
  }
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    for (const std::string& line : testing::Access(client_).LogLines()) out.push_back(line.substr(9));
    return out;
  }

  void SignIn(bool in) {
    if (in && !LoggedIn()) {
      ASSERT_TRUE(client_->Bind(kCode, "", "").ok());
    }
    if (!in && LoggedIn()) client_->Logout();
    ASSERT_EQ(in, LoggedIn());
  }
  void Connect(bool up) {
    if (up && !Up()) {
      ASSERT_TRUE(client_->StartVPN().ok());
      ASSERT_TRUE(WaitUntil([&] { return Up(); }, 10000));
    }
    if (!up) {
      client_->StopVPN();
      ASSERT_TRUE(WaitUntil([&] { return Idle(); }, 10000));
    }
  }

  // All that a route could change, at one moment.
  struct World {
    std::string state;
    size_t serviceRequests, uploads, coreStarts;
    pid_t core;
    TunnelPhase phase;
    bool loggedIn;
    bool operator==(const World&) const = default;
  };
  World Now() {
    return {StateFile(), svc_.Requests().size(), svc_.Uploads().size(), CoreStarts(),
            TunnelNow().pid, TunnelNow().view.phase, LoggedIn()};
  }

  FakeService svc_;
  TempDir data_, bin_, runtime_;
  std::unique_ptr<DesktopClient> client_;
  int port_ = 0;
  std::unique_ptr<LocalServer> server_;
  std::thread serving_;
};

// Every route, for each caller: root and the owner reach it (and it does what
// it does), another user is answered 403 and nothing changes: not state.json,
// not what the service was asked, not the tunnel or its core.
TEST_F(CallersTest, OnlyRootAndTheOwnerReachTheRoutes) {
  struct Route {
    const char* method;
    const char* path;
    std::string body;
    std::function<void()> prepare;        // puts the record where the route changes something
    // The route did its work, seen against the world before it.
    std::function<bool(const World& before, const testing::HttpResult&)> done;
  };
  const Route routes[] = {
      {"GET", "/local/status", "", [&] { SignIn(true); },
       [&](const World&, const testing::HttpResult& r) {
         Result<json::Value> v = json::ParseStrict(r.body);
         return v.ok() && v->size() == 26 && (*v)["logged_in"] == true;
       }},
      {"GET", "/local/traffic", "", [&] { SignIn(true); Connect(true); },
       [&](const World&, const testing::HttpResult& r) {
         Result<json::Value> v = json::ParseStrict(r.body);
         return v.ok() && v->contains("connected") && v->contains("upload_total");
       }},
      {"POST", "/local/toggles", R"({"vpn_on":true,"ai_on":false,"ab_on":true})",
       [&] {
         Connect(false);
         (void)client_->StoreToggles(true, true, false);
       },
       [&](const World&, const testing::HttpResult&) {
         return StateFile().find("\"ab_on\": true") != std::string::npos;
       }},
      {"POST", "/local/connect", "", [&] { SignIn(true); Connect(false); },
       [&](const World&, const testing::HttpResult&) { return Up(); }},
      {"POST", "/local/disconnect", "", [&] { SignIn(true); Connect(true); },
       [&](const World&, const testing::HttpResult&) { return WaitUntil([&] { return Idle(); }, 10000); }},
      {"POST", "/local/logout", "", [&] { Connect(false); SignIn(true); },
       [&](const World&, const testing::HttpResult&) {
         return !LoggedIn() && svc_.Requests("/api/v1/client/unbind").size() == 1;
       }},
      {"POST", "/local/login", std::string("{\"code\":\"") + kCode + "\"}",
       [&] { Connect(false); SignIn(false); }, [&](const World&, const testing::HttpResult&) { return LoggedIn(); }},
      {"POST", "/local/send-logs", "", [&] { SignIn(true); },
       [&](const World& before, const testing::HttpResult&) {
         return svc_.Uploads().size() == before.uploads + 1;
       }},
  };
  static const struct {
    const char* name;
    uint32_t uid;
    bool served;
  } callers[] = {{"root", 0, true}, {"the owner", kOwner, true}, {"another user", kOther, false}};

  for (const Route& route : routes) {
    for (const auto& caller : callers) {
      SCOPED_TRACE(std::string(route.path) + " from " + caller.name);
      route.prepare();
      if (::testing::Test::HasFatalFailure()) return;
      // What the refused request must not change must not change by itself.
      if (!caller.served) {
        ASSERT_TRUE(WaitUntil([&] { return Settled(); }, 10000));
      }
      svc_.ClearRequests();
      const World before = Now();
      testing::HttpResult r =
          testing::LocalRequestAs(caller.uid, port_, route.method, route.path, route.body);
      if (caller.served) {
        EXPECT_EQ(200, r.status) << r.body;
        EXPECT_TRUE(route.done(before, r)) << r.body;
      } else {
        EXPECT_EQ(403, r.status);
        EXPECT_EQ("application/json", r.headers["content-type"]);
        EXPECT_EQ(kRefused, r.body);
        EXPECT_TRUE(before == Now()) << "the refused request changed something";
      }
    }
  }
  // Eight refusals of one uid within a minute: one line.
  std::vector<std::string> refusals;
  for (const std::string& line : Logs()) {
    if (line.rfind("доступ:", 0) == 0) refusals.push_back(line);
  }
  EXPECT_EQ(std::vector<std::string>{"доступ: отказано uid 4242 (Quenvar запущен для uid 65534)"},
            refusals);
}

// The refusal comes before any byte of the request is read: a request that
// would be refused for its own faults (here its head never ends) is answered
// 403 for its caller, and a caller that sends nothing at all is answered too.
TEST_F(CallersTest, TheCallerIsRefusedBeforeItsRequestIsRead) {
  for (const std::string& request :
       {std::string(), std::string("GET /local/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")}) {
    const std::string raw = testing::ExchangeAs(kOther, port_, request);
    EXPECT_EQ(0u, raw.rfind("HTTP/1.1 403 Forbidden\r\n", 0)) << raw;
    EXPECT_EQ(kRefused, raw.substr(raw.find("\r\n\r\n") + 4));
  }
}

}  // namespace
}  // namespace quenvar
