// Tunnel control against the scripted core (standins/fake_singbox) and the
// address-echo stand-in (standins/echo_server): the start and each of its
// refusals, the watcher, the exit address probe, the stop, a start overtaken by
// a stop, and a stress run in which at most one core process may ever exist.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "app/server.h"
#include "client/desktop_client.h"
#include "client/test_access.h"
#include "config/singbox_config.h"
#include "json/json.h"
#include "loopback_http.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "platform/process.h"
#include "platform/tunnel_host.h"
#include "test_util.h"
#include "util/task.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Child;
using testing::ReadAll;
using testing::SecondsSince;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteAll;

// libcurl's global set-up must happen before any thread starts.
const bool kHttpInitialised = (InitHttp(), true);

constexpr char kNeedAdmin[] = "Нужны права администратора (sudo / admin) для запуска TUN-интерфейса.";
constexpr char kStage[] = "Проверка подписки...";
constexpr char kInactive[] = "Подписка не активна. Продлите в Личном кабинете.";
constexpr char kNoMode[] = "Включите «Основной VPN» или «VPN для нейросетей».";
constexpr char kConfigError[] = "Ошибка конфига sing-box: ";

std::string FakeCore() { return testing::StandinPath("fake_singbox"); }
// A loopback port where nothing listens: requests fail at once.
std::string DeadURL() { return "http://127.0.0.1:" + std::to_string(testing::DeadPort()); }

// Real REALITY public keys (32 bytes, unpadded base64url) and hex short IDs, so
// that the real core accepts the document.
ConfigPayload Account() {
  ConfigPayload c;
  c.Active = true;
  c.DaysLeft = 30;
  c.Device.VlessUUID = "86cbd56a-d1eb-47b0-81c2-c88c50a11e9f";
  c.Device.Hy2Password = "hy2-device-7c41";
  c.Nodes = std::map<std::string, NodeConfig>{
      {"ru3",
       {.Host = "203.0.113.30", .Vless = 443, .AI = 8443, .Hy2 = 4443, .SNI = "www.lamoda.ru",
        .PBK = "nOJivoI9jpsZcwGIRvYp4SUKXGLsMxGcybswhzdU9gw", .SID = "491c311fde124b4d",
        .Hy2Obfs = "sal-ru3-9f2c"}},
      {"ru1",
       {.Host = "203.0.113.10", .Vless = 8443, .AI = 9443, .Hy2 = 5443, .SNI = "www.ozon.ru",
        .PBK = "lpJNZkt6A-hR1jWLR-IekpRRBiR1TS4Pt0ZPNvkCrFs", .SID = "0a1b2c3d", .Hy2Obfs = ""}},
  };
  c.Routing.AIDomains = std::vector<std::string>{"openai.com", "claude.ai"};
  c.Routing.DirectIPs = std::vector<std::string>{"192.0.2.55"};
  return c;
}

// /proc/PID/stat: "pid (comm) state ppid ...".
struct ProcStat {
  bool exists = false;
  std::string comm;
  char state = '?';
  pid_t ppid = 0;
};

ProcStat ReadProcStat(pid_t pid) {
  ProcStat s;
  std::string text = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return s;
  s.exists = true;
  s.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> s.state >> s.ppid;
  return s;
}

// A child of ours that has not been reaped yet (running or a zombie).
bool Unreaped(pid_t pid) {
  ProcStat s = ReadProcStat(pid);
  return s.exists && s.ppid == ::getpid();
}

// Children of ours that have not been reaped, of any kind.
int UnreapedChildren() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid > 0 && Unreaped(pid)) ++n;
  }
  ::closedir(d);
  return n;
}

// Scripted core processes in their run phase that are children of ours and not
// reaped: the stand-in names itself "fake-core-run" when it runs.
int UnreapedCoreRuns() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    ProcStat s = ReadProcStat(pid);
    if (s.exists && s.ppid == ::getpid() && s.comm == "fake-core-run") ++n;
  }
  ::closedir(d);
  return n;
}

// The fields a start drives, read at one moment.
struct Fields {
  bool connecting = false;
  bool held = false;
  std::string stage, exitIP, lastError;
};

// What the tunnel put in force of the block against leaks, in order, each
// with whether state.json held the user's wish at that moment.
struct BlockRecord {
  std::mutex mu;
  std::vector<FirewallState> applied;
  std::vector<bool> wishOnDisk;
  std::string statePath;
  std::vector<FirewallState> Applied() {
    std::lock_guard<std::mutex> lock(mu);
    return applied;
  }
  std::optional<FirewallState> Last() {
    std::lock_guard<std::mutex> lock(mu);
    if (applied.empty()) return std::nullopt;
    return applied.back();
  }
};

class RecordingFirewall : public FirewallBackend {
 public:
  explicit RecordingFirewall(std::shared_ptr<BlockRecord> r) : r_(std::move(r)) {}
  Status Apply(const FirewallState& state) override {
    Result<json::Value> saved = json::ParseStrict(ReadAll(r_->statePath));
    std::lock_guard<std::mutex> lock(r_->mu);
    r_->applied.push_back(state);
    r_->wishOnDisk.push_back(saved.ok() && (*saved)["was_connected"] == true);
    return Status::OK();
  }
  Result<bool> Intact() override { return true; }
  Result<std::unique_ptr<platform::FirewallChanges>> Watch() override {
    return Status::Error("recorded only");
  }
  bool Guarded() const override { return false; }

 private:
  std::shared_ptr<BlockRecord> r_;
};

// One client record with its own data and resource directories, pointed at the
// scripted core. At the end the tunnel is stopped, every core process must
// have been reaped, and the record is destroyed (which waits for its tasks)
// before its directories go.
class Rig {
 public:
  struct Options {
    std::string singboxBin;  // default: the scripted core
    // Whether singboxBin is run with the scripted core's script set (always
    // for the scripted core itself).
    bool scripted = false;
    std::string exitURL;     // default: a dead port
    std::string apiBase;     // default: a dead port
    // The first pause before a reconnecting try.
    milliseconds reconnectPause = ReconnectSchedule::kFirstPause;
    // Where the block against leaks is recorded; none: no block.
    std::shared_ptr<BlockRecord> block;
    // How often the core watch asks the groups while the core's log is silent.
    milliseconds coreWatchPoll = TunnelSettings::kCoreWatchPoll;
  };

  Rig() : Rig(Options()) {}
  explicit Rig(const Options& o) {
    ClientPaths p;
    // Its cores make no tunnel: the probes go the usual way.
    p.probesThroughTunnelOnly = false;
    p.apiBase = o.apiBase.empty() ? DeadURL() : o.apiBase;
    p.dataDir = data.path();
    p.singboxBin = o.singboxBin.empty() || o.scripted
                       ? testing::ScriptedCoreIn(bin.path(), data.Join("fake_singbox.json"),
                                                 o.singboxBin.empty() ? FakeCore() : o.singboxBin)
                       : o.singboxBin;
    p.resDir = res.path();
    p.exitIPServiceURL = o.exitURL.empty() ? DeadURL() : o.exitURL;
    p.runtimeDir = runtime.Join("run");
    p.firstReconnectPause = o.reconnectPause;
    p.coreWatchPoll = o.coreWatchPoll;
    singboxBin = p.singboxBin;
    if (o.block != nullptr) {
      o.block->statePath = platform::JoinPath({data.path(), "state.json"});
      p.firewall = [block = o.block] { return std::make_unique<RecordingFirewall>(block); };
    }
    owned = std::make_unique<DesktopClient>(p);
    c = owned.get();
    auto lock = testing::Access(c).Lock();
    lock.state.VPNOn = true;
    lock.state.AIOn = true;
    lock.cfg = std::make_shared<const ConfigPayload>(Account());
  }

  ~Rig() {
    if (owned == nullptr) {  // destroyed by the test
      for (pid_t pid : Pids("run")) EXPECT_FALSE(Unreaped(pid)) << "core pid " << pid << " left";
      return;
    }
    c->StopVPN();
    bool reaped = testing::Access(c).tunnel().WaitNoCoreProcess(milliseconds(5000));
    EXPECT_TRUE(reaped) << "a core process was never reaped";
    for (pid_t pid : Pids("run")) EXPECT_FALSE(Unreaped(pid)) << "core pid " << pid << " left";
    owned.reset();
  }

  void Script(const std::string& json) { WriteAll(data.Join("fake_singbox.json"), json); }

  // The stand-in's invocation records, optionally only the starts of one mode.
  std::vector<json::Value> Calls(const std::string& mode = "") const {
    std::vector<json::Value> out;
    std::istringstream lines(ReadAll(data.Join("fake_singbox.calls")));
    for (std::string line; std::getline(lines, line);) {
      Result<json::Value> v = json::ParseStrict(line);
      if (!v.ok()) continue;
      if (!mode.empty() && ((*v)["event"] != "start" || (*v)["mode"] != mode)) continue;
      out.push_back(*v);
    }
    return out;
  }
  // The stand-in records itself a moment after the spawn has returned.
  std::vector<json::Value> WaitCalls(const std::string& mode, size_t n) const {
    WaitUntil([&] { return Calls(mode).size() >= n; }, 3000);
    return Calls(mode);
  }
  std::vector<pid_t> Pids(const std::string& mode) const {
    std::vector<pid_t> out;
    for (const json::Value& v : Calls(mode)) out.push_back(v["pid"].get<pid_t>());
    return out;
  }

  Fields Get() const {
    const Tunnel::TestAccess::Snapshot t = testing::Access(c).tunnel().Read();
    auto lock = testing::Access(c).Lock();
    return {t.view.connecting(), t.pid != 0, t.view.stage, t.view.exitIP, lock.lastError};
  }
  // The connection log without the time prefixes.
  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    for (const std::string& line : testing::Access(c).LogLines()) out.push_back(line.substr(9));
    return out;
  }
  bool Logged(const std::string& line) const {
    for (const std::string& l : Logs()) {
      if (l == line) return true;
    }
    return false;
  }
  bool LoggedPrefix(const std::string& prefix) const {
    for (const std::string& l : Logs()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  pid_t HeldPid() const { return testing::Access(c).tunnel().Read().pid; }
  bool WasConnectedOnDisk() const {
    Result<json::Value> v = json::ParseStrict(ReadAll(testing::Access(c).statePath()));
    return v.ok() && (*v)["was_connected"] == true;
  }
  bool WaitConnected(int timeout_ms) const {
    return WaitUntil(
        [&] {
          Fields f = Get();
          return f.held && !f.connecting;
        },
        timeout_ms);
  }
  bool WaitIdle(int timeout_ms) const {
    return WaitUntil(
        [&] {
          Fields f = Get();
          return !f.held && !f.connecting;
        },
        timeout_ms);
  }
  // The generator's document as a start on this host runs it, without the
  // core API section (whose port and secret are new for every run).
  std::string Document(bool vpnOn, bool aiOn, bool abOn) const {
    json::Value doc = BuildSingboxConfig(vpnOn, aiOn, abOn, res.path(), "darwin", Account());
    if (!platform::HostHasIPv6()) DropTunIPv6(&doc);
    if (platform::kSocketMarks) MarkCoreSockets(platform::kCoreMark, &doc);
    return json::WriteIndented(doc);
  }
  // A written document without its core API section, which must be there.
  static std::string WithoutCoreAPI(const std::string& text) {
    Result<json::Value> doc = json::ParseStrict(text);
    if (!doc.ok()) return "unreadable: " + text;
    json::Value v = *doc;
    const json::Value api = v.value("experimental", json::Value()).value("clash_api", json::Value());
    EXPECT_TRUE(api.value("external_controller", "").starts_with("127.0.0.1:")) << api;
    EXPECT_EQ(32u, api.value("secret", "").size()) << api;
    v.erase("experimental");
    return json::WriteIndented(v);
  }

  TempDir data, res, bin, runtime;
  std::string singboxBin;
  std::unique_ptr<DesktopClient> owned;
  DesktopClient* c;
};

// The address-echo stand-in, started with the given flags.
class EchoServer {
 public:
  explicit EchoServer(std::vector<std::string> flags) {
    std::vector<std::string> argv = {testing::StandinPath("echo_server")};
    argv.insert(argv.end(), flags.begin(), flags.end());
    child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{});
    EXPECT_TRUE(child_->WaitForOutput("\n", 10000)) << child_->Stderr();
    std::string out = child_->Stdout();
    EXPECT_EQ(0u, out.rfind("PORT ", 0)) << out;
    port_ = std::atoi(out.c_str() + 5);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ip"; }
  int Requests() const {
    std::string out = child_->Stdout();
    int n = 0;
    for (size_t at = out.find("REQUEST GET /ip"); at != std::string::npos;
         at = out.find("REQUEST GET /ip", at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// An account service that answers the configuration request with one reply.
class ConfigService {
 public:
  ConfigService(int status, std::string body) {
    http_.server().Get("/api/v1/client/config",
                       [=](const httplib::Request&, httplib::Response& res) {
                         res.status = status;
                         res.set_content(body, "application/json");
                       });
    http_.Start();
  }
  std::string url() const { return http_.url(); }

 private:
  testing::LoopbackHttp http_;
};

// ---- Refusals before anything is written ----

TEST(TunnelStart, RefusalsClearTheStartAndTouchNothing) {
  static const struct {
    const char* name;
    std::function<void(DesktopClient&)> setup;
    std::string error;
  } cases[] = {
      {"limit error held",
       [](DesktopClient& c) {
         auto lock = testing::Access(&c).Lock();
         lock.limitError = "Достигнут лимит устройств: 3 из 3";
       },
       "Достигнут лимит устройств: 3 из 3"},
      {"no configuration",
       [](DesktopClient& c) {
         auto lock = testing::Access(&c).Lock();
         lock.cfg.reset();
       },
       kInactive},
      {"inactive configuration",
       [](DesktopClient& c) {
         ConfigPayload off = Account();
         off.Active = false;
         auto lock = testing::Access(&c).Lock();
         lock.cfg = std::make_shared<const ConfigPayload>(off);
       },
       kInactive},
      {"both main modes off",
       [](DesktopClient& c) {
         auto lock = testing::Access(&c).Lock();
         lock.state.VPNOn = false;
         lock.state.AIOn = false;
         lock.state.ABOn = true;
       },
       kNoMode},
  };
  for (const auto& k : cases) {
    Rig r;
    k.setup(*r.c);
    {
      auto lock = testing::Access(r.c).Lock();
      lock.lastError = "earlier";
    }
    testing::Access(r.c).tunnel().Show(TunnelPhase::kIdle, "", "198.51.100.1");
    Status s = r.c->StartVPN();
    EXPECT_EQ(k.error, s.message()) << k.name;
    Fields f = r.Get();
    EXPECT_FALSE(f.connecting) << k.name;
    EXPECT_FALSE(f.held) << k.name;
    EXPECT_EQ("", f.stage) << k.name;
    EXPECT_EQ("", f.exitIP) << k.name;
    EXPECT_EQ(k.error, f.lastError) << k.name;
    EXPECT_TRUE(r.Logs().empty()) << k.name;
    EXPECT_FALSE(testing::EntryExists(testing::Access(r.c).coreCfgPath())) << k.name;
    EXPECT_TRUE(r.Calls().empty()) << k.name;
  }
}

TEST(TunnelStart, RefreshOutcomes) {
  const std::string limitText = "Достигнут лимит устройств (3 из 3). Удалите устройство или докупите слот.";
  const struct {
    const char* name;
    int status;
    std::string body;  // empty: no service at all
    std::string error;  // empty: the start goes on
    bool signedOut;
  } cases[] = {
      {"device limit", 403, "{\"detail\":\"" + limitText + "\"}", limitText, false},
      // Not recognised by its text, but a 403 marks the limit all the same, and
      // the held limit refuses the start.
      {"403 with another text", 403, "{\"detail\":\"Forbidden\"}", "Forbidden", false},
      {"server error", 500, "{\"detail\":\"internal\"}", "", false},
      // Only the service's refusal can mark the limit: neither a reply that
      // breaks off in its words nor another status quoting a 403 does.
      {"reply cut short in the limit's words", 200, "{\"detail\":\"докупите слот", "", false},
      {"another status quoting a 403", 502, "upstream answered HTTP 403", "", false},
      {"service unreachable", 0, "", "", false},
      // A revoked token signs out, which stops and drops the configuration.
      {"revoked token", 401, "{\"detail\":\"invalid token\"}", kInactive, true},
  };
  for (const auto& k : cases) {
    std::unique_ptr<ConfigService> svc;
    if (k.status != 0) svc = std::make_unique<ConfigService>(k.status, k.body);
    Rig::Options o;
    if (svc) o.apiBase = svc->url();
    Rig r(o);
    {
      auto lock = testing::Access(r.c).Lock();
      lock.state.DeviceToken = "device-token-1";
    }
    Status s = r.c->StartVPN();
    Fields f = r.Get();
    if (k.error.empty()) {
      EXPECT_TRUE(s.ok()) << k.name << ": " << s.message();
      EXPECT_TRUE(f.held) << k.name;
      EXPECT_EQ(1u, r.WaitCalls("run", 1).size()) << k.name;
      continue;
    }
    EXPECT_EQ(k.error, s.message()) << k.name;
    EXPECT_EQ(k.error, f.lastError) << k.name;
    EXPECT_FALSE(f.connecting) << k.name;
    EXPECT_FALSE(f.held) << k.name;
    EXPECT_EQ("", f.stage) << k.name;
    EXPECT_TRUE(r.Calls().empty()) << k.name;
    EXPECT_EQ(k.signedOut, r.Logged("VPN stopped")) << k.name;
    StatusReport st = r.c->StatusMap();
    EXPECT_EQ(!k.signedOut, st["logged_in"].get<bool>()) << k.name;
  }
}

// ---- Failures after generation: the stage text stays ----

TEST(TunnelStart, WriteFailureKeepsTheStage) {
  Rig r;
  // A directory where the document goes: the rename over it fails.
  ASSERT_EQ(0, ::mkdir(testing::Access(r.c).coreCfgPath().c_str(), 0755));
  Status s = r.c->StartVPN();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(std::string::npos, s.message().find("Is a directory")) << s.message();
  Fields f = r.Get();
  EXPECT_EQ(s.message(), f.lastError);
  EXPECT_FALSE(f.connecting);
  EXPECT_EQ(kLaunchingStage, f.stage);
  EXPECT_TRUE(r.Logs().empty());
  EXPECT_TRUE(r.Calls().empty());
  StatusReport st = r.c->StatusMap();
  EXPECT_FALSE(st["connecting"].get<bool>());
  EXPECT_FALSE(st["connected"].get<bool>());
  EXPECT_EQ(kLaunchingStage, st["stage"]);
}

TEST(TunnelStart, ValidationFailure) {
  static const struct {
    const char* name;
    std::string script;
    bool missingCore;
    std::string error;
  } cases[] = {
      {"core refuses, both streams, percent signs",
       R"({"check": {"exit": 1, "output": "  FATAL[0000] decode config: 100% of %s %d\n",
                     "stderr": "second line %n\n\n"}})",
       false, std::string(kConfigError) + "FATAL[0000] decode config: 100% of %s %d\nsecond line %n"},
      {"core refuses silently", R"({"check": {"exit": 2}})", false, kConfigError},
      {"core cannot be started", "", true, kConfigError},
  };
  for (const auto& k : cases) {
    Rig::Options o;
    if (k.missingCore) o.singboxBin = "/nonexistent/quenvar/sing-box";
    Rig r(o);
    r.Script(k.script);
    Status s = r.c->StartVPN();
    EXPECT_EQ(k.error, s.message()) << k.name;
    Fields f = r.Get();
    EXPECT_EQ(k.error, f.lastError) << k.name;
    EXPECT_FALSE(f.connecting) << k.name;
    EXPECT_FALSE(f.held) << k.name;
    EXPECT_EQ(kLaunchingStage, f.stage) << k.name;
    EXPECT_EQ(std::vector<std::string>{k.error}, r.Logs()) << k.name;
    EXPECT_TRUE(r.Calls("run").empty()) << k.name;
    EXPECT_FALSE(testing::EntryExists(testing::Access(r.c).logPath())) << k.name;
    if (!k.missingCore) {
      std::vector<json::Value> checks = r.Calls("check");
      ASSERT_EQ(1u, checks.size()) << k.name;
      EXPECT_EQ(json::Value({FakeCore(), "check", "-c", platform::kInheritedPath}),
                checks[0]["argv"]);
    }
  }
}

// Neither file of a start is written through a link planted at its name.
TEST(TunnelStart, LinksAreNeverFollowed) {
  Rig r;
  TempDir outside;
  WriteAll(outside.Join("victim"), "precious");
  ASSERT_EQ(0,
            ::symlink(outside.Join("victim").c_str(), testing::Access(r.c).coreCfgPath().c_str()));
  ASSERT_EQ(0, ::symlink(outside.Join("victim").c_str(), testing::Access(r.c).logPath().c_str()));
  Status s = r.c->StartVPN();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ("open " + testing::Access(r.c).logPath() + ": Too many levels of symbolic links",
            s.message());
  Fields f = r.Get();
  EXPECT_EQ(s.message(), f.lastError);
  EXPECT_FALSE(f.connecting);
  EXPECT_EQ(kLaunchingStage, f.stage);
  EXPECT_TRUE(r.Logs().empty());
  EXPECT_TRUE(r.Calls("run").empty());
  EXPECT_EQ("precious", ReadAll(outside.Join("victim")));
  // The document replaced the link with a file of its own.
  struct stat st;
  ASSERT_EQ(0, ::lstat(testing::Access(r.c).coreCfgPath().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600, testing::FileMode(testing::Access(r.c).coreCfgPath()));
}

// singbox.log made a hard link to a file of root's (as a home's owner can
// where links to other users' files are not restricted, as on macOS): the
// start is refused with the reason, and that file is neither emptied nor shown.
TEST(TunnelStart, HardLinkedLogIsRefused) {
  Rig r;
  TempDir outside;
  const std::string secret = outside.Join("secret");
  WriteAll(secret, "root's secret line\n");
  ASSERT_EQ(0, ::link(secret.c_str(), testing::Access(r.c).logPath().c_str()));
  Status s = r.c->StartVPN();
  EXPECT_EQ("open " + testing::Access(r.c).logPath() + ": the file has other links", s.message());
  Fields f = r.Get();
  EXPECT_EQ(s.message(), f.lastError);
  EXPECT_FALSE(f.connecting);
  EXPECT_FALSE(f.held);
  EXPECT_TRUE(r.Calls("run").empty());
  EXPECT_EQ("root's secret line\n", ReadAll(secret));
  const std::string logs = r.c->StatusMap()["logs"].get<std::string>();
  EXPECT_EQ(std::string::npos, logs.find("secret")) << logs;
}

TEST(TunnelStart, SpawnFailureClosesTheLog) {
  // A core that passes its check and removes itself, so that the run cannot start.
  TempDir bin;
  const std::string core = bin.Join("sing-box");
  WriteAll(core, "#!/bin/sh\nrm -f \"$0\"\nexit 0\n");
  ASSERT_EQ(0, ::chmod(core.c_str(), 0755));
  Rig::Options o;
  o.singboxBin = core;
  Rig r(o);
  Status s = r.c->StartVPN();
  EXPECT_EQ("fork/exec " + core + ": No such file or directory", s.message());
  Fields f = r.Get();
  EXPECT_EQ(s.message(), f.lastError);
  EXPECT_FALSE(f.connecting);
  EXPECT_FALSE(f.held);
  EXPECT_EQ(kLaunchingStage, f.stage);
  EXPECT_TRUE(r.Logs().empty());
  EXPECT_EQ(0644, testing::FileMode(testing::Access(r.c).logPath()));
  // No descriptor of ours points at the log once the log's relay has seen
  // that nobody writes to it any more.
  auto logOpen = [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == testing::Access(r.c).logPath())
        return true;
    }
    return false;
  };
  EXPECT_TRUE(testing::WaitUntil([&] { return !logOpen(); }, 10000));
}

// ---- A start that succeeds ----

TEST(TunnelStart, RunsTheCoreThroughItsPhases) {
  EchoServer echo({});
  Rig::Options o;
  o.exitURL = echo.url();
  Rig r(o);
  r.Script(R"({"run": {"output": ["core up {pid}"], "stderr": ["core warns"]}})");
  const auto started = steady_clock::now();
  Status s = r.c->StartVPN();
  ASSERT_TRUE(s.ok()) << s.message();

  StatusReport st = r.c->StatusMap();
  EXPECT_TRUE(st["connecting"].get<bool>());
  EXPECT_FALSE(st["connected"].get<bool>());
  EXPECT_EQ(kVerifyingStage, st["stage"]);
  EXPECT_EQ("", st["exit_ip"]);
  EXPECT_EQ("", st["last_error"]);
  EXPECT_FALSE(st["tunnel_verified"].get<bool>());

  std::vector<json::Value> runs = r.WaitCalls("run", 1);
  ASSERT_EQ(1u, runs.size());
  ASSERT_EQ(1u, r.Calls("check").size());
  const pid_t pid = runs[0]["pid"].get<pid_t>();
  EXPECT_EQ(pid, r.HeldPid());
  EXPECT_EQ(json::Value({FakeCore(), "run", "-c", platform::kInheritedPath}), runs[0]["argv"]);
  EXPECT_EQ(std::vector<std::string>{"sing-box started pid=" + std::to_string(pid)}, r.Logs());
  EXPECT_TRUE(r.WasConnectedOnDisk());

  // The document the core was given is the generator's, written 0600.
  const std::string doc = r.Document(true, true, false);
  EXPECT_EQ(doc, r.WithoutCoreAPI(ReadAll(testing::Access(r.c).coreCfgPath())));
  EXPECT_EQ(doc, r.WithoutCoreAPI(runs[0]["config"].get<std::string>()));
  EXPECT_EQ(0600, testing::FileMode(testing::Access(r.c).coreCfgPath()));
  EXPECT_EQ(0644, testing::FileMode(testing::Access(r.c).logPath()));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadAll(testing::Access(r.c).logPath()) ==
               "core up " + std::to_string(pid) + "\ncore warns\n";
      },
      3000))
      << ReadAll(testing::Access(r.c).logPath());

  // Connected only once the probe has its answer, not before 1.5 s.
  ASSERT_TRUE(r.WaitConnected(6000));
  EXPECT_GE(SecondsSince(started), 1.45);
  st = r.c->StatusMap();
  EXPECT_TRUE(st["connected"].get<bool>());
  EXPECT_FALSE(st["connecting"].get<bool>());
  EXPECT_EQ("", st["stage"]);
  EXPECT_EQ("203.0.113.7", st["exit_ip"]);
  // The answer came through the tunnel: traffic passes it.
  EXPECT_TRUE(st["tunnel_verified"].get<bool>());
  EXPECT_NE(std::string::npos,
            st["logs"].get<std::string>().find("\n--- sing-box ---\ncore up " + std::to_string(pid)));
  EXPECT_EQ(1, echo.Requests());

  // A connect while the tunnel runs changes nothing.
  EXPECT_TRUE(r.c->StartVPN().ok());
  EXPECT_EQ(pid, r.HeldPid());
  EXPECT_EQ(1u, r.Calls("check").size());
  EXPECT_EQ("203.0.113.7", r.Get().exitIP);
}

TEST(TunnelStart, AIPathAloneIsEnough) {
  Rig r;
  {
    auto lock = testing::Access(r.c).Lock();
    lock.state.VPNOn = false;
    lock.state.ABOn = true;
  }
  ASSERT_TRUE(r.c->StartVPN().ok());
  EXPECT_TRUE(r.Get().held);
  EXPECT_EQ(r.Document(false, true, true),
            r.WithoutCoreAPI(ReadAll(testing::Access(r.c).coreCfgPath())));
}

TEST(TunnelStart, ConcurrentConnectsSpawnOneCore) {
  Rig r;
  // A slow check keeps the first start under way while the others arrive.
  r.Script(R"({"check": {"sleep_ms": 300}})");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!r.c->StartVPN().ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  r.WaitCalls("run", 1);
  std::this_thread::sleep_for(milliseconds(100));  // time for a second one to show
  EXPECT_EQ(1u, r.Calls("check").size());
  EXPECT_EQ(1u, r.Calls("run").size());
  EXPECT_TRUE(r.Get().held);
}

// Destroying the record ends its core and waits for its tasks: the watcher,
// the probe still in its first pause, the core watch and a reconnect waiting
// out its pause. Nothing of theirs runs after (the sanitizer builds would see
// one touch the freed record), and state.json keeps saying the tunnel was up,
// as when the program ends.
TEST(TunnelLifetime, DestroyingTheRecordEndsItsCoreAndWaitsForItsTasks) {
  for (const char* script : {R"({"run": {}})", R"({"run": {"after_ms": 100, "exit": 1}})"}) {
    Rig::Options o;
    o.reconnectPause = milliseconds(60000);
    Rig r(o);
    r.Script(script);
    ASSERT_TRUE(r.c->StartVPN().ok()) << script;
    ASSERT_EQ(1u, r.WaitCalls("run", 1).size()) << script;
    if (std::string(script).find("exit") != std::string::npos) {
      ASSERT_TRUE(WaitUntil([&] { return r.LoggedPrefix("reconnecting in "); }, 3000));
    }
    const std::string statePath = testing::Access(r.c).statePath();
    r.owned.reset();
    r.c = nullptr;
    Result<json::Value> saved = json::ParseStrict(ReadAll(statePath));
    ASSERT_TRUE(saved.ok()) << script;
    EXPECT_EQ(true, (*saved)["was_connected"]) << script;
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(1u, r.Calls("run").size()) << script;
  }
}

// A start queued as a task (a toggles restart, the start at launch) may begin
// only after the destruction has stopped the tunnel: it must then start
// nothing, or its core would run on with a watcher that the destruction waits
// for. Repeated, so that the task comes both before and after the stop.
TEST(TunnelLifetime, AStartQueuedAsTheRecordGoesStartsNothing) {
  for (int round = 0; round < 20; ++round) {
    Rig r;
    r.c->RestartTunnel();
    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
      r.owned.reset();
      destroyed = true;
    });
    const bool ended = WaitUntil([&] { return destroyed.load(); }, 30000);
    // A core the destruction waits on is ended here, so that the test can end.
    if (!ended) {
      for (pid_t pid : r.Pids("run")) ::kill(pid, SIGKILL);
    }
    destroying.join();
    r.c = nullptr;
    ASSERT_TRUE(ended) << "round " << round
                       << ": the destruction waited on a core started after it";
  }
}

// ---- The watcher ----

// A core that keeps ending by itself is started again until the tries come too
// close together; then the tunnel stays down with the reason of the last end.
TEST(TunnelWatcher, CoreEndingByItself) {
  static const struct {
    const char* script;
    std::string lastError;
    std::string logLine;
  } cases[] = {
      {R"({"run": {"after_ms": 100, "exit": 1}})", "Туннель остановился: exit status 1",
       "sing-box exited: exit status 1"},
      {R"({"run": {"after_ms": 100, "signal": 9}})", "Туннель остановился: signal: killed",
       "sing-box exited: signal: killed"},
      {R"({"run": {"after_ms": 100, "signal": 15}})", "Туннель остановился: signal: terminated",
       "sing-box exited: signal: terminated"},
      // A clean end is no error; each try's start has cleared the earlier one.
      {R"({"run": {"after_ms": 100, "exit": 0}})", "", "sing-box exited: <nil>"},
  };
  for (const auto& k : cases) {
    Rig::Options o;
    o.reconnectPause = milliseconds(20);
    Rig r(o);
    r.Script(k.script);
    ASSERT_TRUE(r.c->StartVPN().ok()) << k.script;
    {
      auto lock = testing::Access(r.c).Lock();
      lock.lastError = "earlier";
    }
    // The first core and five tries, then the tunnel stays down.
    ASSERT_TRUE(WaitUntil([&] { return r.Logged("not reconnecting: the core ended too often"); },
                          20000))
        << k.script;
    ASSERT_TRUE(r.WaitIdle(3000)) << k.script;
    Fields f = r.Get();
    EXPECT_EQ(k.lastError, f.lastError) << k.script;
    EXPECT_EQ("", f.stage) << k.script;
    EXPECT_EQ("", f.exitIP) << k.script;
    EXPECT_EQ(6u, r.Calls("run").size()) << k.script;
    std::vector<std::string> logs = r.Logs();
    EXPECT_EQ(6, std::count(logs.begin(), logs.end(), k.logLine)) << k.script;
    for (const char* line : {"reconnecting: try 1", "reconnecting: try 5"}) {
      EXPECT_TRUE(r.Logged(line)) << k.script << " " << line;
    }
    EXPECT_FALSE(r.Logged("reconnecting: try 6")) << k.script;
    // The user was connected; only a stop says otherwise.
    EXPECT_TRUE(r.WasConnectedOnDisk()) << k.script;
    for (pid_t pid : r.Pids("run")) EXPECT_FALSE(Unreaped(pid)) << k.script;
  }
}

// While the next try waits, the tunnel shows its reconnecting stage with the
// reason of the end; the try then brings the tunnel back up.
TEST(TunnelReconnect, CoreKilledComesBack) {
  EchoServer echo({"--body", "203.0.113.7\n"});
  Rig::Options o;
  o.exitURL = echo.url();
  o.reconnectPause = milliseconds(2000);
  Rig r(o);
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_TRUE(r.WaitConnected(10000));
  const pid_t first = r.HeldPid();
  ASSERT_EQ(0, ::kill(first, SIGKILL));

  ASSERT_TRUE(WaitUntil([&] { return !r.Get().held; }, 3000));
  Fields waiting = r.Get();
  EXPECT_TRUE(waiting.connecting);
  EXPECT_EQ("Переподключение... (попытка 1)", waiting.stage);
  EXPECT_EQ("Туннель остановился: signal: killed", waiting.lastError);
  const TunnelView phase = testing::Access(r.c).tunnel().View();
  EXPECT_EQ(TunnelPhase::kReconnecting, phase.phase);
  EXPECT_EQ(TunnelReason::kCoreEnded, phase.reason);
  StatusValues v = testing::Access(r.c).statusValues();
  EXPECT_TRUE(v.connecting);
  EXPECT_FALSE(v.connected);
  EXPECT_EQ("Переподключение... (попытка 1)", v.stage);

  ASSERT_TRUE(WaitUntil([&] { return r.HeldPid() != 0 && r.HeldPid() != first; }, 10000));
  ASSERT_TRUE(r.WaitConnected(10000));
  Fields back = r.Get();
  EXPECT_EQ("203.0.113.7", back.exitIP);
  EXPECT_EQ("", back.lastError);
  EXPECT_EQ(2u, r.Calls("run").size());
}

// A stop, a sign-out or a toggles restart during the pause ends the retrying:
// no core is started afterwards.
TEST(TunnelReconnect, AStopDuringThePauseEndsIt) {
  for (const char* how : {"stop", "logout"}) {
    Rig::Options o;
    o.reconnectPause = milliseconds(2000);
    Rig r(o);
    r.Script(R"({"run": {"after_ms": 100, "exit": 1}})");
    ASSERT_TRUE(r.c->StartVPN().ok()) << how;
    ASSERT_TRUE(WaitUntil([&] { return r.Logged("reconnecting in 2000 ms"); }, 3000)) << how;
    if (std::string(how) == "stop") {
      r.c->StopVPN();
    } else {
      r.c->Logout();
    }
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_EQ(1u, r.Calls("run").size()) << how;
    EXPECT_FALSE(r.LoggedPrefix("reconnecting: try")) << how;
    Fields f = r.Get();
    EXPECT_FALSE(f.connecting) << how;
    EXPECT_FALSE(f.held) << how;
  }
}

// A connect during the pause starts at once; the planned try then does nothing.
TEST(TunnelReconnect, ConnectDuringThePauseStartsAtOnce) {
  Rig::Options o;
  o.reconnectPause = milliseconds(2000);
  Rig r(o);
  r.Script(R"({"run": {"after_ms": 100, "exit": 1}})");
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_TRUE(WaitUntil([&] { return r.Logged("reconnecting in 2000 ms"); }, 3000));
  r.Script("{}");  // the next core stays up
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_EQ(2u, r.WaitCalls("run", 2).size());
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(2u, r.Calls("run").size());
  EXPECT_TRUE(r.Get().held);
}

// ---- The core watch and the traffic report ----

// The groups' answer of the core's control API with the given members in use;
// an empty delay means the core has no test result for that member. Each group
// also has a spare member, tested when spareTested.
std::string Proxies(const std::string& main, const std::string& mainDelay, const std::string& ai,
                    const std::string& aiDelay, bool spareTested = true) {
  auto history = [](const std::string& delay) {
    return delay.empty() ? std::string("[]")
                         : R"([{"time": "2026-01-01T00:00:00Z", "delay": )" + delay + "}]";
  };
  const std::string spare = history(spareTested ? "90" : "");
  return R"({"proxies": {"Proxy": {"type": "URLTest", "history": [], "now": ")" + main +
         R"(", "all": [")" + main + R"(", "spare-main"]}, "AI-Out": {"type": "URLTest", )" +
         R"("history": [], "now": ")" + ai + R"(", "all": [")" + ai + R"(", "spare-ai"]}, ")" +
         main + R"(": {"type": "VLESS", "history": )" + history(mainDelay) + R"(}, ")" + ai +
         R"(": {"type": "VLESS", "history": )" + history(aiDelay) +
         R"(}, "spare-main": {"type": "VLESS", "history": )" + spare +
         R"(}, "spare-ai": {"type": "VLESS", "history": )" + spare + "}}}";
}

std::vector<std::string> APIPaths(const Rig& r) {
  std::vector<std::string> out;
  for (const json::Value& v : r.Calls()) {
    if (v.value("event", "") == "api") out.push_back(v.value("path", ""));
  }
  return out;
}

// The control API's port in a document's text; 0 when it names none.
int ControlPort(const std::string& text) {
  Result<json::Value> doc = json::ParseStrict(text);
  if (!doc.ok()) return 0;
  const std::string at = doc->value("experimental", json::Value())
                             .value("clash_api", json::Value())
                             .value("external_controller", "");
  return at.rfind("127.0.0.1:", 0) == 0 ? std::atoi(at.c_str() + 10) : 0;
}

// The port a start chose for the core's control API is taken by another
// program before the core binds it, and the core ends at once as the real one
// does ("address already in use"). The tunnel starts again at once with a new
// port, not after the reconnecting pause, and shows no error; the try counts
// for nothing, so the next end of a core is the first try of its row.
TEST(TunnelReconnect, AControlPortTakenBeforeTheCoreBindsItIsReplacedAtOnce) {
  EchoServer echo({"--body", "203.0.113.7\n"});
  Rig::Options o;
  o.exitURL = echo.url();
  o.reconnectPause = milliseconds(60000);  // 30 s at most: longer than any wait below
  Rig r(o);
  const std::string ready = r.data.Join("port-taken");
  // Each check waits until the port has been taken, so that the taking comes
  // between the choice of the port and the core's bind.
  r.Script(R"({"check": {"wait_for": ")" + ready + R"("}, "run": {"api": {"proxies": )" +
           Proxies("ru1-vless", "48", "ru3-ai", "61") + "}}}");
  int holder = -1, taken = 0;
  std::thread thief([&] {
    ASSERT_TRUE(WaitUntil(
        [&] { return (taken = ControlPort(ReadAll(r.data.Join("singbox.json")))) != 0; }, 10000));
    holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(taken));
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::listen(holder, 1));
    WriteAll(ready, "");
  });
  ASSERT_TRUE(r.c->StartVPN().ok());
  thief.join();
  ASSERT_GT(taken, 0);
  EXPECT_TRUE(platform::LoopbackPortTaken(taken));

  ASSERT_TRUE(r.WaitConnected(15000)) << r.Get().stage << " " << r.Get().lastError;
  const std::vector<json::Value> runs = r.Calls("run");
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ(taken, ControlPort(runs[0]["config"].get<std::string>()));
  const int second = ControlPort(runs[1]["config"].get<std::string>());
  EXPECT_NE(0, second);
  EXPECT_NE(taken, second);
  EXPECT_EQ(runs[1]["pid"].get<pid_t>(), r.HeldPid());
  EXPECT_TRUE(r.Logged("sing-box: another program took its control port 127.0.0.1:" +
                       std::to_string(taken) + "; starting again with another port"));
  EXPECT_TRUE(r.Logged("reconnecting in 0 ms"));
  EXPECT_EQ("", r.Get().lastError);
  EXPECT_EQ("203.0.113.7", r.Get().exitIP);

  // The core that holds its port, and has answered on it, ends: an ordinary
  // end, the first of its row, with its pause.
  ASSERT_TRUE(WaitUntil([&] { return !APIPaths(r).empty(); }, 10000));
  ASSERT_EQ(0, ::kill(r.HeldPid(), SIGKILL));
  ASSERT_TRUE(WaitUntil([&] { return !r.Get().held; }, 5000));
  EXPECT_EQ("Переподключение... (попытка 1)", r.Get().stage);
  EXPECT_EQ("Туннель остановился: signal: killed", r.Get().lastError);
  EXPECT_TRUE(WaitUntil([&] { return r.Logged("reconnecting in 30000 ms"); }, 5000));
  ::close(holder);
}

TEST(TunnelTraffic, RouteReportsExitsRatesAndTotals) {
  EchoServer echo({});
  Rig::Options o;
  o.exitURL = echo.url();
  Rig r(o);
  r.Script(R"({"run": {"api": {"proxies": )" + Proxies("ru1-vless", "48", "ru3-ai", "61") +
           R"(, "connections": [{"connections": [], "uploadTotal": 1000, "downloadTotal": 5000},
                                {"connections": [], "uploadTotal": 3000, "downloadTotal": 45000}]}}})");
  LocalServer server(r.c, 18923, /*owner=*/0);
  auto traffic = [&] {
    Answer a = server.Handle("GET", "/local/traffic", "", [](const std::string& name) {
      return name == "Host" ? std::string("127.0.0.1:18923") : std::string();
    });
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("application/json", a.contentType);
    Result<json::Value> v = json::ParseStrict(a.body);
    EXPECT_TRUE(v.ok()) << a.body;
    return v.ok() ? *v : json::Value();
  };

  // Idle: nothing in use, nothing carried.
  EXPECT_EQ(json::ParseStrict(R"({"connected": false, "connected_since": 0,
      "main": {"name": "", "delay_ms": 0}, "ai": {"name": "", "delay_ms": 0},
      "upload_rate": 0, "download_rate": 0, "upload_total": 0, "download_total": 0})")
                .value(),
            traffic());

  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_TRUE(r.WaitConnected(10000));
  ASSERT_TRUE(WaitUntil([&] { return !testing::Access(r.c).tunnel().Groups().empty(); }, 5000));

  json::Value first = traffic();
  EXPECT_EQ(true, first["connected"]);
  EXPECT_EQ(json::ParseStrict(R"({"name": "ru1-vless", "delay_ms": 48})").value(), first["main"]);
  EXPECT_EQ(json::ParseStrict(R"({"name": "ru3-ai", "delay_ms": 61})").value(), first["ai"]);
  EXPECT_EQ(1000, first["upload_total"]);
  EXPECT_EQ(5000, first["download_total"]);
  EXPECT_EQ(0, first["upload_rate"]);  // nothing to compare with yet
  EXPECT_GE(first["connected_since"].get<int64_t>(), before);
  EXPECT_LE(first["connected_since"].get<int64_t>(), before + 10);

  std::this_thread::sleep_for(milliseconds(700));
  json::Value second = traffic();
  EXPECT_EQ(3000, second["upload_total"]);
  EXPECT_EQ(45000, second["download_total"]);
  // 2000 and 40000 bytes over at least 0.7 s (and surely under 10 s).
  EXPECT_GT(second["upload_rate"].get<int64_t>(), 200);
  EXPECT_LE(second["upload_rate"].get<int64_t>(), 2000 / 0.7);
  EXPECT_GT(second["download_rate"].get<int64_t>(), 4000);
  EXPECT_LE(second["download_rate"].get<int64_t>(), 40000 / 0.7);

  // However often the route is asked, the core is read at most twice a second.
  auto readings = [&] {
    std::vector<std::string> paths = APIPaths(r);
    return std::count(paths.begin(), paths.end(), "/connections");
  };
  const auto readBefore = readings();
  std::vector<std::thread> askers;
  for (int i = 0; i < 20; ++i) askers.emplace_back([&] { (void)r.c->TrafficReport(); });
  for (std::thread& t : askers) t.join();
  EXPECT_LE(readings() - readBefore, 1);

  // The status report keeps its keys.
  EXPECT_EQ(26u, r.c->StatusMap().size());
}

// A group whose member in use has lost its test result (a connection through
// it failed) is made to test its members at once; a group whose first round
// has not ended yet (no result for anyone) is left to it.
TEST(TunnelWatch, AFailedMemberMakesItsGroupRetest) {
  Rig r;
  // The AI group's first round never ends: no member has a result.
  r.Script(R"({"run": {"api": {"proxies": )" + Proxies("ru3-vless", "", "ru1-ai", "") + "}}}");
  const std::string script = ReadAll(r.data.Join("fake_singbox.json"));
  json::Value doc = json::ParseStrict(script).value();
  doc["run"]["api"]["proxies"]["proxies"]["spare-ai"]["history"] = json::Value::array();
  r.Script(json::WriteCompact(doc));
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::vector<std::string> paths = APIPaths(r);
        return std::count(paths.begin(), paths.end(), "/group/Proxy/delay") > 0;
      },
      5000));
  EXPECT_TRUE(WaitUntil([&] { return r.Logged("Proxy: ru3-vless failed, members re-tested"); },
                        3000));
  std::this_thread::sleep_for(milliseconds(1500));
  std::vector<std::string> paths = APIPaths(r);
  EXPECT_EQ(0, std::count(paths.begin(), paths.end(), "/group/AI-Out/delay"));
}

// When the member carrying the main traffic changes, the exit address is asked
// again.
TEST(TunnelWatch, ANewExitIsAskedForItsAddress) {
  EchoServer echo({});
  Rig::Options o;
  o.exitURL = echo.url();
  Rig r(o);
  const std::string a = Proxies("ru3-vless", "40", "ru3-ai", "41");
  const std::string b = Proxies("ru1-vless", "70", "ru3-ai", "41");
  r.Script(R"({"run": {"api": {"proxies": [)" + a + "," + a + "," + a + "," + b + "]}}}");
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_TRUE(r.WaitConnected(10000));
  EXPECT_EQ(1, echo.Requests());
  ASSERT_TRUE(WaitUntil([&] { return r.Logged("Proxy: traffic moved from ru3-vless to ru1-vless"); },
                        10000));
  EXPECT_TRUE(WaitUntil([&] { return echo.Requests() == 2; }, 5000));
  EXPECT_TRUE(WaitUntil([&] { return r.Get().exitIP == "203.0.113.7"; }, 5000));
}

// The scripted core's log stream and groups' answer, in files the test writes:
// a line appended to the log reaches every open stream, and the groups'
// answer is the file's text from then on.
struct CoreFiles {
  explicit CoreFiles(Rig& r, const std::string& groups, int64_t closeAfterMs = -1)
      : rig(r), log(r.data.Join("core-log")), groupsFile(r.data.Join("core-groups")) {
    WriteAll(log, "");
    Groups(groups);
    r.Script(R"({"run": {"api": {"proxies_file": ")" + groupsFile + R"(", "logs_file": ")" + log +
             R"(", "logs_close_after_ms": )" + std::to_string(closeAfterMs) + "}}}");
  }
  void Groups(const std::string& text) const {
    // Whole or not at all: the core reads the file at any moment.
    WriteAll(groupsFile + ".new", text);
    ASSERT_EQ(0, ::rename((groupsFile + ".new").c_str(), groupsFile.c_str()));
  }
  void Logs(const std::string& type, const std::string& payload) const {
    json::Value entry = json::Value::object();
    entry["type"] = type;
    entry["payload"] = payload;
    const std::string line = json::WriteCompact(entry) + "\n";
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(fd, line.data(), line.size()));
    ::close(fd);
  }
  long Count(const std::string& path) const {
    std::vector<std::string> paths = APIPaths(rig);
    return std::count(paths.begin(), paths.end(), path);
  }
  Rig& rig;
  const std::string log, groupsFile;
};

// The core logs a failed connection through a member as it happens; the
// watch, told by the core's log stream, asks the groups and re-tests the
// failed member's group then, with no poll due for an hour. When the group
// has moved, the new exit's address is asked.
TEST(TunnelWatch, AFailureTheCoreLogsIsActedOnAtOnce) {
  EchoServer echo({});
  Rig::Options o;
  o.exitURL = echo.url();
  o.coreWatchPoll = std::chrono::hours(1);
  Rig r(o);
  CoreFiles core(r, Proxies("ru3-vless", "40", "ru3-ai", "41"));
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_TRUE(r.WaitConnected(10000));
  ASSERT_TRUE(
      WaitUntil([&] { return core.Count("/logs") == 1 && core.Count("/proxies") >= 1; }, 10000));
  const long asked = core.Count("/proxies");

  core.Groups(Proxies("ru3-vless", "", "ru3-ai", "41"));
  core.Logs("error", "outbound/urltest[Proxy]: dial tcp 203.0.113.30:443: connection refused");
  EXPECT_TRUE(
      WaitUntil([&] { return r.Logged("Proxy: ru3-vless failed, members re-tested"); }, 10000));
  EXPECT_EQ(1, core.Count("/group/Proxy/delay"));
  EXPECT_GT(core.Count("/proxies"), asked);
  EXPECT_EQ(0, core.Count("/group/AI-Out/delay"));

  // The re-test moved the traffic; the watch sees it once the group may be
  // re-tested again.
  core.Groups(Proxies("ru1-vless", "70", "ru3-ai", "41"));
  ASSERT_TRUE(WaitUntil(
      [&] { return r.Logged("Proxy: traffic moved from ru3-vless to ru1-vless"); }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return echo.Requests() == 2; }, 5000));
  // One stream all along.
  EXPECT_EQ(1, core.Count("/logs"));
}

// Whatever the log stream does, the groups are asked every poll: while it is
// silent (kept open), after it ends (opened again) and when the core has none.
TEST(TunnelWatch, TheGroupsAreAskedWhenTheLogIsSilentOrBreaks) {
  const struct {
    const char* name;
    bool stream;
    int64_t closeAfterMs;
  } cases[] = {
      {"silent", true, -1},
      {"ends", true, 150},
      {"none", false, -1},
  };
  for (const auto& k : cases) {
    Rig::Options o;
    o.coreWatchPoll = milliseconds(300);
    Rig r(o);
    CoreFiles core(r, Proxies("ru3-vless", "40", "ru3-ai", "41"), k.closeAfterMs);
    if (!k.stream) r.Script(R"({"run": {"api": {"proxies_file": ")" + core.groupsFile + "\"}}}");
    ASSERT_TRUE(r.c->StartVPN().ok()) << k.name;
    const bool ends = k.closeAfterMs >= 0;
    // An ended stream is opened again, each time.
    EXPECT_TRUE(WaitUntil(
        [&] { return core.Count("/proxies") >= 6 && (!ends || core.Count("/logs") >= 3); }, 20000))
        << k.name;
    if (k.stream && !ends) {
      EXPECT_EQ(1, core.Count("/logs")) << k.name;
    }
    EXPECT_EQ(0, core.Count("/group/Proxy/delay")) << k.name;
  }
}

// The watch waits on the core's log stream with no poll due for an hour; a
// stop ends its run, and the watch with it, at once.
TEST(TunnelWatch, AStopEndsTheWatchAtOnce) {
  Rig::Options o;
  o.coreWatchPoll = std::chrono::hours(1);
  Rig r(o);
  CoreFiles core(r, Proxies("ru3-vless", "40", "ru3-ai", "41"));
  Result<int> port = platform::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  const CoreAPIEndpoint api{*port, "5ecre75ecre75ecre7"};
  json::Value doc = json::Value::object();
  AddCoreAPI(api, &doc);
  WriteAll(r.data.Join("doc.json"), json::WriteCompact(doc));
  Result<std::shared_ptr<CoreProcess>> process =
      CoreProcess::Start({r.singboxBin, "run", "-c", r.data.Join("doc.json")}, -1, -1, api);
  ASSERT_TRUE(process.ok()) << process.status().message();
  std::optional<TunnelRun> run = testing::Access(r.c).tunnel().Adopt(*process);
  ASSERT_TRUE(run.has_value());
  std::atomic<bool> ended{false};
  std::thread watch([&] {
    testing::Access(r.c).tunnel().SuperviseCore(*run);
    ended = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return core.Count("/logs") == 1; }, 10000));
  EXPECT_FALSE(ended);
  r.c->StopVPN();
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 10000));
  watch.join();
}

// Once a core has ended (stopped, or killed), nothing connects to its control
// port any more, though the watch polls every 200 ms: a program that takes
// the port then would receive the ended core's secret.
TEST(TunnelWatch, NothingReachesThePortOfAnEndedCore) {
  for (const bool killed : {false, true}) {
    Rig::Options o;
    o.coreWatchPoll = milliseconds(200);
    o.reconnectPause = milliseconds(60000);
    Rig r(o);
    CoreFiles core(r, Proxies("ru3-vless", "40", "ru3-ai", "41"));
    ASSERT_TRUE(r.c->StartVPN().ok());
    ASSERT_TRUE(
        WaitUntil([&] { return core.Count("/logs") == 1 && core.Count("/proxies") >= 2; }, 10000));
    const int port = ControlPort(ReadAll(r.data.Join("singbox.json")));
    ASSERT_GT(port, 0);
    if (killed) {
      ASSERT_EQ(0, ::kill(r.HeldPid(), SIGKILL));
    } else {
      r.c->StopVPN();
    }
    ASSERT_TRUE(testing::Access(r.c).tunnel().WaitNoCoreProcess(milliseconds(5000)));
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    const int one = 1;
    // The stand-in's listener had SO_REUSEPORT: so must the socket that binds
    // beside its connections in TIME_WAIT.
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The ended core's connections may hold the port a moment longer.
    ASSERT_TRUE(WaitUntil(
        [&] { return ::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; },
        10000))
        << killed << " " << std::strerror(errno) << " " << port;
    ASSERT_EQ(0, ::listen(holder, 8));
    // Ten polls' time: any connection would be waiting in the queue.
    std::this_thread::sleep_for(milliseconds(2000));
    pollfd pending = {holder, POLLIN, 0};
    EXPECT_EQ(0, ::poll(&pending, 1, 0)) << (killed ? "killed" : "stopped");
    ::close(holder);
  }
}

TEST(ReconnectSchedule, PausesDoubleAndFiveTriesInTwoMinutesEndIt) {
  using Clock = ReconnectSchedule::Clock;
  const Clock::time_point t0 = Clock::now();
  ReconnectSchedule s;
  // Cores that end at once: 1, 2, 4, 8, 16 s, then no more.
  Clock::time_point now = t0;
  for (int64_t want : {1000, 2000, 4000, 8000, 16000}) {
    std::optional<ReconnectSchedule::Try> next = s.Next(now);
    ASSERT_TRUE(next.has_value()) << want;
    EXPECT_EQ(want, next->pause.count());
    now += next->pause + milliseconds(300);
  }
  EXPECT_FALSE(s.Next(now).has_value());
  // After giving up, a later end (the user connected again) starts a new row.
  std::optional<ReconnectSchedule::Try> fresh = s.Next(now + milliseconds(10));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(1000, fresh->pause.count());
  EXPECT_EQ(1, fresh->number);
}

TEST(ReconnectSchedule, SpreadOutEndsKeepTryingWithPausesUpTo30s) {
  using Clock = ReconnectSchedule::Clock;
  ReconnectSchedule s;
  Clock::time_point now = Clock::now();
  // A core that stays up 40 s each time: never five tries within two minutes,
  // and the pause grows to its longest.
  std::vector<int64_t> pauses;
  for (int i = 0; i < 8; ++i) {
    std::optional<ReconnectSchedule::Try> next = s.Next(now);
    ASSERT_TRUE(next.has_value()) << i;
    pauses.push_back(next->pause.count());
    now += next->pause + std::chrono::seconds(40);
  }
  EXPECT_EQ((std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}), pauses);
}

TEST(ReconnectSchedule, AStopOrTwoMinutesUpStartANewRow) {
  using Clock = ReconnectSchedule::Clock;
  ReconnectSchedule s;
  Clock::time_point now = Clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.Next(now + milliseconds(i)).has_value());
  // The user stopped and started again.
  s.Reset();
  std::optional<ReconnectSchedule::Try> afterStop = s.Next(now + milliseconds(10));
  ASSERT_TRUE(afterStop.has_value());
  EXPECT_EQ(1, afterStop->number);
  EXPECT_EQ(1000, afterStop->pause.count());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Next(now + milliseconds(20 + i)).has_value());
  // The core then stayed up for two minutes.
  std::optional<ReconnectSchedule::Try> afterUp = s.Next(now + std::chrono::minutes(3));
  ASSERT_TRUE(afterUp.has_value());
  EXPECT_EQ(1, afterUp->number);
}

TEST(ReconnectSchedule, StageText) {
  EXPECT_EQ("Переподключение... (попытка 1)", ReconnectStage(1));
  EXPECT_EQ("Переподключение... (попытка 12)", ReconnectStage(12));
}

// ---- The stop ----

TEST(TunnelStop, WhenNothingRuns) {
  Rig r;
  {
    auto lock = testing::Access(r.c).Lock();
    lock.state.WasConnected = true;
    lock.lastError = "kept";
  }
  r.c->StopVPN();
  EXPECT_FALSE(r.WasConnectedOnDisk());
  EXPECT_TRUE(testing::EntryExists(testing::Access(r.c).statePath()));
  EXPECT_EQ(std::vector<std::string>{"VPN stopped"}, r.Logs());
  EXPECT_EQ("kept", r.Get().lastError);
  r.c->StopVPN();
  EXPECT_EQ(std::vector<std::string>({"VPN stopped", "VPN stopped"}), r.Logs());
}

TEST(TunnelStop, DuringTheProbe) {
  static const struct {
    const char* script;
    bool ignoresTerm;
  } cases[] = {
      {R"({"run": {}})", false},
      {R"({"run": {"ignore_term": true}})", true},
  };
  EchoServer echo({});
  for (const auto& k : cases) {
    Rig::Options o;
    o.exitURL = echo.url();
    Rig r(o);
    r.Script(k.script);
    ASSERT_TRUE(r.c->StartVPN().ok());
    const pid_t pid = r.HeldPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return !r.Calls("run").empty(); }, 2000));
    {
      auto lock = testing::Access(r.c).Lock();
      lock.lastError = "kept";
    }
    const auto t = steady_clock::now();
    r.c->StopVPN();
    EXPECT_GE(SecondsSince(t), 0.29);  // SIGTERM, 300 ms, SIGKILL
    Fields f = r.Get();
    EXPECT_FALSE(f.held);
    EXPECT_FALSE(f.connecting);
    EXPECT_EQ("", f.stage);
    EXPECT_FALSE(r.WasConnectedOnDisk());
    EXPECT_TRUE(WaitUntil([&] { return !Unreaped(pid); }, 3000)) << k.script;

    // Past the moment the probe would have answered: nothing changed.
    std::this_thread::sleep_for(milliseconds(2500));
    f = r.Get();
    EXPECT_FALSE(f.held);
    EXPECT_FALSE(f.connecting);
    EXPECT_EQ("", f.exitIP) << k.script;
    EXPECT_EQ("kept", f.lastError) << k.script;
    StatusReport st = r.c->StatusMap();
    EXPECT_FALSE(st["connected"].get<bool>());
    EXPECT_EQ("", st["exit_ip"]);
    // The old watcher reaped the process and kept quiet about it.
    EXPECT_FALSE(r.LoggedPrefix("sing-box exited")) << k.script;
    EXPECT_TRUE(r.Logged("VPN stopped"));
    bool termRecorded = false;
    for (const json::Value& v : r.Calls()) {
      if (v["event"] == "term" && v["pid"] == pid) termRecorded = true;
    }
    EXPECT_EQ(k.ignoresTerm, termRecorded) << k.script;
  }
}

TEST(TunnelStop, RestartRewritesBothFiles) {
  Rig r;
  r.Script(R"({"run": {"output": ["old core {pid}"]}})");
  ASSERT_TRUE(r.c->StartVPN().ok());
  const pid_t oldPid = r.HeldPid();
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadAll(testing::Access(r.c).logPath()).find("old core") == 0; }, 3000));

  // The toggles route: store the modes, stop, start again.
  {
    auto lock = testing::Access(r.c).Lock();
    lock.state.VPNOn = false;
  }
  r.c->StopVPN();
  r.Script(R"({"run": {"output": ["new core {pid}"]}})");
  ASSERT_TRUE(r.c->StartVPN().ok());
  const pid_t newPid = r.HeldPid();
  ASSERT_GT(newPid, 0);
  EXPECT_NE(oldPid, newPid);
  EXPECT_FALSE(Unreaped(oldPid));  // reaped before the new core was spawned

  std::vector<json::Value> runs = r.WaitCalls("run", 2);
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ(r.Document(true, true, false), r.WithoutCoreAPI(runs[0]["config"]));
  EXPECT_EQ(r.Document(false, true, false), r.WithoutCoreAPI(runs[1]["config"]));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadAll(testing::Access(r.c).logPath()) ==
               "new core " + std::to_string(newPid) + "\n";
      },
      3000))
      << ReadAll(testing::Access(r.c).logPath());

  // The old watcher has had its turn: the new start is untouched.
  std::this_thread::sleep_for(milliseconds(200));
  Fields f = r.Get();
  EXPECT_TRUE(f.held);
  EXPECT_TRUE(f.connecting);
  EXPECT_EQ(kVerifyingStage, f.stage);
  EXPECT_EQ("", f.lastError);
  EXPECT_EQ(newPid, r.HeldPid());
  EXPECT_FALSE(r.LoggedPrefix("sing-box exited"));
}

// A stop that arrives while a start validates: the start spawns nothing and
// returns without an error; the stop has said all there is.
TEST(TunnelStop, OvertakesAStartUnderWay) {
  Rig r;
  r.Script(R"({"check": {"sleep_ms": 500}})");
  Status started;
  std::thread start([&] { started = r.c->StartVPN(); });
  ASSERT_TRUE(WaitUntil([&] { return !r.Calls("check").empty(); }, 3000));
  r.c->StopVPN();
  start.join();
  EXPECT_TRUE(started.ok()) << started.message();
  Fields f = r.Get();
  EXPECT_FALSE(f.held);
  EXPECT_FALSE(f.connecting);
  EXPECT_EQ("", f.stage);
  EXPECT_EQ("", f.lastError);
  EXPECT_TRUE(r.Calls("run").empty());
  EXPECT_FALSE(testing::EntryExists(testing::Access(r.c).logPath()));
  EXPECT_EQ(std::vector<std::string>{"VPN stopped"}, r.Logs());
  EXPECT_FALSE(r.WasConnectedOnDisk());

  // The next connect works as usual.
  r.Script("{}");
  ASSERT_TRUE(r.c->StartVPN().ok());
  EXPECT_TRUE(r.Get().held);
  EXPECT_EQ(1u, r.WaitCalls("run", 1).size());
}

// A stop that falls between the start's spawn and its storing of the process:
// the start ends the core it has just spawned instead of keeping it. The stop
// is made at that very step, in the start's own thread.
TEST(TunnelStop, DuringTheSpawnEndsTheNewCore) {
  Rig r;
  r.Script(R"({"run": {"ignore_term": true}})");
  bool stopped = false;
  testing::Access(r.c).tunnel().BeforeAdopt([&] {
    if (std::exchange(stopped, true)) return;
    // The core exists and is not the tunnel's yet.
    const Tunnel::TestAccess::Snapshot s = testing::Access(r.c).tunnel().Read();
    EXPECT_EQ(1, s.coreProcesses);
    EXPECT_EQ(0, s.pid);
    r.c->StopVPN();
    // Stopped, with the spawned core not reaped yet (no watcher has it).
    EXPECT_EQ(TunnelPhase::kStopping, testing::Access(r.c).tunnel().View().phase);
    const StatusValues v = testing::Access(r.c).statusValues();
    EXPECT_FALSE(v.connected);
    EXPECT_FALSE(v.connecting);
  });
  const Status started = r.c->StartVPN();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(started.ok()) << started.message();
  Fields f = r.Get();
  EXPECT_FALSE(f.held);
  EXPECT_FALSE(f.connecting);
  EXPECT_EQ("", f.lastError);
  // The core was spawned, told to end, killed and reaped by its watcher;
  // nobody heard of it but the stop. (It may have died before it could record
  // itself.)
  EXPECT_TRUE(testing::Access(r.c).tunnel().WaitNoCoreProcess(milliseconds(3000)));
  EXPECT_EQ(TunnelPhase::kIdle, testing::Access(r.c).tunnel().View().phase);
  EXPECT_TRUE(WaitUntil([] { return UnreapedChildren() == 0; }, 10000)) << UnreapedChildren();
  std::vector<json::Value> runs = r.Calls("run");
  EXPECT_LE(runs.size(), 1u);
  if (runs.size() == 1) {
    EXPECT_FALSE(Unreaped(runs.back()["pid"].get<pid_t>()));
  }
  EXPECT_EQ(std::vector<std::string>{"VPN stopped"}, r.Logs());
  EXPECT_FALSE(r.WasConnectedOnDisk());
  StatusValues v = testing::Access(r.c).statusValues();
  EXPECT_FALSE(v.connected);
  EXPECT_FALSE(v.connecting);
  EXPECT_EQ("", v.stage);

  // The next connect works as usual.
  testing::Access(r.c).tunnel().BeforeAdopt(nullptr);
  r.Script("{}");
  ASSERT_TRUE(r.c->StartVPN().ok());
  EXPECT_TRUE(r.Get().held);
}

// What must hold between the tunnel's phase, its core and the core slot at any
// moment; the fault, or nullptr.
const char* PhaseFault(const Tunnel::TestAccess::Snapshot& s) {
  if (s.coreProcesses < 0 || s.coreProcesses > 1) return "more than one core process";
  if (s.pid != 0 && s.coreProcesses != 1) return "the held core has no slot";
  switch (s.view.phase) {
    case TunnelPhase::kIdle:
      if (s.coreProcesses != 0) return "idle while a core process exists";
      break;
    case TunnelPhase::kStopping:
      if (s.pid != 0) return "stopping while a core is held";
      break;
    case TunnelPhase::kConnected:
      if (s.pid == 0) return "connected without a core";
      break;
    case TunnelPhase::kStarting:
    case TunnelPhase::kReconnecting:
      break;
  }
  if (s.view.connected() && s.view.connecting()) return "connected and connecting";
  if (s.view.connected() && !s.view.stage.empty()) return "connected with a stage";
  return nullptr;
}

// Many connects, disconnects and sign-outs at once. Throughout, at most one
// scripted core exists (running or awaiting its reaper), the tunnel's phase
// agrees with its core and its core slot, and at the end none is left.
TEST(TunnelStress, AtMostOneCoreEver) {
  Rig r;
  // The core ignores SIGTERM, so every stopped core lives on until SIGKILL.
  r.Script(R"({"check": {"sleep_ms": 3}, "run": {"ignore_term": true}})");
  std::atomic<bool> stop{false};
  std::atomic<int> worst{0}, inconsistent{0}, samples{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) (void)r.c->StartVPN();
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(i);
      while (!stop) {
        // Spread enough that a start can finish between stops even in the
        // slow sanitizer builds on a busy machine.
        std::this_thread::sleep_for(milliseconds(rng() % 200));
        r.c->StopVPN();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      std::this_thread::sleep_for(milliseconds(450));
      r.c->Logout();
    }
  });
  // Signs in again after each sign-out, as a user would.
  threads.emplace_back([&] {
    while (!stop) {
      {
        auto lock = testing::Access(r.c).Lock();
        if (lock.cfg == nullptr) lock.cfg = std::make_shared<const ConfigPayload>(Account());
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::set<pid_t> held;  // every core the tunnel held, as the sampler saw it
  std::atomic<size_t> heldCount{0};
  std::thread sampler([&] {
    while (!stop) {
      int n = UnreapedCoreRuns();
      if (n > worst) worst = n;
      {
        const Tunnel::TestAccess::Snapshot s = testing::Access(r.c).tunnel().Read();
        if (s.pid != 0) {
          held.insert(s.pid);
          heldCount = held.size();
        }
        if (const char* fault = PhaseFault(s)) {
          ++inconsistent;
          ADD_FAILURE() << fault << " (phase " << static_cast<int>(s.view.phase) << ", pid "
                        << s.pid << ", processes " << s.coreProcesses << ")";
        }
      }
      ++samples;
    }
  });
  // At least 3 s, and until enough cores have come and gone (slow builds such
  // as the sanitizers' get more time).
  const auto began = steady_clock::now();
  while (SecondsSince(began) < 3 || (heldCount < 10 && SecondsSince(began) < 20)) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  stop = true;
  for (auto& t : threads) t.join();
  sampler.join();

  r.c->StopVPN();
  ASSERT_TRUE(testing::Access(r.c).tunnel().WaitNoCoreProcess(milliseconds(5000)));
  EXPECT_LE(worst.load(), 1);
  EXPECT_EQ(0, inconsistent.load());
  EXPECT_GT(samples.load(), 100);
  EXPECT_GE(held.size(), 10u) << "the stress run hardly started any core";
  EXPECT_TRUE(WaitUntil([] { return UnreapedCoreRuns() == 0; }, 10000)) << UnreapedCoreRuns();
  for (pid_t pid : r.Pids("run")) EXPECT_FALSE(Unreaped(pid)) << pid;
  Fields f = r.Get();
  EXPECT_FALSE(f.held);
  EXPECT_FALSE(f.connecting);
}

// ---- The exit address probe, on its own ----

// A record whose tunnel holds a stand-in process as a start leaves it:
// connecting, with its watcher running.
struct ProbeRig {
  explicit ProbeRig(const std::string& url) {
    Rig::Options o;
    o.exitURL = url;
    rig = std::make_unique<Rig>(o);
    Result<std::shared_ptr<CoreProcess>> p = CoreProcess::Start({"/bin/sleep", "60"}, -1, -1, {});
    EXPECT_TRUE(p.ok());
    process = *p;
    std::optional<TunnelRun> adopted = testing::Access(rig->c).tunnel().Adopt(process);
    EXPECT_TRUE(adopted.has_value());
    if (adopted) run = *adopted;
  }
  std::unique_ptr<Rig> rig;
  std::shared_ptr<CoreProcess> process;
  TunnelRun run;
};

TEST(TunnelProbe, Answers) {
  const std::string padded = "198.51.100.4" + std::string(60, ' ') + "X";  // 73 bytes
  const struct {
    const char* name;
    std::vector<std::string> flags;  // of the echo server; "dead": no server
    std::string address;
    int requests;
    double minSeconds, maxSeconds;
  } cases[] = {
      {"address and newline", {}, "203.0.113.7", 1, 1.45, 3.0},
      {"45 bytes", {"--body", std::string(45, '7')}, std::string(45, '7'), 1, 1.45, 3.0},
      {"46 bytes", {"--body", std::string(46, '7')}, "", 2, 3.85, 6.0},
      {"error status with a short body", {"--status", "503", "--body", "198.51.100.9\n"},
       "198.51.100.9", 1, 1.45, 3.0},
      // Only 64 bytes are read: the trailing X lies beyond them.
      {"long body cut at 64 bytes", {"--body", padded}, "198.51.100.4", 1, 1.45, 3.0},
      {"blank body", {"--body", " \r\n\t "}, "", 2, 3.85, 6.0},
      {"unreachable", {"dead"}, "", 0, 3.85, 6.0},
  };
  // The cases run side by side: each probe takes seconds of waiting.
  std::vector<std::thread> threads;
  for (const auto& k : cases) {
    threads.emplace_back([&k] {
      std::unique_ptr<EchoServer> echo;
      if (k.flags != std::vector<std::string>{"dead"}) echo = std::make_unique<EchoServer>(k.flags);
      ProbeRig p(echo ? echo->url() : DeadURL());
      const auto t = steady_clock::now();
      testing::Access(p.rig->c).tunnel().ProbeExitIP(p.run);
      const double took = SecondsSince(t);
      Fields f = p.rig->Get();
      EXPECT_EQ(k.address, f.exitIP) << k.name;
      // Only an answer proves the tunnel carries traffic.
      EXPECT_EQ(!k.address.empty(), testing::Access(p.rig->c).tunnel().View().verified) << k.name;
      EXPECT_FALSE(f.connecting) << k.name;
      EXPECT_TRUE(f.held) << k.name;
      EXPECT_EQ("", f.stage) << k.name;
      EXPECT_GE(took, k.minSeconds) << k.name;
      EXPECT_LT(took, k.maxSeconds) << k.name;
      if (echo) {
        EXPECT_EQ(k.requests, echo->Requests()) << k.name;
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Each attempt is cut off after 5 s; then the pause; twice.
TEST(TunnelProbe, SilentServiceGivesUpAfterTwoAttempts) {
  EchoServer echo({"--hang"});
  ProbeRig p(echo.url());
  const auto t = steady_clock::now();
  testing::Access(p.rig->c).tunnel().ProbeExitIP(p.run);
  const double took = SecondsSince(t);
  EXPECT_GE(took, 13.8);
  EXPECT_LT(took, 18.0);
  EXPECT_EQ(2, echo.Requests());
  Fields f = p.rig->Get();
  EXPECT_FALSE(f.connecting);
  EXPECT_TRUE(f.held);  // connected, without an address
  EXPECT_EQ("", f.exitIP);
}

// While the tunnel waits for a network, the probe's answer is kept but does
// not make the tunnel connected: only traffic passing again does.
TEST(TunnelProbe, WaitingForANetworkStaysSo) {
  EchoServer echo({});
  ProbeRig p(echo.url());
  testing::Access(p.rig->c).tunnel().Show(TunnelPhase::kReconnecting, kNoNetworkStage, "",
                                          TunnelReason::kNoNetwork);
  testing::Access(p.rig->c).tunnel().ProbeExitIP(p.run);
  const TunnelView v = testing::Access(p.rig->c).tunnel().View();
  EXPECT_EQ(TunnelPhase::kReconnecting, v.phase);
  EXPECT_EQ(TunnelReason::kNoNetwork, v.reason);
  EXPECT_EQ(kNoNetworkStage, v.stage);
  EXPECT_EQ("203.0.113.7", v.exitIP);
  StatusValues s = testing::Access(p.rig->c).statusValues();
  EXPECT_FALSE(s.connected);
  EXPECT_TRUE(s.connecting);
}

TEST(TunnelProbe, ChangesNothingForAnotherProcess) {
  EchoServer echo({});
  ProbeRig p(echo.url());
  // A newer process has taken the place of the one the probe was started for.
  ProbeRig other(echo.url());
  testing::Access(p.rig->c).tunnel().ProbeExitIP(other.run);
  Fields f = p.rig->Get();
  EXPECT_TRUE(f.connecting);
  EXPECT_EQ(kStage, f.stage);
  EXPECT_EQ("", f.exitIP);
}

// ---- What the core reads, and what it leaves behind ----

// The unprivileged owner of a data directory, replacing singbox.json there with
// a document of its own as fast as it can, until destroyed.
class Swapper {
 public:
  Swapper(const std::string& dir, const std::string& document) {
    const std::string temporary = dir + "/.swap", target = dir + "/singbox.json";
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    for (;;) {
      int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) continue;
      (void)!::write(fd, document.data(), document.size());
      ::close(fd);
      ::rename(temporary.c_str(), target.c_str());
    }
  }
  ~Swapper() {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }

 private:
  pid_t pid_;
};

// A data directory that belongs to an ordinary user, who swaps singbox.json
// between our write and the core's reads: the core reads the generated
// document every time, in its check and in its run.
TEST(TunnelDocument, TheCoreReadsOnlyTheGeneratedDocument) {
  Rig r;
  ASSERT_EQ(0, ::chown(r.data.path().c_str(), 65534, 65534));
  const std::string hostile = R"({"log": {"output": "/nonexistent/written-by-a-root-core"}})";
  Swapper swapper(r.data.path(), hostile);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadAll(testing::Access(r.c).coreCfgPath()) == hostile; }, 5000));
  constexpr size_t kStarts = 25;
  for (size_t i = 1; i <= kStarts; ++i) {
    ASSERT_TRUE(r.c->StartVPN().ok());
    ASSERT_EQ(i, r.WaitCalls("run", i).size());
    r.c->StopVPN();
    ASSERT_TRUE(testing::Access(r.c).tunnel().WaitNoCoreProcess(milliseconds(5000)));
  }
  // The swaps went on throughout.
  EXPECT_TRUE(
      WaitUntil([&] { return ReadAll(testing::Access(r.c).coreCfgPath()) == hostile; }, 5000));
  const std::string doc = r.Document(true, true, false);
  for (const char* mode : {"check", "run"}) {
    std::vector<json::Value> calls = r.Calls(mode);
    EXPECT_EQ(kStarts, calls.size()) << mode;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(doc, r.WithoutCoreAPI(calls[i]["config"].get<std::string>())) << mode << " " << i;
    }
  }
}

// Without a trustworthy place for its record a core could outlive an abrupt
// end unseen: no core is started then, and the user is told why.
TEST(TunnelRecord, RefusedRuntimeDirectoryStopsTheStart) {
  Rig r;
  const std::string dir = testing::Access(r.c).tunnel().runtimeDir();
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
  ASSERT_EQ(0, ::chown(dir.c_str(), 65534, 65534));
  Status s = r.c->StartVPN();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(dir + ": owned by uid 65534, not by root", s.message());
  Fields f = r.Get();
  EXPECT_EQ(s.message(), f.lastError);
  EXPECT_FALSE(f.connecting);
  EXPECT_FALSE(f.held);
  EXPECT_TRUE(r.Calls("run").empty());
  // The user still wants the tunnel (and the block with it) until a disconnect.
  EXPECT_TRUE(r.WasConnectedOnDisk());

  // Once it is root's again, the start records its core there.
  ASSERT_EQ(0, ::chown(dir.c_str(), 0, 0));
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_EQ(1u, r.WaitCalls("run", 1).size());
  const std::string recordPath = dir + "/core-" + std::to_string(::getpid());
  const std::string record = ReadAll(recordPath);
  EXPECT_EQ(0u, record.rfind("core " + std::to_string(r.HeldPid()) + " ", 0)) << record;
  r.c->StopVPN();
  EXPECT_TRUE(WaitUntil([&] { return !testing::EntryExists(recordPath); }, 5000))
      << "the record outlived its core";
}

// Whatever ends the core, what it forked into its process group ends too,
// though it ignores SIGTERM.
TEST(TunnelGroup, WhatTheCoreForkedEndsWithIt) {
  const struct {
    const char* name;
    const char* script;
    bool stop;
  } cases[] = {
      {"disconnect", R"({"run": {"children": 2}})", true},
      {"disconnect, core ignores SIGTERM", R"({"run": {"children": 2, "ignore_term": true}})",
       true},
      {"core exits by itself", R"({"run": {"children": 2, "after_ms": 300, "exit": 1}})", false},
  };
  for (const auto& k : cases) {
    Rig r;
    r.Script(k.script);
    ASSERT_TRUE(r.c->StartVPN().ok()) << k.name;
    std::vector<pid_t> children;
    ASSERT_TRUE(WaitUntil(
        [&] {
          children.clear();
          for (const json::Value& v : r.Calls()) {
            if (v["event"] == "child") children.push_back(v["pid"].get<pid_t>());
          }
          return children.size() == 2;
        },
        5000))
        << k.name;
    if (k.stop) {
      r.c->StopVPN();
    } else {
      // The watcher sees the core's own end (and the tunnel then comes back
      // with a new core, which the rig's end stops).
      EXPECT_TRUE(WaitUntil([&] { return r.Logged("sing-box exited: exit status 1"); }, 5000))
          << k.name;
    }
    for (pid_t child : children) {
      EXPECT_TRUE(WaitUntil(
          [&] {
            ProcStat s = ReadProcStat(child);
            return !s.exists || s.state == 'Z' || s.comm != "fake-core-child";
          },
          5000))
          << k.name << ": child " << child << " outlived the core";
    }
  }
}

// ---- The real core judges the document a start writes ----

// Runs the real core for "check" and the scripted one for "run": the check is
// the point, and a real run would raise a TUN device on this machine.
std::string CheckWithRealCore(const TempDir& bin) {
  const std::string wrapper = bin.Join("sing-box");
  WriteAll(wrapper, "#!/bin/sh\nif [ \"$1\" = check ]; then exec '" + std::string(QUENVAR_SINGBOX) +
                        "' \"$@\"; fi\nexec '" + FakeCore() + "' \"$@\"\n");
  EXPECT_EQ(0, ::chmod(wrapper.c_str(), 0755));
  return wrapper;
}

TEST(TunnelRealCore, AcceptsTheDocumentAStartWrites) {
  ASSERT_EQ(0, ::access(QUENVAR_SINGBOX, X_OK))
      << "configure with -DQUENVAR_SINGBOX_FOR_TESTS=<path of sing-box>";
  TempDir bin;
  Rig::Options o;
  o.singboxBin = CheckWithRealCore(bin);
  o.scripted = true;
  Rig r(o);
  // Compiled rule sets in the resource directory, so the core reads them too.
  const struct {
    const char* file;
    const char* source;
  } sets[] = {
      {"geosite-category-ru.srs", R"({"version": 3, "rules": [{"domain_suffix": ["ru"]}]})"},
      {"geoip-ru.srs", R"({"version": 3, "rules": [{"ip_cidr": ["198.51.100.0/24"]}]})"},
      {"geosite-cn.srs", R"({"version": 3, "rules": [{"domain_suffix": ["cn"]}]})"},
      {"geoip-cn.srs", R"({"version": 3, "rules": [{"ip_cidr": ["192.0.2.0/24"]}]})"},
  };
  for (const auto& s : sets) {
    std::string src = bin.Join(std::string(s.file) + ".json");
    WriteAll(src, s.source);
    Result<platform::CommandOutput> out = platform::RunCapture(
        {QUENVAR_SINGBOX, "rule-set", "compile", "--output", r.res.Join(s.file), src}, true);
    ASSERT_TRUE(out.ok() && out->success()) << s.file << ": " << (out.ok() ? out->output : "");
  }
  {
    auto lock = testing::Access(r.c).Lock();
    lock.state.ABOn = true;  // every outbound kind in the document
  }
  Status s = r.c->StartVPN();
  ASSERT_TRUE(s.ok()) << s.message() << "\n" << ReadAll(testing::Access(r.c).coreCfgPath());
  EXPECT_TRUE(r.Get().held);
  EXPECT_NE(std::string::npos, ReadAll(testing::Access(r.c).coreCfgPath()).find("geoip-ru.srs"));
  EXPECT_EQ(1u, r.WaitCalls("run", 1).size());
  EXPECT_TRUE(r.Calls("check").empty());  // the real core did the check
}

TEST(TunnelRealCore, RefusalReachesTheUser) {
  ASSERT_EQ(0, ::access(QUENVAR_SINGBOX, X_OK));
  TempDir bin;
  Rig::Options o;
  o.singboxBin = CheckWithRealCore(bin);
  o.scripted = true;
  Rig r(o);
  ConfigPayload noNodes = Account();
  noNodes.Nodes = std::map<std::string, NodeConfig>{};
  {
    auto lock = testing::Access(r.c).Lock();
    lock.cfg = std::make_shared<const ConfigPayload>(noNodes);
  }
  Status s = r.c->StartVPN();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(0u, s.message().rfind(kConfigError, 0)) << s.message();
  EXPECT_NE(std::string::npos, s.message().find("missing tags")) << s.message();
  EXPECT_EQ(std::string::npos, s.message().find('\x1b')) << "colour codes reach the user";
  EXPECT_EQ(s.message(), r.Get().lastError);
  EXPECT_EQ(std::vector<std::string>{s.message()}, r.Logs());
  EXPECT_TRUE(r.Calls("run").empty());
}

// ---- The core log ----

// A core that writes 256 MB at once: singbox.log never grows past 16 MB, ends
// with the newest output in whole lines, and the status report's tail shows
// the newest lines.
TEST(TunnelCoreLog, FloodStaysWithinTheBound) {
  constexpr int64_t kFlood = int64_t{256} << 20;
  constexpr int64_t kBound = int64_t{16} << 20;
  constexpr int64_t kLines = (kFlood + 99) / 100;  // of 100 bytes each
  Rig r;
  r.Script(R"({"run":{"flood_bytes":)" + std::to_string(kFlood) + "}}");
  ASSERT_TRUE(r.c->StartVPN().ok());
  int64_t largest = 0;
  std::string logs;
  const bool done = WaitUntil(
      [&] {
        struct stat st;
        if (::stat(testing::Access(r.c).logPath().c_str(), &st) == 0) {
          largest = std::max<int64_t>(largest, st.st_size);
        }
        logs = r.c->StatusMap()["logs"].get<std::string>();
        return logs.size() >= 10 && logs.compare(logs.size() - 10, 10, "flood done") == 0;
      },
      120000);
  ASSERT_TRUE(done) << "the flood never ended; log size " << largest;
  EXPECT_LE(largest, kBound);

  auto line = [](int64_t n) {
    char number[24];
    std::snprintf(number, sizeof number, "%09lld", static_cast<long long>(n));
    return "flood " + std::string(number) + " " + std::string(83, '.');
  };
  const std::string file = ReadAll(testing::Access(r.c).logPath());
  EXPECT_LE(static_cast<int64_t>(file.size()), kBound);
  EXPECT_GE(static_cast<int64_t>(file.size()), kBound / 2);
  // Whole lines from some line on, none missing, up to the last.
  ASSERT_EQ(0u, file.rfind("flood ", 0)) << file.substr(0, 200);
  const int64_t first = std::atoll(file.c_str() + 6);
  EXPECT_EQ((kLines - first) * 100 + 11, static_cast<int64_t>(file.size()));
  EXPECT_EQ(line(first) + "\n" + line(first + 1) + "\n", file.substr(0, 200));
  EXPECT_EQ(line(kLines - 1) + "\nflood done\n", file.substr(file.size() - 111));

  // The report's tail: the last 25 lines.
  std::string tail;
  for (int64_t n = kLines - 24; n < kLines; ++n) tail += line(n) + "\n";
  tail += "flood done";
  const std::string marker = "\n--- sing-box ---\n";
  ASSERT_NE(std::string::npos, logs.find(marker)) << logs.substr(0, 300);
  EXPECT_EQ(tail, logs.substr(logs.find(marker) + marker.size()));
}

// The real core, run as root in a network namespace of its own, from a data
// directory whose owner swaps in a document that would make the core create a
// file where that owner cannot write: the file never appears, and the core runs
// the generated document (its TUN address shows up in the namespace).
TEST(TunnelRealCore, SwappedDocumentNeverReachesTheRootCore) {
  ASSERT_EQ(0, ::access(QUENVAR_SINGBOX, X_OK));
  const std::string ns = "qv-doc-" + std::to_string(::getpid());
  ASSERT_EQ(0, std::system(("ip netns add " + ns).c_str()));
  struct DeleteAtEnd {
    std::string ns;
    ~DeleteAtEnd() { (void)!std::system(("ip netns del " + ns).c_str()); }
  } deleteAtEnd{ns};
  // As on any computer, the loopback is up: the core's control API listens there.
  ASSERT_EQ(0, std::system(("ip netns exec " + ns + " ip link set lo up").c_str()));
  TempDir bin, rootOnly;
  const std::string core = bin.Join("sing-box");
  WriteAll(core, "#!/bin/sh\nexec ip netns exec " + ns + " '" + QUENVAR_SINGBOX + "' \"$@\"\n");
  ASSERT_EQ(0, ::chmod(core.c_str(), 0755));
  Rig::Options o;
  o.singboxBin = core;
  Rig r(o);
  ASSERT_EQ(0, ::chown(r.data.path().c_str(), 65534, 65534));
  const std::string target = rootOnly.Join("written-by-the-core");
  const std::string hostile = R"({"log": {"output": ")" + target + R"("}})";
  Swapper swapper(r.data.path(), hostile);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadAll(testing::Access(r.c).coreCfgPath()) == hostile; }, 5000));

  Status s = r.c->StartVPN();
  ASSERT_TRUE(s.ok()) << s.message();
  const auto addresses = [&] {
    Result<platform::CommandOutput> out =
        platform::RunCapture({"/sbin/ip", "netns", "exec", ns, "ip", "-4", "addr"}, true);
    return out.ok() ? out->output : std::string();
  };
  EXPECT_TRUE(
      WaitUntil([&] { return addresses().find("172.19.2.1/30") != std::string::npos; }, 15000))
      << addresses() << "\n"
      << ReadAll(testing::Access(r.c).logPath()) << r.Get().lastError;
  EXPECT_TRUE(r.Get().held) << r.Get().lastError;
  r.c->StopVPN();
  EXPECT_TRUE(testing::Access(r.c).tunnel().WaitNoCoreProcess(milliseconds(10000)));
  EXPECT_FALSE(testing::EntryExists(target)) << "the root core wrote where the owner chose";
}

// ---- The built program, without administrator rights ----

TEST(TunnelProgram, ConnectRefusedWithoutAdministrator) {
  ASSERT_EQ(0, ::access("/usr/bin/setpriv", X_OK));
  TempDir home;
  ASSERT_EQ(0, ::chmod(home.path().c_str(), 0777));
  const int port = testing::FreePort();
  Child c({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
           testing::BinaryDir() + "/quenvar", "-test-dry-firewall", "-headless", "-port", std::to_string(port), "-api",
           DeadURL()},
          {{"HOME", home.path()}, {"SUDO_USER", ""}});
  ASSERT_TRUE(c.WaitForOutput("Quenvar Desktop UI: ", 10000)) << c.Stderr();

  // The address line comes out just before the server listens.
  testing::HttpResult r;
  for (int i = 0; i < 500 && r.status == 0; ++i) {
    r = testing::LocalRequest(port, "POST", "/local/connect", "{}");
    if (r.status == 0) usleep(10000);
  }
  EXPECT_EQ(400, r.status);
  EXPECT_EQ(json::WriteCompact(json::Value{{"error", kNeedAdmin}}) + "\n", r.body);

  testing::HttpResult st = testing::LocalRequest(port, "GET", "/local/status");
  ASSERT_EQ(200, st.status);
  Result<json::Value> v = json::ParseStrict(st.body);
  ASSERT_TRUE(v.ok()) << st.body;
  EXPECT_FALSE((*v)["is_root"].get<bool>());
  EXPECT_EQ(kNeedAdmin, (*v)["last_error"]);
  EXPECT_FALSE((*v)["connecting"].get<bool>());
  EXPECT_FALSE((*v)["connected"].get<bool>());
  EXPECT_EQ("", (*v)["stage"]);
  // Only the construction line: the refusal writes none.
  const std::string logs = (*v)["logs"].get<std::string>();
  EXPECT_EQ(std::string::npos, logs.find('\n')) << logs;
  EXPECT_NE(std::string::npos, logs.find("Quenvar Desktop v1.0.3")) << logs;
  const std::string dataDir = home.Join("Library/Application Support/Quenvar");
  EXPECT_FALSE(testing::EntryExists(dataDir + "/singbox.json"));
  EXPECT_FALSE(testing::EntryExists(dataDir + "/singbox.log"));

  c.Signal(SIGTERM);
  int status = c.Wait(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// ---- The block against leaks ----

}  // namespace

void PrintTo(const FirewallState& f, std::ostream* os) {
  *os << "{blocking " << f.blocking << ", core " << f.corePasses << ", interface \""
      << f.tunnelInterface << "\"}";
}

namespace {

FirewallState Block(bool core, std::string interface = "") {
  return {.blocking = true, .corePasses = core, .tunnelInterface = std::move(interface)};
}

// The wish is on disk before the block goes in, the core's sockets pass from
// before its spawn until it is reaped, the block holds while a dead core is
// replaced, and a disconnect removes it.
TEST(TunnelBlock, FollowsTheWishAndTheCore) {
  Rig::Options o;
  o.block = std::make_shared<BlockRecord>();
  o.reconnectPause = milliseconds(200);
  Rig r(o);
  std::optional<FirewallState> atAdoption;
  testing::Access(r.c).tunnel().BeforeAdopt([&] { atAdoption = o.block->Last(); });
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_TRUE(r.WaitConnected(10000));
  std::vector<FirewallState> applied = o.block->Applied();
  ASSERT_GE(applied.size(), 2u);
  EXPECT_EQ(Block(false), applied[0]);
  EXPECT_EQ(Block(true), applied[1]);
  EXPECT_TRUE(o.block->wishOnDisk[0]);
  ASSERT_TRUE(atAdoption.has_value());
  EXPECT_TRUE(atAdoption->blocking && atAdoption->corePasses);
  EXPECT_FALSE(testing::Access(r.c).statusValues().blocked);

  const pid_t first = r.HeldPid();
  const size_t before = applied.size();
  ASSERT_EQ(0, ::kill(first, SIGKILL));
  ASSERT_TRUE(WaitUntil([&] { return r.HeldPid() != 0 && r.HeldPid() != first; }, 10000));
  ASSERT_TRUE(r.WaitConnected(10000));
  applied = o.block->Applied();
  // Between the two cores: blocked, and nothing of the dead one passes.
  std::vector<FirewallState> since(applied.begin() + before, applied.end());
  ASSERT_GE(since.size(), 2u);
  EXPECT_EQ(Block(false), since[0]);
  EXPECT_EQ(Block(true), since.back());
  for (const FirewallState& f : since) EXPECT_TRUE(f.blocking);

  r.c->StopVPN();
  EXPECT_FALSE(o.block->Last()->blocking);
  EXPECT_FALSE(testing::Access(r.c).statusValues().blocked);
}

// New toggles restart the tunnel while the user still wants it: the block
// holds throughout, and the wish stays on disk.
TEST(TunnelBlock, HoldsAcrossARestart) {
  Rig::Options o;
  o.block = std::make_shared<BlockRecord>();
  Rig r(o);
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_TRUE(r.WaitConnected(10000));
  const pid_t first = r.HeldPid();
  const size_t before = o.block->Applied().size();
  r.c->RestartTunnel();
  ASSERT_TRUE(WaitUntil([&] { return r.HeldPid() != 0 && r.HeldPid() != first; }, 10000));
  ASSERT_TRUE(r.WaitConnected(10000));
  std::vector<FirewallState> applied = o.block->Applied();
  ASSERT_GT(applied.size(), before);
  for (size_t i = before; i < applied.size(); ++i) EXPECT_TRUE(applied[i].blocking) << i;
  EXPECT_TRUE(r.WasConnectedOnDisk());
}

// With only the AI path on, the rest goes direct by the routing: no block.
TEST(TunnelBlock, NoneWithoutTheMainVPN) {
  Rig::Options o;
  o.block = std::make_shared<BlockRecord>();
  Rig r(o);
  {
    auto lock = testing::Access(r.c).Lock();
    lock.state.VPNOn = false;
  }
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_TRUE(r.WaitConnected(10000));
  for (const FirewallState& f : o.block->Applied()) EXPECT_FALSE(f.blocking);
  EXPECT_FALSE(testing::Access(r.c).statusValues().blocked);
}

// A start that fails leaves the block (and the page says so) until the user
// disconnects or switches the main VPN off.
TEST(TunnelBlock, AFailedStartKeepsItUntilTheUserLetsGo) {
  for (const char* how : {"disconnect", "main VPN off"}) {
    Rig::Options o;
    o.block = std::make_shared<BlockRecord>();
    Rig r(o);
    r.Script(R"({"check": {"exit": 2}})");
    ASSERT_FALSE(r.c->StartVPN().ok()) << how;
    StatusValues v = testing::Access(r.c).statusValues();
    EXPECT_TRUE(v.blocked) << how;
    EXPECT_FALSE(v.connecting) << how;
    EXPECT_NE("", v.lastError) << how;
    EXPECT_EQ(Block(false), o.block->Last()) << how;
    if (std::string(how) == "disconnect") {
      r.c->StopVPN();
    } else {
      ASSERT_TRUE(r.c->StoreToggles(false, true, false).saved.ok());
    }
    EXPECT_EQ(FirewallState{}, o.block->Last()) << how;
    EXPECT_FALSE(testing::Access(r.c).statusValues().blocked) << how;
  }
}

// A start that the account refuses ends the wish with it: no tunnel can come
// of it until the user acts, and the block would cut them off from the site.
TEST(TunnelBlock, ARefusedStartEndsTheWish) {
  Rig::Options o;
  o.block = std::make_shared<BlockRecord>();
  Rig r(o);
  {
    ConfigPayload inactive = Account();
    inactive.Active = false;
    auto lock = testing::Access(r.c).Lock();
    lock.cfg = std::make_shared<const ConfigPayload>(inactive);
  }
  Status s = r.c->StartVPN();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(FirewallState{}, o.block->Last());
  EXPECT_FALSE(r.WasConnectedOnDisk());
  StatusValues v = testing::Access(r.c).statusValues();
  EXPECT_FALSE(v.blocked);
  EXPECT_EQ(s.message(), v.lastError);
  EXPECT_TRUE(r.Calls("check").empty());
}

// An end of the program keeps the block, without the core's pass; the next
// start puts it back before anything else while the user still wants the
// tunnel, and removes a leftover one when not.
TEST(TunnelBlock, SurvivesTheEndOfTheProgram) {
  Rig::Options o;
  o.block = std::make_shared<BlockRecord>();
  Rig r(o);
  ASSERT_TRUE(r.c->StartVPN().ok());
  ASSERT_TRUE(r.WaitConnected(10000));
  const pid_t core = r.HeldPid();
  r.owned.reset();
  EXPECT_EQ(Block(false), o.block->Last());
  EXPECT_FALSE(Unreaped(core));

  for (bool wanted : {true, false}) {
    auto block = std::make_shared<BlockRecord>();
    block->statePath = o.block->statePath;
    ClientPaths p;
    p.dataDir = r.data.path();
    p.runtimeDir = r.runtime.Join("run");
    p.firewall = [block] { return std::make_unique<RecordingFirewall>(block); };
    DesktopClient next(p);
    next.loadState();
    {
      auto lock = testing::Access(&next).Lock();
      lock.state.DeviceToken = "device-token";
      if (!wanted) lock.state.WasConnected = false;
    }
    next.RestoreBlock();
    EXPECT_EQ(std::vector<FirewallState>{wanted ? Block(false) : FirewallState{}},
              block->Applied())
        << wanted;
    EXPECT_EQ(wanted, testing::Access(&next).statusValues().blocked) << wanted;
  }
}

}  // namespace
}  // namespace quenvar

namespace quenvar {
namespace {

// ---- Toggles while the tunnel runs ----

// The toggles route's steps: store the boxes, then restart when needed.
void ChangeToggles(DesktopClient* c, bool vpnOn, bool aiOn, bool abOn) {
  DesktopClient::TogglesStored t = c->StoreToggles(vpnOn, aiOn, abOn);
  EXPECT_TRUE(t.saved.ok()) << t.saved.message();
  if (t.restart) c->RestartTunnel();
}

// Changes in quick succession: each restart overtakes the one before, and the
// core that runs at the end runs the document of the last boxes, whatever
// step the earlier restarts had reached.
TEST(TunnelToggles, TheLastChangeIsWhatRuns) {
  static const struct {
    const char* name;
    const char* script;
    int pauseMs;  // between the two changes
  } cases[] = {
      {"back to back", R"({"run": {}})", 0},
      {"the first restart's check under way", R"({"check": {"sleep_ms": 400}, "run": {}})", 100},
      {"the first restart's core just spawned", R"({"run": {}})", 150},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Rig r;
    r.Script(k.script);
    ASSERT_TRUE(r.c->StartVPN().ok());
    const pid_t first = r.HeldPid();
    ASSERT_NE(0, first);
    ChangeToggles(r.c, false, true, false);
    std::this_thread::sleep_for(milliseconds(k.pauseMs));
    ChangeToggles(r.c, true, true, true);
    // The core that runs in the end, read from the document it was handed.
    ASSERT_TRUE(WaitUntil([&] { return r.HeldPid() != 0 && r.HeldPid() != first; }, 8000));
    // Long enough for any overtaken start to have gone its way.
    std::this_thread::sleep_for(milliseconds(800));
    const pid_t held = r.HeldPid();
    EXPECT_NE(first, held);
    EXPECT_EQ(r.Document(true, true, true),
              r.WithoutCoreAPI(ReadAll("/proc/" + std::to_string(held) + "/fd/3")));
    EXPECT_FALSE(Unreaped(first));
    EXPECT_TRUE(WaitUntil([] { return UnreapedCoreRuns() == 1; }, 3000)) << UnreapedCoreRuns();
  }
}

// A disconnect that comes right after a toggles change, before or while its
// restart's start runs, is the last word: no core comes back.
TEST(TunnelToggles, ADisconnectAfterAChangeStopsItsRestart) {
  for (const char* script : {R"({"run": {}})", R"({"check": {"sleep_ms": 300}, "run": {}})"}) {
    SCOPED_TRACE(script);
    Rig r;
    r.Script(script);
    ASSERT_TRUE(r.c->StartVPN().ok());
    ASSERT_TRUE(WaitUntil([&] { return r.HeldPid() != 0; }, 3000));
    const size_t before = r.WaitCalls("run", 1).size();
    ChangeToggles(r.c, false, true, true);
    r.c->StopVPN();
    std::this_thread::sleep_for(milliseconds(1500));
    Fields f = r.Get();
    EXPECT_FALSE(f.held);
    EXPECT_FALSE(f.connecting);
    EXPECT_EQ(before, r.Calls("run").size());
    EXPECT_FALSE(r.WasConnectedOnDisk());
    EXPECT_FALSE(r.c->StatusMap()["connecting"].get<bool>());
  }
  // And a change after the disconnect restarts nothing.
  Rig r;
  r.Script(R"({"run": {}})");
  ASSERT_TRUE(r.c->StartVPN().ok());
  r.c->StopVPN();
  EXPECT_FALSE(r.c->StoreToggles(true, true, false).restart);
  r.c->RestartTunnel();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_FALSE(r.Get().connecting);
  EXPECT_FALSE(r.Get().held);
}

// A start under way read the boxes it began with: a change during it
// restarts it, and the core runs the new boxes.
TEST(TunnelToggles, AStartUnderWayIsRestarted) {
  Rig r;
  r.Script(R"({"check": {"sleep_ms": 500}, "run": {}})");
  Status started;
  std::thread start([&] { started = r.c->StartVPN(); });
  ASSERT_TRUE(WaitUntil([&] { return !r.Calls("check").empty(); }, 3000));
  DesktopClient::TogglesStored t = r.c->StoreToggles(false, true, true);
  EXPECT_TRUE(t.restart);
  r.c->RestartTunnel();
  start.join();
  EXPECT_TRUE(started.ok()) << started.message();
  ASSERT_TRUE(WaitUntil([&] { return r.HeldPid() != 0; }, 5000));
  const std::vector<json::Value> runs = r.WaitCalls("run", 1);
  ASSERT_EQ(1u, runs.size());  // the overtaken start spawned nothing
  EXPECT_EQ(r.Document(false, true, true), r.WithoutCoreAPI(runs[0]["config"]));
}

// The refusal that asked for a mode speaks of the old boxes: a change clears
// it; any other error stays.
TEST(TunnelToggles, AChangeClearsTheNoModeError) {
  Rig r;
  ASSERT_TRUE(r.c->StoreToggles(false, false, false).saved.ok());
  EXPECT_FALSE(r.c->StartVPN().ok());
  EXPECT_EQ(kNoMode, r.Get().lastError);
  EXPECT_FALSE(r.c->StoreToggles(false, true, false).restart);
  EXPECT_EQ("", r.Get().lastError);
  {
    auto lock = testing::Access(r.c).Lock();
    lock.lastError = "Туннель остановился: exit status 1";
  }
  (void)r.c->StoreToggles(true, true, false);
  EXPECT_EQ("Туннель остановился: exit status 1", r.Get().lastError);
}

// The start names each step as it takes it, and a stop at any of them ends it.
TEST(TunnelStart, StagesFollowTheSteps) {
  EchoServer echo({});
  Rig::Options o;
  o.exitURL = echo.url();
  Rig r(o);
  r.Script(R"({"check": {"sleep_ms": 400}, "run": {}})");
  std::thread start([&] { (void)r.c->StartVPN(); });
  ASSERT_TRUE(WaitUntil([&] { return !r.Calls("check").empty(); }, 3000));
  EXPECT_EQ(kLaunchingStage, r.Get().stage);
  start.join();
  EXPECT_EQ(kVerifyingStage, r.Get().stage);
  EXPECT_FALSE(testing::Access(r.c).tunnel().View().verified);
  ASSERT_TRUE(r.WaitConnected(6000));
  EXPECT_TRUE(testing::Access(r.c).tunnel().View().verified);
  EXPECT_TRUE(r.c->StatusMap()["tunnel_verified"].get<bool>());
  // A stop ends the proof with the run.
  r.c->StopVPN();
  EXPECT_FALSE(r.c->StatusMap()["tunnel_verified"].get<bool>());
}

}  // namespace
}  // namespace quenvar
