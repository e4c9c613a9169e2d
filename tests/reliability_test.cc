// The program under faults, hostile input and load:
//
// - Storm: the built program is killed with SIGKILL at random moments while it
//   rewrites state.json and config_cache.json; after every kill both files hold
//   a complete old or new content, and the next start reads them.
// - Hostile: the stand-in account service misbehaves at random for hundreds of
//   exchanges; the program answers every status poll quickly, reports every
//   failure as text and keeps no descriptor or thread of it.
// - Load: many pollers of the status route while connects and disconnects cycle
//   against the scripted core, then hundreds of idle connections.
//
// Every random choice comes from a seed printed at the start of the test; set
// QUENVAR_RELIABILITY_SEED to replay one.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "account/account_config.h"
#include "app/server.h"
#include "client/desktop_client.h"
#include "client/test_access.h"
#include "fake_service.h"
#include "json/json.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/peer.h"
#include "test_util.h"

namespace quenvar {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Child;
using testing::FakeService;
using testing::ReadAll;
using testing::SecondsSince;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteAll;

constexpr char kNoMode[] = "Включите «Основной VPN» или «VPN для нейросетей».";
constexpr char kInactive[] = "Подписка не активна. Продлите в Личном кабинете.";
constexpr char kConfigErrorPrefix[] = "Ошибка конфига sing-box: ";
constexpr size_t kStatusKeys = 26;

uint32_t Seed(const char* test) {
  uint32_t seed = static_cast<uint32_t>(std::random_device{}());
  if (const char* fixed = std::getenv("QUENVAR_RELIABILITY_SEED"); fixed != nullptr && *fixed) {
    seed = static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10));
  }
  std::printf("%s: seed %u (QUENVAR_RELIABILITY_SEED=%u replays it)\n", test, seed, seed);
  std::fflush(stdout);
  return seed;
}

// One exchange with a local server, bounded in time (testing::LocalRequest
// waits without a limit). status 0: no answer.
struct Reply {
  int status = 0;
  std::string body;
  double seconds = 0;
};

Reply Call(int port, const std::string& method, const std::string& path,
           const std::string& body = "", int timeout_s = 30) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(timeout_s, 0);
  client.set_write_timeout(5, 0);
  const auto start = steady_clock::now();
  httplib::Result r = method == "GET" ? client.Get(path.c_str())
                                      : client.Post(path.c_str(), body, "application/json");
  Reply out;
  out.seconds = SecondsSince(start);
  if (r) {
    out.status = r->status;
    out.body = r->body;
  }
  return out;
}

// The answer's JSON object, or null when the body is not one.
json::Value Object(const Reply& r) {
  Result<json::Value> v = json::ParseStrict(r.body);
  return v.ok() && v->is_object() ? *v : json::Value();
}

// A well-formed status report: 200, one JSON object with every key, a
// consistent phase. Returns the report, or null with *why filled.
json::Value CheckStatus(const Reply& r, std::string* why) {
  if (r.status != 200) {
    *why = "status answered " + std::to_string(r.status);
    return json::Value();
  }
  json::Value v = Object(r);
  if (!v.is_object() || v.size() != kStatusKeys || r.body.back() != '\n') {
    *why = "status report malformed: " + r.body.substr(0, 300);
    return json::Value();
  }
  if (v["connected"] == true && v["connecting"] == true) {
    *why = "connected and connecting at once";
    return json::Value();
  }
  return v;
}

// The answer of a route that fails with {"error": text}: that non-empty text.
std::optional<std::string> ErrorText(const Reply& r) {
  if (r.status != 400) return std::nullopt;
  json::Value v = Object(r);
  if (v.size() != 1 || !v.contains("error") || !v["error"].is_string()) return std::nullopt;
  std::string text = v["error"].get<std::string>();
  if (text.empty() || r.body != json::WriteCompact(v) + "\n") return std::nullopt;
  return text;
}

bool IsOk(const Reply& r) { return r.status == 200 && r.body == "{\"ok\":true}\n"; }

// A user's home with the program's data directory in it.
struct Home {
  Home() {
    dataDir = home.Join("Library/Application Support/Quenvar");
    std::filesystem::create_directories(dataDir);
  }
  std::string Data(const std::string& name) const { return dataDir + "/" + name; }
  // The scripted core reads its script from here (Installation says so).
  void Script(const std::string& text) const { WriteAll(Data("fake_singbox.json"), text); }

  TempDir home;
  std::string dataDir;
};

// The built program beside the scripted core, as an installation has it: the
// client finds "sing-box" in its own directory (links are not resolved). The
// program gives its core no environment but PATH: the scripted core finds its
// script, the home's, by the file beside it.
class Installation {
 public:
  explicit Installation(const Home& home) {
    EXPECT_EQ(0, ::symlink((testing::BinaryDir() + "/quenvar").c_str(), program().c_str()));
    EXPECT_EQ(
        0, ::symlink(testing::StandinPath("fake_singbox").c_str(), bin_.Join("sing-box").c_str()));
    WriteAll(bin_.Join("sing-box.script"), home.Data("fake_singbox.json") + "\n");
  }
  std::string program() const { return bin_.Join("quenvar"); }

 private:
  TempDir bin_;
};

// The names in a directory.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// A loopback port that was free a moment ago and that this test has not
// handed out before (homes started at once must not meet on one port).
int FreshPort() {
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard<std::mutex> lock(mu);
  for (;;) {
    int port = testing::FreePort();
    if (given.insert(port).second) return port;
  }
}

// Socket inodes of what listens on 127.0.0.1:port, from /proc/net/tcp.
std::set<std::string> ListenerInodes(int port) {
  std::set<std::string> out;
  for (const platform::ProcNetTcpRow& s :
       platform::ParseProcNetTcp(ReadAll("/proc/net/tcp"))) {
    if (s.state == 0x0A && s.ends.localPort == port) out.insert(std::to_string(s.inode));
  }
  return out;
}

// True when process pid itself listens on port: an answer on the port is then
// its answer, not that of another program that took the port first.
bool ListensOn(pid_t pid, int port) {
  const std::set<std::string> inodes = ListenerInodes(port);
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : Entries(dir)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(dir + "/" + name, ec).string();
    if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<Child> StartProgram(const Installation& inst, const Home& home, int port,
                                    const std::string& api) {
  return std::make_unique<Child>(
      std::vector<std::string>{inst.program(), "-test-dry-firewall", "-headless", "-port",
                               std::to_string(port), "-api", api},
      std::map<std::string, std::string>{{"HOME", home.home.path()}, {"SUDO_USER", ""}});
}

// Polls the status route until it answers; false when the program ended (its
// wait status then in *ended; a port taken by someone else ends it at once) or
// did not answer in time.
bool WaitServing(Child& c, int port, int timeout_ms, int* ended = nullptr) {
  auto deadline = steady_clock::now() + milliseconds(timeout_ms);
  while (steady_clock::now() < deadline) {
    // The answer first: the socket table is long to read while other tests run.
    if (Call(port, "GET", "/local/status", "", 2).status == 200 && ListensOn(c.pid(), port)) {
      return true;
    }
    int st = c.Wait(0);
    if (st != -1) {
      if (ended != nullptr) *ended = st;
      return false;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return false;
}

// Starts the program and waits until it serves, on a new port each time when
// another program took the port first. Sets *port.
std::unique_ptr<Child> StartServing(const Installation& inst, const Home& home,
                                    const std::string& api, int* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreshPort();
    auto c = StartProgram(inst, home, *port, api);
    int ended = -1;
    if (WaitServing(*c, *port, 20000, &ended)) return c;
    EXPECT_NE(-1, ended) << "the program did not come up: " << c->Stderr();
    if (ended == -1) return nullptr;
  }
  ADD_FAILURE() << "no free port for the program";
  return nullptr;
}

std::string LoginBody(const std::string& code) {
  return json::WriteCompact(json::Value{{"code", code}});
}

// StartServing, then a sign-in with code. nullptr (and the failure recorded)
// when the program does not come up or the sign-in is refused.
std::unique_ptr<Child> StartSignedIn(const Installation& inst, const Home& home,
                                     const std::string& api, const std::string& code, int* port) {
  auto c = StartServing(inst, home, api, port);
  if (c == nullptr) return nullptr;
  const Reply r = Call(*port, "POST", "/local/login", LoginBody(code));
  EXPECT_TRUE(IsOk(r)) << "sign-in: " << r.status << " " << r.body;
  if (!IsOk(r)) return nullptr;
  return c;
}

// One program's life in one home: the stand-in service with one account, the
// built program beside the scripted core, and the home it runs on (again after
// a kill). StartSignedIn() starts it there and signs in to the account.
class OneAccount : public ::testing::Test {
 protected:
  static constexpr char kCode[] = "535353";

  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    svc_.AddAccount({{"code", kCode}, {"max_devices", 5}});
  }
  // Sets port_ to where the program serves.
  std::unique_ptr<Child> Start() { return StartServing(inst_, home_, svc_.url(), &port_); }
  std::unique_ptr<Child> StartSignedIn() {
    return quenvar::StartSignedIn(inst_, home_, svc_.url(), kCode, &port_);
  }
  // StartSignedIn, then a connect that the program acknowledged.
  std::unique_ptr<Child> StartConnected() {
    auto c = StartSignedIn();
    if (c == nullptr) return nullptr;
    const Reply r = Call(port_, "POST", "/local/connect", "", 15);
    EXPECT_TRUE(IsOk(r)) << "connect: " << r.status << " " << r.body;
    if (!IsOk(r)) return nullptr;
    return c;
  }

  const std::string login_ = LoginBody(kCode);
  FakeService svc_;
  Home home_;
  Installation inst_{home_};
  int port_ = 0;
};

// Temporary files of an atomic write that a kill interrupted.
std::set<std::string> Strays(const std::string& dir) {
  std::set<std::string> out;
  for (const std::string& name : Entries(dir)) {
    if (name.find(".tmp-") != std::string::npos) out.insert(name);
  }
  return out;
}

// ---- Storm: SIGKILL at random moments while the two files are rewritten ----

// The three toggles as bits: main VPN 4, AI path 2, relay preference 1.
int Bits(const AppState& s) { return (s.VPNOn ? 4 : 0) | (s.AIOn ? 2 : 0) | (s.ABOn ? 1 : 0); }

std::string TogglesBody(int bits) {
  return json::WriteCompact(json::Value{
      {"vpn_on", (bits & 4) != 0}, {"ai_on", (bits & 2) != 0}, {"ab_on", (bits & 1) != 0}});
}

constexpr char kCheckRefusal[] = "storm: check refused";

// One home that goes through many start-and-kill cycles. The contents that may
// be on disk are tracked as a set: what the last acknowledged request left,
// plus what a request still in flight at the kill may have written.
class StormHome {
 public:
  StormHome(int index, const FakeService& svc, uint32_t seed)
      : index_(index), svc_(svc), rng_(seed + static_cast<uint32_t>(index)) {
    code_ = std::to_string(700000 + index);
    home_.Script(json::WriteCompact(
        json::Value{{"check", {{"exit", 1}, {"output", kCheckRefusal}}}}));
  }

  // Binds the device and records what every later file must agree with.
  void SetUp() {
    account_ = svc_.AddAccount({{"code", code_}, {"max_devices", 5}});
    Serve(1);
    int port = 0;
    auto c = StartSignedIn(inst_, home_, svc_.url(), code_, &port);
    ASSERT_TRUE(c != nullptr);
    AppState s;
    ReadAppStateInto(ReadAll(home_.Data("state.json")), &s);
    token_ = s.DeviceToken;
    hwid_ = s.HardwareID;
    ASSERT_FALSE(token_.empty());
    Result<ConfigPayload> cached = ReadConfigPayload(ReadAll(home_.Data("config_cache.json")));
    ASSERT_TRUE(cached.ok()) << cached.status().message();
    reference_ = Normalised(*cached);
    diskToggles_ = Bits(s);
    diskVersion_ = 1;
    c->Signal(SIGKILL);
    c->Wait(5000);
    ready_ = true;
  }

  // Runs the given number of cycles, or fewer when goOn says so; counts the
  // kills into *total as well.
  void Run(int cycles, const std::function<bool()>& goOn, std::atomic<int>* total) {
    if (!ready_) return;
    for (int cycle = 0; cycle < cycles && goOn(); ++cycle) {
      const int before = kills;
      if (!Cycle(cycle)) break;
      *total += kills - before;
    }
    // The scripted core refuses every check, so no start ever ran a core that
    // a killed program could have left behind.
    EXPECT_EQ(std::string::npos, ReadAll(home_.Data("fake_singbox.calls")).find("\"mode\":\"run\""))
        << "home " << index_;
  }

  int kills = 0, startupKills = 0, verifiedStarts = 0, straysRemoved = 0;
  std::map<std::string, int> strays;  // seen after kills, by the file they were for
  int toggleAcks = 0, connectAcks = 0;

 private:
  // The stand-in serves version v of this account's configuration from now on.
  void Serve(int64_t v) {
    served_ = v;
    svc_.AddAccount({{"id", account_},
                     {"code", code_},
                     {"max_devices", 5},
                     {"config",
                      {{"brand", Brand(v)},
                       {"days_remaining", v},
                       {"subscription_expires_at", "2030-01-01T00:00:00Z"}}}});
  }
  std::string Brand(int64_t v) const {
    return "storm-" + std::to_string(index_) + "-v" + std::to_string(v);
  }
  static ConfigPayload Normalised(ConfigPayload c) {
    c.Brand.clear();
    c.DaysLeft = 0;
    c.DeviceToken.clear();
    return c;
  }
  std::string Where(int cycle) const {
    return "home " + std::to_string(index_) + " cycle " + std::to_string(cycle);
  }

  // One start, a storm of requests (or none), a kill at a random moment, and
  // the check of what the kill left. False when the home cannot go on.
  bool Cycle(int cycle) {
    const std::set<std::string> straysBefore = Strays(home_.dataDir);
    {
      std::lock_guard<std::mutex> lock(mu_);
      toggles_ = {diskToggles_};
      versions_ = {diskVersion_, served_};  // the startup refresh fetches the latest
      // A program whose last start failed (the wish for the tunnel outlived
      // it) starts the tunnel again by itself, and that start's refresh may
      // land after later ones: every version served in this cycle may then
      // be the one on disk.
      AppState disk;
      ReadAppStateInto(ReadAll(home_.Data("state.json")), &disk);
      startsByItself_ = disk.WasConnected;
    }
    const int port = FreshPort();
    auto c = StartProgram(inst_, home_, port, svc_.url());
    pids_.insert(c->pid());
    const bool duringStartup = rng_() % 4 == 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    if (duringStartup) {
      // Construction rewrites state.json, the startup refresh config_cache.json.
      std::this_thread::sleep_for(milliseconds(rng_() % 30));
      ++startupKills;
    } else {
      int ended = -1;
      if (!WaitServing(*c, port, 60000, &ended)) {
        // Someone else took the port: not a kill of ours, try again.
        const bool portTaken = ended != -1 && WIFEXITED(ended) && WEXITSTATUS(ended) == 1 &&
                               c->Stderr().find("HTTP server error") != std::string::npos;
        EXPECT_TRUE(portTaken) << Where(cycle) << ": the program did not come up (" << ended
                               << "): " << (ended == -1 ? c->DescribeHang() : c->Stderr());
        return portTaken;
      }
      if (!CheckStart(port, straysBefore, cycle)) return false;
      const uint32_t togglesSeed = static_cast<uint32_t>(rng_());
      senders.emplace_back([&, port, togglesSeed] { SendToggles(port, togglesSeed, stop); });
      senders.emplace_back([&, port] { SendConnects(port, stop); });
      std::this_thread::sleep_for(milliseconds(rng_() % 200));
    }
    c->Signal(SIGKILL);
    const int st = c->Wait(10000);
    stop = true;
    for (auto& t : senders) t.join();
    if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 1 &&
        c->Stderr().find("HTTP server error") != std::string::npos) {
      return true;  // another program took the port before this one got to it
    }
    EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
        << Where(cycle) << ": the program ended by itself (" << st << "): " << c->Stderr();
    ++kills;
    return CheckFiles(cycle);
  }

  // The new start read both files: it is signed in with the stored toggles,
  // holds the configuration its startup refresh fetched, and has removed the
  // temporary files that earlier kills left.
  bool CheckStart(int port, const std::set<std::string>& straysBefore, int cycle) {
    Reply r = Call(port, "GET", "/local/status", "", 10);
    std::string why;
    json::Value st = CheckStatus(r, &why);
    EXPECT_TRUE(st.is_object()) << Where(cycle) << ": " << why;
    if (!st.is_object()) return false;
    const bool vpn = st["vpn_on"] == true, ai = st["ai_on"] == true, ab = st["ab_on"] == true;
    EXPECT_EQ(true, st["logged_in"]) << Where(cycle);
    EXPECT_EQ(diskToggles_, (vpn ? 4 : 0) | (ai ? 2 : 0) | (ab ? 1 : 0)) << Where(cycle);
    EXPECT_EQ(true, st["sub_active"]) << Where(cycle);
    EXPECT_EQ(served_, st["days_remaining"].get<int64_t>()) << Where(cycle);
    const std::set<std::string> now = Strays(home_.dataDir);
    for (const std::string& name : straysBefore) {
      if (now.count(name) == 0) {
        ++straysRemoved;
        continue;
      }
      // Only a file whose writer's pid is in use again may stay.
      const std::string rest = name.substr(name.find(".tmp-") + 5);
      const pid_t writer = std::atoi(rest.c_str());
      EXPECT_TRUE(writer > 0 && ::kill(writer, 0) == 0)
          << Where(cycle) << ": the start left " << name;
    }
    ++verifiedStarts;
    return true;
  }

  // One toggles request at a time: the file holds the last acknowledged
  // combination or the one in flight.
  void SendToggles(int port, uint32_t seed, const std::atomic<bool>& stop) {
    std::mt19937 rng(seed);
    while (!stop) {
      const int bits = static_cast<int>(rng() % 8);
      {
        std::lock_guard<std::mutex> lock(mu_);
        toggles_.insert(bits);
      }
      Reply r = Call(port, "POST", "/local/toggles", TogglesBody(bits), 10);
      if (r.status == 0) return;  // killed
      EXPECT_TRUE(IsOk(r)) << r.status << " " << r.body;
      std::lock_guard<std::mutex> lock(mu_);
      toggles_ = {bits};
      ++toggleAcks;
    }
  }

  // One connect at a time, each after the stand-in's configuration changed:
  // the refresh of every connect rewrites the cache, then the start fails
  // cheaply (no mode on, or the scripted core refuses the check).
  void SendConnects(int port, const std::atomic<bool>& stop) {
    while (!stop) {
      int64_t v;
      {
        std::lock_guard<std::mutex> lock(mu_);
        v = served_ + 1;
        versions_.insert(v);
      }
      Serve(v);
      Reply r = Call(port, "POST", "/local/connect", "", 15);
      if (r.status == 0) return;  // killed
      std::optional<std::string> error = ErrorText(r);
      const std::string refused = kConfigErrorPrefix + std::string(kCheckRefusal);
      // A restarted program starts the tunnel by itself (the wish for it
      // outlives the kill): a connect that finds that start under way is
      // answered at once, and the start fails as the others do.
      const bool underWay = IsOk(r);
      EXPECT_TRUE(underWay || (error && (*error == kNoMode || *error == refused)))
          << r.status << " " << r.body;
      std::lock_guard<std::mutex> lock(mu_);
      // A connect answered at once found a start under way (the restarted
      // program's own, or a toggles change's restart) and refreshed nothing
      // itself: that start's refresh may still write an older version.
      if (startsByItself_ || underWay) {
        versions_.insert(v);
      } else {
        versions_ = {v};
      }
      ++connectAcks;
    }
  }

  // Both files parse, are complete (written exactly as the program writes
  // them) and hold an old or a new content; nothing else appeared.
  bool CheckFiles(int cycle) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string where = Where(cycle);
    const std::string stateText = ReadAll(home_.Data("state.json"));
    Result<json::Value> strict = json::ParseStrict(stateText);
    EXPECT_TRUE(strict.ok() && strict->is_object()) << where << ": state.json: " << stateText;
    AppState s;
    ReadAppStateInto(stateText, &s);
    EXPECT_EQ(WriteAppState(s), stateText) << where << ": state.json is not whole";
    EXPECT_EQ(token_, s.DeviceToken) << where;
    EXPECT_EQ(hwid_, s.HardwareID) << where;
    EXPECT_EQ(1u, toggles_.count(Bits(s)))
        << where << ": state.json holds toggles " << Bits(s) << ", neither old nor new";

    const std::string cacheText = ReadAll(home_.Data("config_cache.json"));
    Result<ConfigPayload> c = ReadConfigPayload(cacheText);
    EXPECT_TRUE(c.ok()) << where << ": config_cache.json: " << c.status().message();
    if (!c.ok() || !strict.ok()) return false;
    EXPECT_EQ(json::WriteIndented(ConfigPayloadToJSON(*c)), cacheText)
        << where << ": config_cache.json is not whole";
    EXPECT_EQ(1u, versions_.count(c->DaysLeft))
        << where << ": config_cache.json holds version " << c->DaysLeft << ", neither old nor new";
    EXPECT_EQ(Brand(c->DaysLeft), c->Brand) << where;
    EXPECT_TRUE(Normalised(*c) == reference_) << where << ": the cached record changed";
    EXPECT_FALSE(c->Device.VlessUUID.empty()) << where;

    static const std::set<std::string> kKnown = {"state.json", "config_cache.json", "singbox.json",
                                                 "singbox.log", "fake_singbox.json",
                                                 "fake_singbox.calls"};
    for (const std::string& name : Entries(home_.dataDir)) {
      if (kKnown.count(name) > 0) continue;
      const bool stray = name.rfind("state.json.tmp-", 0) == 0 ||
                         name.rfind("config_cache.json.tmp-", 0) == 0 ||
                         name.rfind("singbox.json.tmp-", 0) == 0;
      EXPECT_TRUE(stray) << where << ": unexpected file " << name;
      if (!stray) continue;
      ++strays[name.substr(0, name.find(".tmp-"))];
      // Named by its writer, which a later start needs to tell it abandoned.
      const pid_t writer = std::atoi(name.c_str() + name.find(".tmp-") + 5);
      EXPECT_EQ(1u, pids_.count(writer)) << where << ": " << name << " names no program of ours";
    }
    diskToggles_ = Bits(s);
    diskVersion_ = c->DaysLeft;
    return !::testing::Test::HasFailure();
  }

  const int index_;
  const FakeService& svc_;
  std::mt19937 rng_;
  std::string code_;
  int64_t account_ = 0;
  Home home_;
  Installation inst_{home_};
  bool ready_ = false;
  std::string token_, hwid_;
  ConfigPayload reference_;
  int diskToggles_ = 0;
  int64_t diskVersion_ = 0;
  std::set<pid_t> pids_;  // every program this home started

  std::mutex mu_;  // the sets below, while the senders run
  std::set<int> toggles_;
  std::set<int64_t> versions_;
  bool startsByItself_ = false;
  int64_t served_ = 0;
};

TEST(Storm, KillsWhileRewritingLeaveOldOrNewFiles) {
  const uint32_t seed = Seed("Storm.KillsWhileRewritingLeaveOldOrNewFiles");
  FakeService svc;
  ASSERT_TRUE(svc.ok());
  constexpr int kHomes = 12;
  constexpr int kCyclesPerHome = 20;
  std::vector<std::unique_ptr<StormHome>> homes;
  for (int i = 0; i < kHomes; ++i) homes.push_back(std::make_unique<StormHome>(i, svc, seed));
  for (auto& h : homes) h->SetUp();
  ASSERT_FALSE(::testing::Test::HasFailure());

  // 240 kills on this machine take well under a minute; a slower one stops
  // early, but not before 200.
  const auto start = steady_clock::now();
  std::atomic<int> total{0};
  const auto soft = start + std::chrono::seconds(40), hard = start + std::chrono::seconds(90);
  std::function<bool()> goOn = [&] {
    const auto now = steady_clock::now();
    return now < soft || (total < 200 && now < hard);
  };
  std::vector<std::thread> threads;
  for (auto& h : homes) {
    threads.emplace_back([&h, &goOn, &total] { h->Run(kCyclesPerHome, goOn, &total); });
  }
  for (auto& t : threads) t.join();

  int kills = 0, startupKills = 0, verified = 0, removed = 0, toggles = 0, connects = 0;
  std::map<std::string, int> strays;
  for (auto& h : homes) {
    kills += h->kills;
    startupKills += h->startupKills;
    verified += h->verifiedStarts;
    for (const auto& [file, n] : h->strays) strays[file] += n;
    removed += h->straysRemoved;
    toggles += h->toggleAcks;
    connects += h->connectAcks;
  }
  std::string strayText;
  for (const auto& [file, n] : strays) strayText += " " + file + " " + std::to_string(n);
  std::printf(
      "storm: %d kills (%d during startup) in %.1f s; %d starts checked; %d toggles and %d "
      "refreshing connects acknowledged; temporary files found after kills:%s; %d removed by "
      "the next start\n",
      kills, startupKills, SecondsSince(start), verified, toggles, connects,
      strayText.empty() ? " none" : strayText.c_str(), removed);
  EXPECT_GE(kills, 200);
  EXPECT_GE(verified, 100);
  EXPECT_GE(toggles + connects, 500) << "the storm hardly rewrote anything";
}

// Kills while the user signs in and out: a signed-out device never keeps the
// account's configuration (its proxy credentials) on disk, so no later start
// shows a subscription or can raise a tunnel without a binding.
TEST(Storm, KillsDuringSignInAndOutNeverLeaveCredentialsBehind) {
  const uint32_t seed = Seed("Storm.KillsDuringSignInAndOutNeverLeaveCredentialsBehind");
  FakeService svc;
  ASSERT_TRUE(svc.ok());
  constexpr int kHomes = 8;
  constexpr int kCycles = 16;
  // One account per home, added before the homes run at once.
  for (int h = 0; h < kHomes; ++h) {
    svc.AddAccount({{"code", std::to_string(710000 + h)}, {"max_devices", 5}});
  }
  std::atomic<int> kills{0}, signIns{0}, signOuts{0}, signedOutAtKill{0}, checkedStarts{0};
  const auto deadline = steady_clock::now() + std::chrono::seconds(40);
  std::vector<std::thread> threads;
  for (int h = 0; h < kHomes; ++h) {
    threads.emplace_back([&, h] {
      std::mt19937 rng(seed + static_cast<uint32_t>(h));
      const std::string code = std::to_string(710000 + h);
      Home home;
      Installation inst(home);
      const std::string login = json::WriteCompact(json::Value{{"code", code}});
      for (int cycle = 0; cycle < kCycles && steady_clock::now() < deadline; ++cycle) {
        const std::string where = "home " + std::to_string(h) + " cycle " + std::to_string(cycle);
        const int port = FreshPort();
        auto c = StartProgram(inst, home, port, svc.url());
        int ended = -1;
        if (!WaitServing(*c, port, 60000, &ended)) {
          EXPECT_NE(std::string::npos, c->Stderr().find("HTTP server error")) << where;
          continue;  // the port was taken meanwhile
        }
        std::string why;
        json::Value st = CheckStatus(Call(port, "GET", "/local/status", "", 10), &why);
        ASSERT_TRUE(st.is_object()) << where << ": " << why;
        // Signed in, the startup refresh holds the account; signed out, nothing.
        EXPECT_EQ(st["logged_in"], st["sub_active"]) << where << ": " << st.dump();
        ++checkedStarts;
        bool in = st["logged_in"] == true;
        std::atomic<bool> stop{false};
        std::thread sender([&] {
          while (!stop) {
            Reply r =
                Call(port, "POST", in ? "/local/logout" : "/local/login", in ? "" : login, 10);
            if (r.status == 0) return;  // killed
            EXPECT_TRUE(IsOk(r)) << where << ": " << r.status << " " << r.body;
            ++(in ? signOuts : signIns);
            in = !in;
          }
        });
        std::this_thread::sleep_for(milliseconds(rng() % 200));
        c->Signal(SIGKILL);
        c->Wait(10000);
        stop = true;
        sender.join();
        ++kills;

        const std::string stateText = ReadAll(home.Data("state.json"));
        AppState s;
        ReadAppStateInto(stateText, &s);
        ASSERT_EQ(WriteAppState(s), stateText) << where << ": state.json is not whole";
        const bool cached = testing::EntryExists(home.Data("config_cache.json"));
        if (s.DeviceToken.empty()) {
          ++signedOutAtKill;
          EXPECT_FALSE(cached) << where << ": signed out, but the account's configuration stayed";
        }
        if (cached) {
          const std::string text = ReadAll(home.Data("config_cache.json"));
          Result<ConfigPayload> cfg = ReadConfigPayload(text);
          ASSERT_TRUE(cfg.ok()) << where << ": " << cfg.status().message();
          EXPECT_EQ(json::WriteIndented(ConfigPayloadToJSON(*cfg)), text) << where;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("sign-in storm: %d kills (%d found signed out), %d starts checked, %d sign-ins "
              "and %d sign-outs acknowledged\n",
              kills.load(), signedOutAtKill.load(), checkedStarts.load(), signIns.load(),
              signOuts.load());
  EXPECT_GE(kills.load(), 100);
  EXPECT_GE(signOuts.load(), 50);
}

// What a start removes: only the temporary copies whose writer is gone.
TEST(Storm, OnlyAbandonedTemporariesAreRemoved) {
  TempDir dir;
  const std::string target = dir.Join("state.json");
  platform::Directory data(dir.path());
  ASSERT_TRUE(data.WriteAtomic("state.json", "{}", 0600).ok());
  // A pid that certainly ran and has ended, and one of a process that runs.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  int st;
  ASSERT_EQ(dead, ::waitpid(dead, &st, 0));
  Child running({"/bin/sleep", "30"}, {});
  const std::string d = std::to_string(dead), r = std::to_string(running.pid()),
                    me = std::to_string(::getpid());
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"state.json.tmp-" + d + "-abcdefgh", true},
      {"state.json.tmp-" + d + "-x", true},
      {"state.json.tmp-" + r + "-abcdefgh", false},    // its writer may be at work
      {"state.json.tmp-" + me + "-abcdefgh", false},   // ours
      {"state.json.tmp-abcdefgh", false},              // no writer named
      {"state.json.tmp-" + d, false},
      {"state.json.tmp--" + d + "-a", false},
      {"config_cache.json.tmp-" + d + "-abcdefgh", false},  // another file's
      {"state.json.bak-" + d + "-abcdefgh", false},
      {"xstate.json.tmp-" + d + "-abcdefgh", false},
  };
  for (const auto& c : cases) WriteAll(dir.Join(c.name), "secret");
  // Kinds other than a regular file are never touched, whatever their name.
  const std::string link = "state.json.tmp-" + d + "-link";
  const std::string sub = "state.json.tmp-" + d + "-dir";
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.Join(link).c_str()));
  ASSERT_EQ(0, ::mkdir(dir.Join(sub).c_str(), 0700));

  data.RemoveAbandonedTemporaries("state.json");
  for (const auto& c : cases) {
    EXPECT_EQ(!c.removed, testing::EntryExists(dir.Join(c.name))) << c.name;
  }
  EXPECT_TRUE(testing::EntryExists(dir.Join(link)));
  EXPECT_TRUE(testing::EntryExists(dir.Join(sub)));
  EXPECT_EQ("{}", ReadAll(target));
}

// ---- Hostile: a misbehaving account service ----

struct Exchange {
  const char* name;
  const char* route;       // local route
  const char* path;        // the account service's path it reaches
};

const Exchange kExchanges[] = {
    {"bind", "/local/login", "/api/v1/client/bind"},
    {"connect", "/local/connect", "/api/v1/client/config"},
    {"send-logs", "/local/send-logs", "/api/v1/client/logs"},
    {"logout", "/local/logout", "/api/v1/client/unbind"},
};

constexpr char kLimitDetail[] = "Достигнут лимит устройств (2). Докупите слоты в Личном кабинете.";

// The misbehaviours, each with its weight among the draws.
std::vector<std::pair<int, json::Value>> Faults() {
  const std::string page(100 * 1024, 'x');
  return {
      {3, {{"mode", "stall"}, {"delay_ms", 10000}}},
      {3, {{"mode", "stall_body"}, {"delay_ms", 10000}, {"body", "{\"active\":"}}},
      {6, {{"mode", "reset"}, {"status", 200}, {"body", "{\"brand\":\"Q"}}},
      {4, {{"mode", "reset"}, {"status", 500}, {"body", "<html>"}}},
      {5, {{"mode", "big"}, {"size", 3 << 20}}},
      {5, {{"mode", "big"}, {"size", 3 << 20}, {"chunked", true}}},
      {5, {{"mode", "redirect_loop"}, {"count", 11}}},
      {3, {{"mode", "redirect"}, {"location", "http://127.0.0.1:1/"}}},
      {6, {{"mode", "not_json"}}},
      {6, {{"mode", "wrong_types"}}},
      {5, {{"mode", "reply"}, {"status", 200}, {"body", "{\"active\":tr"}}},
      {4,
       {{"mode", "reply"}, {"status", 200}, {"body", "{\"active\":true,\"days_remaining\":1.5}"}}},
      {3, {{"mode", "reply"}, {"status", 200}, {"body", "[1,2,3]"}}},
      {3, {{"mode", "reply"}, {"status", 200}, {"body", "{\"file\":5}"}}},
      {4, {{"mode", "reply"}, {"status", 500}, {"body", ""}}},
      {3, {{"mode", "reply"}, {"status", 502}, {"body", page}, {"content_type", "text/html"}}},
      {4,
       {{"mode", "reply"},
        {"status", 403},
        {"body", json::WriteCompact(json::Value{{"detail", kLimitDetail}})}}},
      {2, {{"mode", "reply"}, {"status", 403}, {"body", "forbidden"}}},
      // A refusal whose body is over the read limit: its text is cut, not lost.
      {2, {{"mode", "reply"}, {"status", 403}, {"body", std::string((5 << 20) / 2, 'r')}}},
      {3, {{"mode", "reply"}, {"status", 401}, {"body", "{\"detail\":\"Токен отозван\"}"}}},
      {3,
       {{"mode", "reply"},
        {"status", 422},
        {"body", "{\"detail\":[{\"msg\":\"field required\"}]}"}}},
      {3, {{"mode", "delay"}, {"delay_ms", 300}}},
      {10, json::Value()},  // no fault
  };
}

// Descriptors of a process by kind. Two kinds are counted apart, since the
// HTTP client keeps a bounded number of them for reuse, and how many it holds
// after a burst depends on how many requests the machine let run at once: its
// sockets to the account service, and the local socket pairs (Unix domain) that
// libcurl gives each transfer handle it keeps. The program opens no other Unix
// socket.
struct Descriptors {
  int total = 0;
  int toService = 0;
  int handlePairs = 0;
  int others() const { return total - toService - handlePairs; }
};

// Socket inodes of connections whose remote port is port (from /proc/PID/net/tcp).
std::set<std::string> SocketsTo(pid_t pid, int port) {
  std::set<std::string> out;
  for (const platform::ProcNetTcpRow& s :
       platform::ParseProcNetTcp(ReadAll("/proc/" + std::to_string(pid) + "/net/tcp"))) {
    if (s.ends.remotePort == port) out.insert(std::to_string(s.inode));
  }
  return out;
}

// Inodes of the Unix domain sockets seen by pid (from /proc/PID/net/unix).
std::set<std::string> UnixSockets(pid_t pid) {
  std::set<std::string> out;
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/net/unix"));
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string num, refs, protocol, flags, type, st, inode;
    if (f >> num >> refs >> protocol >> flags >> type >> st >> inode) out.insert(inode);
  }
  return out;
}

Descriptors CountDescriptors(pid_t pid, int servicePort) {
  Descriptors d;
  const std::set<std::string> toService = SocketsTo(pid, servicePort);
  const std::set<std::string> unixSockets = UnixSockets(pid);
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : Entries(dir)) {
    ++d.total;
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(dir + "/" + name, ec).string();
    if (target.rfind("socket:[", 0) != 0) continue;
    const std::string inode = target.substr(8, target.size() - 9);
    if (toService.count(inode) > 0) ++d.toService;
    if (unixSockets.count(inode) > 0) ++d.handlePairs;
  }
  return d;
}

int CountTasks(pid_t pid) {
  return static_cast<int>(Entries("/proc/" + std::to_string(pid) + "/task").size());
}

// Judges one answer of the program to an exchange; false with *why when the
// answer breaks the rules (a failure must be a 400 with a non-empty text).
bool Judge(const Exchange& e, const Reply& r, std::string* why) {
  const std::string name = e.name;
  if (r.status == 0) {
    *why = "no answer";
    return false;
  }
  if (r.seconds > 30) {
    *why = "answered only after " + std::to_string(r.seconds) + " s";
    return false;
  }
  if (name == "logout") {
    if (IsOk(r)) return true;
  } else if (name == "bind") {
    if (IsOk(r) || ErrorText(r)) return true;
  } else if (name == "connect") {
    // A second connect while one is under way succeeds at once.
    if (IsOk(r)) return true;
    std::optional<std::string> text = ErrorText(r);
    // A device-limit refusal shows the service's detail or the fallback of its 403.
    if (text && (*text == kNoMode || *text == kInactive || *text == kLimitDetail ||
                 text->rfind("HTTP 403: ", 0) == 0)) {
      return true;
    }
  } else if (name == "send-logs") {
    if (ErrorText(r)) return true;
    json::Value v = Object(r);
    if (r.status == 200 && v.size() == 2 && v["file"].is_string() && v["ok"] == true &&
        r.body == json::WriteCompact(json::Record{{"file", v["file"]}, {"ok", true}}) + "\n") {
      return true;
    }
  }
  *why = "answer " + std::to_string(r.status) + " " + r.body.substr(0, 300);
  return false;
}

// The stand-in's plain answer to a request without a token or body, which no
// misbehaviour gives: a misbehaviour left over from the storm is used up first.
void DrainMisbehaviours(const FakeService& svc) {
  struct Probe {
    const char* method;
    const char* path;
    const char* body;
    const char* plain;  // a piece of the plain answer
  } probes[] = {
      {"POST", "/api/v1/client/bind", "{}", "hardware_id"},
      {"GET", "/api/v1/client/config", nullptr, "Требуется токен устройства"},
      {"POST", "/api/v1/client/unbind", "", "Устройство отвязано, войдите заново"},
      {"POST", "/api/v1/client/logs", "{}", "Требуется токен устройства"},
  };
  for (const Probe& p : probes) {
    // A delay or a wrong-types misbehaviour also gives the plain answer to
    // these requests, so several plain answers in a row are asked for.
    for (int i = 0, plain = 0; i < 200 && plain < 4; ++i) {
      httplib::Client client("127.0.0.1", svc.port());
      client.set_read_timeout(1, 0);
      client.set_follow_location(false);
      httplib::Result r = std::string(p.method) == "GET"
                              ? client.Get(p.path)
                              : client.Post(p.path, p.body, "application/json");
      plain = r && r->body.find(p.plain) != std::string::npos ? plain + 1 : 0;
    }
  }
}

class Hostile : public OneAccount {};

TEST_F(Hostile, MisbehavingServiceNeitherStallsNorLeaks) {
  const uint32_t seed = Seed("Hostile.MisbehavingServiceNeitherStallsNorLeaks");
  auto program = StartSignedIn();
  ASSERT_TRUE(program != nullptr);
  const pid_t pid = program->pid();
  // No mode on: a connect refreshes the configuration and then stops short of
  // the core, so every exchange is one with the service.
  ASSERT_TRUE(IsOk(Call(port_, "POST", "/local/toggles", "{}")));

  constexpr int kWorkers = 16;
  auto bodyFor = [&](const Exchange& e) {
    return std::string(e.name) == "bind" ? login_ : std::string();
  };
  // Warm-up: every exchange, as many at once as in the storm, so the HTTP
  // client's reusable connections exist before the first count.
  {
    std::vector<std::thread> warm;
    for (int w = 0; w < kWorkers; ++w) {
      warm.emplace_back([&, w] {
        for (int i = 0; i < 4; ++i) {
          const Exchange& e = kExchanges[(w + i) % 4];
          Reply r = Call(port_, "POST", e.route, bodyFor(e));
          std::string why;
          EXPECT_TRUE(Judge(e, r, &why)) << "warm-up " << e.name << ": " << why;
        }
      });
    }
    for (auto& t : warm) t.join();
  }
  ASSERT_TRUE(IsOk(Call(port_, "POST", "/local/login", login_)));
  auto settledTasks = [&](int want, int timeout_ms) {
    int n = CountTasks(pid);
    WaitUntil(
        [&] {
          n = CountTasks(pid);
          return n <= want;
        },
        timeout_ms);
    return n;
  };
  std::this_thread::sleep_for(milliseconds(300));
  const int tasksBefore = settledTasks(0, 1000);
  const Descriptors fdsBefore = CountDescriptors(pid, svc_.port());

  const std::vector<std::pair<int, json::Value>> faults = Faults();
  int weights = 0;
  for (const auto& f : faults) weights += f.first;

  constexpr int kExchangesTotal = 320;
  std::atomic<int> next{0}, failures{0}, faultsArmed{0}, bad{0};
  std::atomic<bool> done{false};
  std::mutex statsMu;
  std::map<std::string, int> byOutcome;
  std::vector<std::thread> workers;
  const auto start = steady_clock::now();
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 rng(seed * 31 + static_cast<uint32_t>(w));
      for (int n = next++; n < kExchangesTotal; n = next++) {
        // Binds and connects weigh most: the client is signed in most of the time.
        const int k = static_cast<int>(rng() % 20);
        const Exchange& e = kExchanges[k < 7 ? 0 : k < 13 ? 1 : k < 17 ? 2 : 3];
        int pick = static_cast<int>(rng() % static_cast<uint32_t>(weights));
        const json::Value* fault = nullptr;
        for (const auto& f : faults) {
          if ((pick -= f.first) < 0) {
            fault = &f.second;
            break;
          }
        }
        std::string mode = "none";
        if (fault != nullptr && fault->is_object()) {
          json::Value armed = *fault;
          armed["path"] = e.path;
          svc_.Misbehave(armed);
          mode = armed["mode"].get<std::string>();
          ++faultsArmed;
        }
        Reply r = Call(port_, "POST", e.route, bodyFor(e));
        std::string why;
        if (!Judge(e, r, &why)) {
          ++bad;
          ADD_FAILURE() << e.name << " under " << mode << ": " << why;
        }
        if (r.status == 400) ++failures;
        std::lock_guard<std::mutex> lock(statsMu);
        ++byOutcome[std::string(e.name) + " " + std::to_string(r.status)];
      }
    });
  }
  std::atomic<int> polls{0}, pollFailures{0};
  std::atomic<double> slowestPoll{0};
  std::thread poller([&] {
    while (!done) {
      Reply r = Call(port_, "GET", "/local/status", "", 10);
      std::string why;
      if (!CheckStatus(r, &why).is_object() || r.seconds > 2.0) {
        ++pollFailures;
        ADD_FAILURE() << "status poll " << polls.load() << ": " << why << " after " << r.seconds
                      << " s";
      }
      if (r.seconds > slowestPoll) slowestPoll = r.seconds;
      ++polls;
      std::this_thread::sleep_for(milliseconds(250));
    }
  });
  for (auto& t : workers) t.join();
  const double stormSeconds = SecondsSince(start);
  done = true;
  poller.join();

  // Every request task has ended; the threads and descriptors are as before.
  const int tasksAfter = settledTasks(tasksBefore, 15000);
  // Sockets of the last exchanges may still be closing on either side: count
  // until the number is back where it was, or the deadline passes.
  Descriptors fdsAfter = CountDescriptors(pid, svc_.port());
  WaitUntil(
      [&] {
        fdsAfter = CountDescriptors(pid, svc_.port());
        return fdsAfter.others() <= fdsBefore.others();
      },
      15000);
  std::printf(
      "hostile: %d exchanges (%d with a fault armed, %d answered 400) in %.1f s; %d status polls, "
      "slowest %.3f s; tasks %d -> %d; descriptors %d -> %d (%d -> %d of them kept-alive "
      "connections to the service, %d -> %d socket pairs of kept transfer handles)\n",
      kExchangesTotal, faultsArmed.load(), failures.load(), stormSeconds, polls.load(),
      slowestPoll.load(), tasksBefore, tasksAfter, fdsBefore.total, fdsAfter.total,
      fdsBefore.toService, fdsAfter.toService, fdsBefore.handlePairs, fdsAfter.handlePairs);
  for (const auto& [outcome, n] : byOutcome) std::printf("  %s: %d\n", outcome.c_str(), n);
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(0, pollFailures.load());
  EXPECT_GE(polls.load(), 10);
  EXPECT_GE(failures.load(), kExchangesTotal / 3) << "the faults hardly reached the client";
  EXPECT_LE(tasksAfter, tasksBefore) << "threads left behind";
  EXPECT_LE(fdsAfter.others(), fdsBefore.others()) << "descriptors left behind";
  // The HTTP client keeps at most 8 idle transfers, each with libcurl's
  // default cache of 5 connections and one socket pair.
  EXPECT_LE(fdsAfter.toService, 8 * 5);
  EXPECT_LE(fdsAfter.handlePairs, 8 * 2);

  // Once the service behaves again, so does the client.
  DrainMisbehaviours(svc_);
  Reply login = Call(port_, "POST", "/local/login", login_);
  EXPECT_TRUE(IsOk(login)) << login.status << " " << login.body;
  std::string why;
  json::Value st = CheckStatus(Call(port_, "GET", "/local/status"), &why);
  ASSERT_TRUE(st.is_object()) << why;
  EXPECT_EQ(true, st["logged_in"]);
  EXPECT_EQ(true, st["sub_active"]);
  EXPECT_EQ("", st["limit_error"]);
  program->Signal(SIGTERM);
  const int status = program->Wait(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- Load: status pollers while the tunnel cycles, then idle connections ----

// Scripted core processes in their run phase that are children of ours and not
// yet reaped (the stand-in names itself "fake-core-run" when it runs).
int UnreapedCoreRuns() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string text = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && text.substr(open + 1, close - open - 1) == "fake-core-run") ++n;
  }
  ::closedir(d);
  return n;
}

// The address-echo stand-in, so that the exit address probe stays on this machine.
class EchoServer {
 public:
  EchoServer() {
    child_ = std::make_unique<Child>(std::vector<std::string>{testing::StandinPath("echo_server")},
                                     std::map<std::string, std::string>{});
    EXPECT_TRUE(child_->WaitForOutput("\n", 10000)) << child_->Stderr();
    port_ = std::atoi(child_->Stdout().c_str() + 5);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ip"; }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Raises this process's descriptor limit to at least want when allowed.
void EnsureDescriptors(rlim_t want) {
  rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= want) return;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(Load, PollersWhileTheTunnelCyclesThenIdleConnections) {
  const uint32_t seed = Seed("Load.PollersWhileTheTunnelCyclesThenIdleConnections");
  FakeService svc;
  ASSERT_TRUE(svc.ok());
  svc.AddAccount({{"code", "515151"}});
  EchoServer echo;
  TempDir data;
  ClientPaths p;
  // Its cores make no tunnel: the probes go the usual way.
  p.probesThroughTunnelOnly = false;
  p.apiBase = svc.url();
  p.dataDir = data.path();
  p.singboxBin = testing::ScriptedCoreIn(data.path(), data.Join("fake_singbox.json"));
  p.resDir = data.path();
  TempDir runtime;
  p.runtimeDir = runtime.Join("run");
  p.exitIPServiceURL = echo.url();
  // Destroyed at the end after its servers (each waits for its connection
  // tasks), and before what its own tasks talk to (it waits for them).
  auto client = std::make_unique<DesktopClient>(p);
  DesktopClient* c = client.get();
  c->loadState();
  c->loadCache();
  ASSERT_TRUE(c->Bind("515151", "", "").ok());
  int port = 0;
  std::vector<std::unique_ptr<LocalServer>> servers;
  LocalServer* server = nullptr;
  for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
    port = FreshPort();
    servers.push_back(std::make_unique<LocalServer>(c, port, /*owner=*/0));
    server = servers.back().get();
    if (!server->Bind().ok()) server = nullptr;  // the port was taken meanwhile
  }
  ASSERT_TRUE(server != nullptr);
  std::thread serving([server] { EXPECT_TRUE(server->Serve().ok()); });

  constexpr int kPollers = 32;
  const auto pollTime = std::chrono::seconds(10);
  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, pollFailures{0}, worstCores{0}, inconsistent{0}, samples{0};
  std::atomic<int> connects{0}, disconnects{0}, restarts{0}, cycleFailures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPollers; ++i) {
    threads.emplace_back([&] {
      while (!done) {
        Reply r = Call(port, "GET", "/local/status", "", 10);
        std::string why;
        if (!CheckStatus(r, &why).is_object()) {
          if (++pollFailures <= 5) ADD_FAILURE() << why;
        }
        ++polls;
      }
    });
  }
  // Two users at once: one connects and disconnects, the other connects and
  // changes the toggles, which restarts a running tunnel.
  std::atomic<double> slowestCycleStep{0};
  auto step = [&](const char* route, const std::string& body) {
    Reply r = Call(port, "POST", route, body, 30);
    if (!IsOk(r) && ++cycleFailures <= 5) {
      ADD_FAILURE() << route << ": " << r.status << " " << r.body;
    }
    if (r.seconds > slowestCycleStep) slowestCycleStep = r.seconds;
  };
  threads.emplace_back([&] {
    std::mt19937 rng(seed);
    while (!done) {
      step("/local/connect", "");
      ++connects;
      std::this_thread::sleep_for(milliseconds(rng() % 500));
      step("/local/disconnect", "");
      ++disconnects;
      std::this_thread::sleep_for(milliseconds(rng() % 100));
    }
  });
  threads.emplace_back([&] {
    std::mt19937 rng(seed + 1);
    while (!done) {
      step("/local/connect", "");
      ++connects;
      std::this_thread::sleep_for(milliseconds(rng() % 700));
      step("/local/toggles", TogglesBody(2 | (rng() % 2 ? 4 : 0)));
      ++restarts;
      std::this_thread::sleep_for(milliseconds(rng() % 300));
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      const int n = UnreapedCoreRuns();
      if (n > worstCores) worstCores = n;
      const Tunnel::TestAccess::Snapshot s = testing::Access(c).tunnel().Read();
      if (s.coreProcesses < 0 || s.coreProcesses > 1 || (s.pid != 0 && s.coreProcesses != 1) ||
          (s.view.phase == TunnelPhase::kIdle && s.coreProcesses != 0)) {
        ++inconsistent;
      }
      ++samples;
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::this_thread::sleep_for(pollTime);
  done = true;
  for (auto& t : threads) t.join();
  c->StopVPN();
  EXPECT_TRUE(testing::Access(c).tunnel().WaitNoCoreProcess(milliseconds(10000)));
  EXPECT_TRUE(WaitUntil([] { return UnreapedCoreRuns() == 0; }, 10000)) << UnreapedCoreRuns();

  // The scripted core's own records: every run was started by a connect or a
  // restart, and none is left.
  int runs = 0;
  {
    std::istringstream lines(ReadAll(data.Join("fake_singbox.calls")));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"mode\":\"run\"") != std::string::npos) ++runs;
    }
  }
  std::printf(
      "load: %d status answers to %d pollers in 10 s; %d connects, %d toggles changes, %d "
      "disconnects (slowest %.3f s), %d core runs; at most %d core process at a time over %d "
      "samples\n",
      polls.load(), kPollers, connects.load(), restarts.load(), disconnects.load(),
      slowestCycleStep.load(), runs, worstCores.load(), samples.load());
  EXPECT_EQ(0, pollFailures.load());
  EXPECT_EQ(0, cycleFailures.load());
  EXPECT_GE(polls.load(), 1000);
  EXPECT_LE(worstCores.load(), 1);
  EXPECT_EQ(0, inconsistent.load());
  EXPECT_GE(runs, 3) << "the tunnel hardly ran";

  // Idle connections: opened and left without a byte sent.
  constexpr int kIdle = 500;
  EnsureDescriptors(4 * kIdle + 256);
  std::vector<int> idle;
  const auto firstConnect = steady_clock::now();
  for (int i = 0; i < kIdle; ++i) {
    int fd = platform::OpenSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      break;
    }
    idle.push_back(fd);
  }
  EXPECT_EQ(kIdle, static_cast<int>(idle.size())) << "could not open the idle connections";
  Reply r = Call(port, "GET", "/local/status", "", 10);
  std::string why;
  EXPECT_TRUE(CheckStatus(r, &why).is_object()) << "with idle connections open: " << why;
  EXPECT_LT(r.seconds, 5.0);
  int held = 0;
  for (int fd : idle) {
    char byte;
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) ++held;
  }
  // The server lets an idle connection go 5 s after taking it, so every one is
  // still held only if the machine let all this happen sooner than that.
  const double openFor = SecondsSince(firstConnect);
  std::printf("held %d idle connections after %.3f s; a status request beside them took %.3f s\n",
              held, openFor, r.seconds);
  if (openFor < 4.0) {
    EXPECT_EQ(kIdle, held);
  }
  // Idle connections are not kept for ever: the server lets them go.
  const bool released = WaitUntil(
      [&] {
        for (int fd : idle) {
          char byte;
          if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) return false;
        }
        return true;
      },
      15000);
  EXPECT_TRUE(released) << "idle connections kept open for more than 15 s";
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(CheckStatus(Call(port, "GET", "/local/status", "", 10), &why).is_object()) << why;
  server->Close();
  serving.join();
  // The servers first: their connection tasks use the record.
  servers.clear();
  client.reset();
}


// ---- Abrupt ends: the core when the program is killed or told to end ----

// The pids of the scripted core's records in home: its runs, or the children
// they forked ("child").
std::vector<pid_t> CoreRecords(const Home& home, const std::string& what) {
  std::vector<pid_t> out;
  std::istringstream lines(ReadAll(home.Data("fake_singbox.calls")));
  for (std::string line; std::getline(lines, line);) {
    Result<json::Value> v = json::ParseStrict(line);
    if (!v.ok()) continue;
    const bool match = what == "child" ? (*v)["event"] == "child"
                                       : (*v)["event"] == "start" && (*v)["mode"] == what;
    if (match) out.push_back((*v)["pid"].get<pid_t>());
  }
  return out;
}

// True while pid is a live (not zombie) process named comm.
bool Alive(pid_t pid, const std::string& comm) {
  const std::string text = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) {
    return false;
  }
  return text.substr(open + 1, close - open - 1) == comm && text[close + 2] != 'Z';
}

int AliveOf(const std::vector<pid_t>& pids, const std::string& comm) {
  int n = 0;
  for (pid_t pid : pids) n += Alive(pid, comm) ? 1 : 0;
  return n;
}

std::string StatusLogs(int port) {
  Reply r = Call(port, "GET", "/local/status");
  json::Value v = Object(r);
  return v.is_object() && v["logs"].is_string() ? v["logs"].get<std::string>() : "";
}

// A program killed while connected leaves its core (and what the core forked)
// running. The next start of the program, which connects again by itself, ends
// them before it starts its own core: one core runs, never two. Its SIGTERM
// then ends its core and the core's children, which ignore SIGTERM.
class Abrupt : public OneAccount {};

TEST_F(Abrupt, KilledProgramsCoreIsEndedByTheNextStart) {
  home_.Script(R"({"run": {"children": 2}})");
  auto first = StartConnected();
  ASSERT_TRUE(first != nullptr);
  ASSERT_TRUE(WaitUntil([&] { return CoreRecords(home_, "child").size() == 2; }, 10000));
  const std::vector<pid_t> leftRuns = CoreRecords(home_, "run");
  const std::vector<pid_t> leftChildren = CoreRecords(home_, "child");
  ASSERT_EQ(1u, leftRuns.size());

  first->Signal(SIGKILL);
  ASSERT_NE(-1, first->Wait(10000));
  // Nothing ended them: the core was never told.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(Alive(leftRuns[0], "fake-core-run"));
  ASSERT_EQ(2, AliveOf(leftChildren, "fake-core-child"));

  auto second = Start();
  ASSERT_TRUE(second != nullptr);
  ASSERT_TRUE(WaitUntil([&] { return CoreRecords(home_, "run").size() == 2; }, 15000))
      << "the second program did not connect by itself";
  // The old core was ended before the new one was started.
  EXPECT_FALSE(Alive(leftRuns[0], "fake-core-run"));
  EXPECT_TRUE(WaitUntil([&] { return AliveOf(leftChildren, "fake-core-child") == 0; },
                        5000));
  EXPECT_EQ(1, AliveOf(CoreRecords(home_, "run"), "fake-core-run"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return StatusLogs(port_).find("sing-box left by an earlier run ended pid=" +
                                      std::to_string(leftRuns[0])) != std::string::npos;
      },
      5000))
      << StatusLogs(port_);

  ASSERT_TRUE(WaitUntil([&] { return CoreRecords(home_, "child").size() == 4; }, 10000));
  second->Signal(SIGTERM);
  const int ended = second->Wait(15000);
  ASSERT_NE(-1, ended);
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return AliveOf(CoreRecords(home_, "run"), "fake-core-run") == 0 &&
               AliveOf(CoreRecords(home_, "child"), "fake-core-child") == 0;
      },
      5000))
      << "a core or a child of one outlived the program";
}

// The next run ends a leftover core when it starts, also when it is not going
// to connect (here the user's file says the tunnel was down).
TEST_F(Abrupt, LeftoverCoreIsEndedAtStartupWithoutAConnect) {
  auto first = StartConnected();
  ASSERT_TRUE(first != nullptr);
  ASSERT_TRUE(WaitUntil([&] { return CoreRecords(home_, "run").size() == 1; }, 10000));
  const pid_t left = CoreRecords(home_, "run")[0];
  first->Signal(SIGKILL);
  ASSERT_NE(-1, first->Wait(10000));
  ASSERT_TRUE(Alive(left, "fake-core-run"));

  AppState s;
  ReadAppStateInto(ReadAll(home_.Data("state.json")), &s);
  ASSERT_TRUE(s.WasConnected);
  s.WasConnected = false;
  WriteAll(home_.Data("state.json"), WriteAppState(s));
  auto second = Start();
  ASSERT_TRUE(second != nullptr);
  EXPECT_FALSE(Alive(left, "fake-core-run")) << "the program serves and the old core runs on";
  EXPECT_NE(std::string::npos, StatusLogs(port_).find("sing-box left by an earlier run ended pid=" +
                                                      std::to_string(left)))
      << StatusLogs(port_);
  EXPECT_EQ(1u, CoreRecords(home_, "run").size());
}

}  // namespace
}  // namespace quenvar
