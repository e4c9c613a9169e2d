// The recovery after a change of the network: the settle and the decision
// table apart from the system; the Linux watch in a network namespace of its
// own; and the record's path with the scripted core, a scripted network and a
// connectivity check on loopback.
#include "policy/network_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/desktop_client.h"
#include "client/test_access.h"
#include "json/json.h"
#include "platform/network_watch.h"
#include "loopback_http.h"
#include "test_util.h"

namespace quenvar {
namespace {

using platform::InterfaceFacts;
using platform::NetworkEvent;
using platform::PrimaryNetwork;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;
using testing::WaitUntil;
using Kind = NetworkEvent::Kind;
using Clock = NetworkRecovery::Clock;

const bool kHttpInitialised = (InitHttp(), true);

constexpr char kTunnel[] = "172.19.2.1";

const std::vector<InterfaceFacts> kInterfaces = {
    {"lo", true, true, {"127.0.0.1/8", "::1/128"}},
    {"eth0", false, true, {"10.0.0.2/24"}},
    {"wlan0", false, true, {"192.168.1.5/24"}},
    {"tun0", false, true, {"172.19.2.1/30", "fdfe:dcba:9876::1/126"}},
};

PrimaryNetwork Net(std::string interface, std::vector<std::string> addresses,
                   std::string gateway) {
  return {true, std::move(interface), std::move(gateway), std::move(addresses)};
}
const PrimaryNetwork kEth = Net("eth0", {"10.0.0.2/24"}, "10.0.0.1");
const PrimaryNetwork kEthNewAddress = Net("eth0", {"10.0.0.3/24"}, "10.0.0.1");
const PrimaryNetwork kEthNewGateway = Net("eth0", {"10.0.0.2/24"}, "10.0.0.254");
const PrimaryNetwork kWlan = Net("wlan0", {"192.168.1.5/24"}, "192.168.1.1");
const PrimaryNetwork kViaTunnel = Net("tun0", {"172.19.2.1/30"}, "");
const PrimaryNetwork kGone;

// ---- The settle ----

TEST(NetworkSettle, EachChangeStartsTheWaitAgain) {
  const Clock::time_point t0 = Clock::now();
  NetworkRecovery r(kTunnel, kEth, seconds(0));
  EXPECT_FALSE(r.Pending());
  r.Saw({{Kind::kLink, "eth0", "связи нет"}}, kInterfaces, t0);
  ASSERT_TRUE(r.Pending());
  EXPECT_EQ(t0 + NetworkRecovery::kSettle, r.Due());
  r.Saw({{Kind::kLink, "eth0", "связь есть"}}, kInterfaces, t0 + milliseconds(1500));
  r.Saw({{Kind::kAddress, "eth0", "адрес 10.0.0.3/24 добавлен"}}, kInterfaces,
        t0 + milliseconds(3000));
  EXPECT_EQ(t0 + milliseconds(3000) + NetworkRecovery::kSettle, r.Due());
  // A look without a jump of the sleep clocks moves nothing.
  r.Looked(milliseconds(900), t0 + milliseconds(4000));
  EXPECT_EQ(t0 + milliseconds(5000), r.Due());

  NetworkDecision d = r.Decide(kEthNewAddress, kInterfaces);
  EXPECT_FALSE(r.Pending());
  EXPECT_EQ(NetworkAction::kCheck, d.action);
  EXPECT_EQ(NetworkReason::kChanged, d.reason);
  EXPECT_EQ((std::vector<std::string>{"сеть: eth0: связи нет", "сеть: eth0: связь есть",
                                      "сеть: eth0: адрес 10.0.0.3/24 добавлен",
                                      "сеть: сейчас eth0 10.0.0.3/24, шлюз 10.0.0.1"}),
            d.log);
  // The network judged is the one the next change is compared with.
  r.Saw({{Kind::kAddress, "wlan0", "адрес 192.168.1.6/24 добавлен"}}, kInterfaces, t0);
  EXPECT_EQ(NetworkAction::kNothing, r.Decide(kEthNewAddress, kInterfaces).action);
}

TEST(NetworkSettle, ChangesThatNeverStopAreJudgedAfterTheLongestSettle) {
  const Clock::time_point t0 = Clock::now();
  NetworkRecovery r(kTunnel, kEth, seconds(0));
  for (milliseconds at(0); at <= milliseconds(30000); at += milliseconds(1000)) {
    r.Saw({{Kind::kLink, "veth" + std::to_string(at.count()), "связь есть"}}, kInterfaces, t0 + at);
    r.Looked(seconds(0), t0 + at);
    ASSERT_EQ(t0 + std::min(at + NetworkRecovery::kSettle, NetworkRecovery::kLongestSettle),
              r.Due())
        << at.count();
    if (t0 + at >= r.Due()) break;
  }
  EXPECT_EQ(t0 + NetworkRecovery::kLongestSettle, r.Due());
  (void)r.Decide(kEth, kInterfaces);
  // The next burst has a settle of its own.
  r.Saw({{Kind::kLink, "eth0", "связь есть"}}, kInterfaces, t0 + seconds(20));
  EXPECT_EQ(t0 + seconds(20) + NetworkRecovery::kSettle, r.Due());
}

TEST(NetworkSettle, ChangesOfTheTunnelOrLoopbackStartNoWait) {
  NetworkRecovery r(kTunnel, kEth, seconds(0));
  r.Saw({{Kind::kLink, "tun0", "связь есть"},
         {Kind::kAddress, "tun0", "адрес 172.19.2.1/30 добавлен"},
         {Kind::kAddress, "lo", "адрес 127.0.0.1/8 добавлен"}},
        kInterfaces, Clock::now());
  EXPECT_FALSE(r.Pending());
}

TEST(NetworkSettle, AJumpOfTheSleepClocksIsAWake) {
  const Clock::time_point t0 = Clock::now();
  NetworkRecovery r(kTunnel, kEth, seconds(100));
  r.Looked(seconds(102), t0);  // within the jump: clocks read apart, no sleep
  EXPECT_FALSE(r.Pending());
  r.Looked(seconds(102) + NetworkRecovery::kSleepJump, t0);
  EXPECT_FALSE(r.Pending());
  r.Looked(seconds(3700), t0 + seconds(1));
  ASSERT_TRUE(r.Pending());
  EXPECT_EQ(t0 + seconds(1) + NetworkRecovery::kSettle, r.Due());
  NetworkDecision d = r.Decide(kEth, kInterfaces);
  EXPECT_EQ(NetworkAction::kCheck, d.action);
  EXPECT_EQ(NetworkReason::kWoke, d.reason);
  EXPECT_EQ((std::vector<std::string>{"сеть: компьютер проснулся (сон около 3595 с)",
                                      "сеть: сейчас eth0 10.0.0.2/24, шлюз 10.0.0.1"}),
            d.log);
  // The wake is judged once.
  r.Looked(seconds(3700), t0 + seconds(4));
  EXPECT_FALSE(r.Pending());
}

// After a wake the network often comes back only a little later: the check
// then still says why.
TEST(NetworkSettle, AWakeWithoutANetworkIsTheReasonOnceItComes) {
  const Clock::time_point t0 = Clock::now();
  NetworkRecovery r(kTunnel, kEth, seconds(0));
  r.Looked(seconds(600), t0);
  r.Saw({{Kind::kLink, "eth0", "связи нет"}}, kInterfaces, t0);
  NetworkDecision gone = r.Decide(kGone, kInterfaces);
  EXPECT_EQ(NetworkAction::kWait, gone.action);
  EXPECT_EQ(NetworkReason::kWoke, gone.reason);
  r.Saw({{Kind::kLink, "eth0", "связь есть"}}, kInterfaces, t0 + seconds(5));
  NetworkDecision back = r.Decide(kEth, kInterfaces);
  EXPECT_EQ(NetworkAction::kCheck, back.action);
  EXPECT_EQ(NetworkReason::kWoke, back.reason);
  // Once judged, the wake is over.
  r.Saw({{Kind::kAddress, "eth0", "адрес 10.0.0.3/24 добавлен"}}, kInterfaces, t0 + seconds(9));
  NetworkDecision later = r.Decide(kEthNewAddress, kInterfaces);
  EXPECT_EQ(NetworkAction::kCheck, later.action);
  EXPECT_EQ(NetworkReason::kChanged, later.reason);
}

TEST(NetworkSettle, ManyChangesAreLoggedOnceEachAndCounted) {
  NetworkRecovery r(kTunnel, kEth, seconds(0));
  std::vector<NetworkEvent> burst;
  for (int i = 0; i < 3; ++i) burst.push_back({Kind::kLink, "eth0", "связь есть"});
  for (int i = 0; i < 40; ++i) {
    burst.push_back({Kind::kAddress, "eth0", "адрес 10.1.0." + std::to_string(i) + "/24 добавлен"});
  }
  r.Saw(burst, kInterfaces, Clock::now());
  NetworkDecision d = r.Decide(kEth, kInterfaces);
  EXPECT_EQ(NetworkRecovery::kMostLogged + 2, d.log.size());
  EXPECT_EQ(1, std::count(d.log.begin(), d.log.end(), "сеть: eth0: связь есть"));
  EXPECT_EQ("сеть: и ещё изменений: " + std::to_string(41 - NetworkRecovery::kMostLogged),
            d.log[NetworkRecovery::kMostLogged]);
}

// ---- The decision table ----

TEST(NetworkDecision, Table) {
  std::vector<InterfaceFacts> tunnelWithoutAddress = kInterfaces;
  tunnelWithoutAddress[3].addresses.clear();
  static const struct {
    const char* name;
    PrimaryNetwork before;
    std::vector<NetworkEvent> events;
    bool woke;
    PrimaryNetwork now;
    NetworkAction action;
    NetworkReason reason;
    const char* lastLog;  // "" when nothing is logged at all
    // Interfaces when the change was seen (default: kInterfaces).
    const std::vector<InterfaceFacts>* seenWith;
  } cases[] = {
      {"address changed", kEth, {{Kind::kAddress, "eth0", "адрес 10.0.0.3/24 добавлен"}}, false,
       kEthNewAddress, NetworkAction::kCheck, NetworkReason::kChanged,
       "сеть: сейчас eth0 10.0.0.3/24, шлюз 10.0.0.1", nullptr},
      {"gateway changed", kEth, {{Kind::kRoute, "eth0", "маршрут по умолчанию через 10.0.0.254 добавлен"}},
       false, kEthNewGateway, NetworkAction::kCheck, NetworkReason::kChanged,
       "сеть: сейчас eth0 10.0.0.2/24, шлюз 10.0.0.254", nullptr},
      {"default moved to another link", kEth,
       {{Kind::kRoute, "eth0", "маршрут по умолчанию через 10.0.0.1 удалён"},
        {Kind::kRoute, "wlan0", "маршрут по умолчанию через 192.168.1.1 добавлен"}},
       false, kWlan, NetworkAction::kCheck, NetworkReason::kChanged,
       "сеть: сейчас wlan0 192.168.1.5/24, шлюз 192.168.1.1", nullptr},
      {"link down and up, nothing else changed", kEth,
       {{Kind::kLink, "eth0", "связи нет"}, {Kind::kLink, "eth0", "связь есть"}}, false, kEth,
       NetworkAction::kCheck, NetworkReason::kChanged,
       "сеть: сейчас eth0 10.0.0.2/24, шлюз 10.0.0.1", nullptr},
      {"no default route: wait", kEth, {{Kind::kLink, "eth0", "связи нет"}}, false, kGone,
       NetworkAction::kWait, NetworkReason::kChanged, "сеть: сейчас маршрута по умолчанию нет",
       nullptr},
      {"the network back after a wait", kGone, {{Kind::kLink, "eth0", "связь есть"}}, false, kEth,
       NetworkAction::kCheck, NetworkReason::kChanged,
       "сеть: сейчас eth0 10.0.0.2/24, шлюз 10.0.0.1", nullptr},
      {"the same address announced again (a lease renewed)", kEth,
       {{Kind::kAddress, "eth0", "адрес 10.0.0.2/24 добавлен"}}, false, kEth,
       NetworkAction::kNothing, NetworkReason::kChanged, "", nullptr},
      {"another interface, primary unchanged", kEth,
       {{Kind::kAddress, "wlan0", "адрес 192.168.1.6/24 добавлен"}}, false, kEth,
       NetworkAction::kNothing, NetworkReason::kChanged, "", nullptr},
      {"an interface that is gone, primary unchanged", kEth,
       {{Kind::kLink, "usb0", "интерфейс удалён"}}, false, kEth, NetworkAction::kNothing,
       NetworkReason::kChanged, "", nullptr},
      {"the tunnel's interface", kEth, {{Kind::kLink, "tun0", "связь есть"}}, false, kEth,
       NetworkAction::kNothing, NetworkReason::kChanged, "", nullptr},
      {"the tunnel's interface before it had its address", kEth,
       {{Kind::kLink, "tun0", "связь есть"}}, false, kEth, NetworkAction::kNothing,
       NetworkReason::kChanged, "", &tunnelWithoutAddress},
      {"loopback", kEth, {{Kind::kAddress, "lo", "адрес 127.0.0.2/8 добавлен"}}, false, kEth,
       NetworkAction::kNothing, NetworkReason::kChanged, "", nullptr},
      {"the default route leads into the tunnel", kEth,
       {{Kind::kRoute, "tun0", "маршрут по умолчанию добавлен"},
        {Kind::kRoute, "eth0", "маршрут по умолчанию через 10.0.0.1 удалён"}},
       false, kViaTunnel, NetworkAction::kNothing, NetworkReason::kChanged,
       "сеть: маршрут по умолчанию ведёт в туннель, проверка не нужна", nullptr},
      {"messages lost", kEth, {{Kind::kLost, "", "сообщения о сети потеряны"}}, false, kEth,
       NetworkAction::kCheck, NetworkReason::kChanged,
       "сеть: сейчас eth0 10.0.0.2/24, шлюз 10.0.0.1", nullptr},
      {"wake, network unchanged", kEth, {}, true, kEth, NetworkAction::kCheck,
       NetworkReason::kWoke, "сеть: сейчас eth0 10.0.0.2/24, шлюз 10.0.0.1", nullptr},
      {"wake with a change", kEth, {{Kind::kAddress, "eth0", "адрес 10.0.0.3/24 добавлен"}}, true,
       kEthNewAddress, NetworkAction::kCheck, NetworkReason::kWoke,
       "сеть: сейчас eth0 10.0.0.3/24, шлюз 10.0.0.1", nullptr},
      {"wake without a network", kEth, {}, true, kGone, NetworkAction::kWait, NetworkReason::kWoke,
       "сеть: сейчас маршрута по умолчанию нет", nullptr},
  };
  for (const auto& k : cases) {
    const Clock::time_point t0 = Clock::now();
    NetworkRecovery r(kTunnel, k.before, seconds(10));
    r.Saw(k.events, k.seenWith != nullptr ? *k.seenWith : kInterfaces, t0);
    if (k.woke) r.Looked(seconds(100), t0);
    NetworkDecision d = r.Decide(k.now, kInterfaces);
    EXPECT_EQ(k.action, d.action) << k.name;
    EXPECT_EQ(k.reason, d.reason) << k.name;
    EXPECT_EQ(std::string(k.lastLog), d.log.empty() ? "" : d.log.back()) << k.name;
  }
}

TEST(NetworkDecision, StageTexts) {
  EXPECT_EQ("Переподключение... (сеть изменилась)", NetworkStage(TunnelReason::kNetworkChanged));
  EXPECT_EQ("Переподключение... (после сна)", NetworkStage(TunnelReason::kWoke));
  EXPECT_STREQ("Нет сети: ожидание...", kNoNetworkStage);
}


// ---- The Linux watch, in a network namespace of its own ----
#ifdef __linux__

// Runs a command; its exit status.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Events that the watch gives within timeout_ms, until one matches want.
bool WaitForEvent(platform::NetworkWatch& watch, std::vector<NetworkEvent>* seen,
                  const std::function<bool(const NetworkEvent&)>& want, int timeout_ms,
                  const Clock::time_point t0) {
  const Clock::time_point until = Clock::now() + milliseconds(timeout_ms);
  while (Clock::now() < until) {
    Result<std::vector<NetworkEvent>> got = watch.Wait(milliseconds(200));
    if (!got.ok()) {
      ADD_FAILURE() << got.status().message();
      return false;
    }
    bool found = false;
    for (const NetworkEvent& e : *got) {
      std::printf("  +%4lld ms  %s: %s\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count()),
                  e.interface.c_str(), e.what.c_str());
      seen->push_back(e);
      found = found || want(e);
    }
    if (found) return true;
  }
  return false;
}

// Netlink messages as the kernel lays them out: a header, the family's
// record, then attributes.
class NetlinkBuffer {
 public:
  template <typename Record>
  void Begin(uint16_t type, const Record& record) {
    start_ = bytes_.size();
    nlmsghdr h = {};
    h.nlmsg_type = type;
    Append(&h, sizeof h);
    Append(&record, sizeof record);
  }
  void Attribute(uint16_t type, const void* data, size_t size) {
    rtattr a = {};
    a.rta_type = type;
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
    Append(&a, sizeof a);
    Append(data, size);
    Pad();
  }
  void End() {
    Pad();
    reinterpret_cast<nlmsghdr*>(bytes_.data() + start_)->nlmsg_len =
        static_cast<uint32_t>(bytes_.size() - start_);
  }
  std::string& bytes() { return bytes_; }

 private:
  void Append(const void* data, size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
  }
  void Pad() { bytes_.resize(NLMSG_ALIGN(bytes_.size()), '\0'); }
  std::string bytes_;
  size_t start_ = 0;
};

TEST(NetworkWatchLinux, DecodesWhatItUsesAndStaysWithinTheBytes) {
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  NetlinkBuffer b;
  ifaddrmsg addr = {};
  addr.ifa_family = AF_INET;
  addr.ifa_prefixlen = 8;
  addr.ifa_index = static_cast<uint32_t>(lo);
  b.Begin(RTM_NEWADDR, addr);
  const unsigned char local[4] = {127, 0, 0, 5};
  b.Attribute(IFA_LOCAL, local, 4);
  b.End();
  // As the kernel tells a route's table: in the record when it fits a byte,
  // else RT_TABLE_COMPAT there, and always in RTA_TABLE.
  auto route = [&](uint16_t type, uint32_t table, uint8_t dstLen) {
    rtmsg m = {};
    m.rtm_family = AF_INET;
    m.rtm_table = static_cast<uint8_t>(table < 256 ? table : RT_TABLE_COMPAT);
    m.rtm_dst_len = dstLen;
    m.rtm_type = RTN_UNICAST;
    b.Begin(type, m);
    const unsigned char gateway[4] = {10, 0, 0, 1};
    b.Attribute(RTA_GATEWAY, gateway, 4);
    b.Attribute(RTA_OIF, &lo, 4);
    b.Attribute(RTA_TABLE, &table, 4);
    b.End();
  };
  route(RTM_NEWROUTE, 2022, 0);             // the tunnel's table
  route(RTM_NEWROUTE, RT_TABLE_MAIN, 24);   // not a default route
  route(RTM_DELROUTE, RT_TABLE_MAIN, 0);
  ifinfomsg link = {};
  link.ifi_index = lo;
  link.ifi_flags = IFF_UP | IFF_LOOPBACK | 0x10000;  // IFF_LOWER_UP: the carrier
  b.Begin(RTM_NEWLINK, link);
  b.Attribute(IFLA_IFNAME, "lo", 3);
  b.End();

  const std::vector<std::string> want = {"lo адрес 127.0.0.5/8 добавлен",
                                         "lo маршрут по умолчанию через 10.0.0.1 удалён",
                                         "lo связь есть"};
  auto decode = [](const std::string& bytes) {
    std::vector<NetworkEvent> events;
    platform::DecodeNetworkMessages(bytes.data(), bytes.size(), &events);
    std::vector<std::string> out;
    for (const NetworkEvent& e : events) out.push_back(e.interface + " " + e.what);
    return out;
  };
  EXPECT_EQ(want, decode(b.bytes()));
  // Every cut of the bytes gives the events of the whole messages before it,
  // and reads nothing past the cut (the address sanitizer watches).
  for (size_t n = 0; n < b.bytes().size(); ++n) {
    std::string cut = b.bytes().substr(0, n);
    std::vector<std::string> got = decode(cut);
    ASSERT_LE(got.size(), want.size()) << n;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << n;
  }
  // A length beyond the bytes, or an attribute longer than its message, ends
  // the reading there.
  std::string lying = b.bytes();
  reinterpret_cast<nlmsghdr*>(lying.data())->nlmsg_len = 1 << 30;
  EXPECT_TRUE(decode(lying).empty());
  std::string longAttribute = b.bytes();
  reinterpret_cast<rtattr*>(longAttribute.data() + NLMSG_LENGTH(sizeof(ifaddrmsg)))->rta_len = 200;
  std::vector<std::string> rest = decode(longAttribute);
  ASSERT_EQ(3u, rest.size());
  EXPECT_EQ("lo адрес /8 добавлен", rest[0]);  // the address is not read past its message
}

// A network namespace of the test's own, removed at its end.
class ScratchNamespace {
 public:
  explicit ScratchNamespace(const std::string& prefix)
      : name_(prefix + std::to_string(::getpid())), made_(Shell("ip netns add " + name_) == 0) {}
  ~ScratchNamespace() {
    if (made_) Shell("ip netns del " + name_);
  }
  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  // The prefix of an ip(8) command run in it.
  std::string ip() const { return "ip -n " + name_ + " "; }
  // Moves the calling thread into it: the sockets that thread opens then belong to it.
  bool Enter() const {
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
  }

 private:
  const std::string name_;
  const bool made_;
};

// The interface of the route to address, or the error.
std::string Via(const std::string& address) {
  Result<std::string> r = platform::RouteInterfaceFor(address);
  return r.ok() ? *r : "error: " + r.status().message();
}

// The route lookup asks what a connection made now would take, policy rules
// included: a table of the tunnel's that a rule leads to, then, with the rule
// gone (a tunnel whose routes vanished), the main table's default.
TEST(NetworkWatchLinux, RouteLookupFollowsTheRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  ScratchNamespace ns("qrl");
  if (!ns.made()) GTEST_SKIP() << "cannot create a network namespace";
  const std::string ip = ns.ip();
  for (const char* step :
       {"link add qa0 type veth peer name qb0", "link set qb0 up", "link set qa0 up",
        "addr add 10.78.0.2/24 dev qa0", "link add qt0 type veth peer name qu0", "link set qu0 up",
        "link set qt0 up", "addr add 172.19.2.1/30 dev qt0"}) {
    ASSERT_EQ(0, Shell(ip + step)) << step;
  }
  std::thread inside([&] {
    ASSERT_TRUE(ns.Enter());
    // No default route yet: nothing leads there.
    EXPECT_FALSE(platform::RouteInterfaceFor("203.0.113.10").ok());
    EXPECT_EQ("qa0", Via("10.78.0.9"));
    ASSERT_EQ(0, Shell(ip + "route add default via 10.78.0.1 dev qa0"));
    EXPECT_EQ("qa0", Via("203.0.113.10"));
    ASSERT_EQ(0, Shell(ip + "route add default dev qt0 table 77"));
    ASSERT_EQ(0, Shell(ip + "rule add pref 100 not to 10.78.0.0/24 lookup 77"));
    EXPECT_EQ("qt0", Via("203.0.113.10"));
    EXPECT_EQ("qa0", Via("10.78.0.9"));
    ASSERT_EQ(0, Shell(ip + "rule del pref 100"));
    EXPECT_EQ("qa0", Via("203.0.113.10"));
    Result<std::string> bad = platform::RouteInterfaceFor("not an address");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ("no address: not an address", bad.status().message());
  });
  inside.join();
}

// Links, addresses and default routes changed in a namespace are announced
// with their interface; the primary network read follows the main table only
// (a default route in a table of its own, as a tunnel puts there, does not
// count); and a Wait ends at once when interrupted.
TEST(NetworkWatchLinux, SeesChangesInANamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  ScratchNamespace ns("qnw");
  if (!ns.made()) GTEST_SKIP() << "cannot create a network namespace";
  const std::string ip = ns.ip();

  // The watch's sockets belong to the namespace of the thread that opens them.
  std::thread inside([&] {
    ASSERT_TRUE(ns.Enter());
    Result<PrimaryNetwork> none = platform::ReadPrimaryNetwork();
    ASSERT_TRUE(none.ok()) << none.status().message();
    EXPECT_FALSE(none->present);

    Result<std::unique_ptr<platform::NetworkWatch>> opened = platform::NetworkWatch::Open();
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    platform::NetworkWatch& watch = **opened;
    std::vector<NetworkEvent> seen;
    auto is = [](Kind kind, const char* interface, const std::string& what) {
      return [=](const NetworkEvent& e) {
        return e.kind == kind && e.interface == interface && e.what == what;
      };
    };
    const Clock::time_point t0 = Clock::now();
    std::printf("network watch in %s:\n", ns.name().c_str());

    // veth pairs (a kernel may lack dummy links); a veth has its carrier once
    // its peer is up.
    ASSERT_EQ(0, Shell(ip + "link add qd0 type veth peer name qp0"));
    EXPECT_TRUE(WaitForEvent(watch, &seen, [](const NetworkEvent& e) {
      return e.kind == Kind::kLink && e.interface == "qd0";
    }, 5000, t0));
    ASSERT_EQ(0, Shell(ip + "link set qp0 up"));
    ASSERT_EQ(0, Shell(ip + "link set qd0 up"));
    EXPECT_TRUE(WaitForEvent(watch, &seen, is(Kind::kLink, "qd0", "связь есть"), 5000, t0));
    ASSERT_EQ(0, Shell(ip + "addr add 10.77.0.2/24 dev qd0"));
    EXPECT_TRUE(WaitForEvent(watch, &seen, is(Kind::kAddress, "qd0", "адрес 10.77.0.2/24 добавлен"),
                             5000, t0));
    ASSERT_EQ(0, Shell(ip + "route add default via 10.77.0.1 dev qd0"));
    EXPECT_TRUE(WaitForEvent(watch, &seen,
                             is(Kind::kRoute, "qd0", "маршрут по умолчанию через 10.77.0.1 добавлен"),
                             5000, t0));
    Result<PrimaryNetwork> first = platform::ReadPrimaryNetwork();
    ASSERT_TRUE(first.ok()) << first.status().message();
    EXPECT_TRUE(first->present);
    EXPECT_EQ("qd0", first->interface);
    EXPECT_EQ("10.77.0.1", first->gateway);
    EXPECT_NE(first->addresses.end(),
              std::find(first->addresses.begin(), first->addresses.end(), "10.77.0.2/24"))
        << DescribeNetwork(*first);

    // A second link whose default lives in a table of its own, chosen by a
    // rule: the tunnel's way. It is announced as a link and an address, never
    // as a default route, and the primary network stays the main table's.
    ASSERT_EQ(0, Shell(ip + "link add qd1 type veth peer name qp1"));
    ASSERT_EQ(0, Shell(ip + "link set qp1 up"));
    ASSERT_EQ(0, Shell(ip + "link set qd1 up"));
    ASSERT_EQ(0, Shell(ip + "addr add 10.78.0.2/24 dev qd1"));
    ASSERT_EQ(0, Shell(ip + "route add default via 10.78.0.1 dev qd1 table 2022"));
    ASSERT_EQ(0, Shell(ip + "rule add from all lookup 2022 priority 9000"));
    EXPECT_TRUE(WaitForEvent(watch, &seen, is(Kind::kAddress, "qd1", "адрес 10.78.0.2/24 добавлен"),
                             5000, t0));
    // Whatever else came within a second, no default route of qd1's.
    WaitForEvent(watch, &seen, [](const NetworkEvent&) { return false; }, 1000, t0);
    for (const NetworkEvent& e : seen) {
      EXPECT_FALSE(e.kind == Kind::kRoute && e.interface == "qd1") << e.what;
    }
    Result<PrimaryNetwork> still = platform::ReadPrimaryNetwork();
    ASSERT_TRUE(still.ok());
    EXPECT_EQ("qd0", still->interface);
    EXPECT_EQ("10.77.0.1", still->gateway);

    // The default route moves to qd1 in the main table.
    ASSERT_EQ(0, Shell(ip + "route del default via 10.77.0.1 dev qd0"));
    EXPECT_TRUE(WaitForEvent(watch, &seen,
                             is(Kind::kRoute, "qd0", "маршрут по умолчанию через 10.77.0.1 удалён"),
                             5000, t0));
    ASSERT_EQ(0, Shell(ip + "route add default via 10.78.0.1 dev qd1"));
    EXPECT_TRUE(WaitForEvent(watch, &seen,
                             is(Kind::kRoute, "qd1", "маршрут по умолчанию через 10.78.0.1 добавлен"),
                             5000, t0));
    Result<PrimaryNetwork> moved = platform::ReadPrimaryNetwork();
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ("qd1", moved->interface);
    EXPECT_EQ("10.78.0.1", moved->gateway);

    // The address changes; the link goes down, and its default route with it.
    ASSERT_EQ(0, Shell(ip + "addr add 10.78.0.3/24 dev qd1"));
    ASSERT_EQ(0, Shell(ip + "addr del 10.78.0.2/24 dev qd1"));
    EXPECT_TRUE(WaitForEvent(watch, &seen, is(Kind::kAddress, "qd1", "адрес 10.78.0.2/24 удалён"),
                             5000, t0));
    ASSERT_EQ(0, Shell(ip + "link set qd1 down"));
    EXPECT_TRUE(WaitForEvent(watch, &seen, is(Kind::kLink, "qd1", "интерфейс выключен"), 5000, t0));
    WaitForEvent(watch, &seen, [](const NetworkEvent&) { return false; }, 500, t0);
    Result<PrimaryNetwork> down = platform::ReadPrimaryNetwork();
    ASSERT_TRUE(down.ok());
    EXPECT_FALSE(down->present) << DescribeNetwork(*down);

    // IPv6 link-local addresses come with every link and are not changes.
    for (const NetworkEvent& e : seen) EXPECT_EQ(std::string::npos, e.what.find("fe80:")) << e.what;
    EXPECT_TRUE(std::none_of(moved->addresses.begin(), moved->addresses.end(),
                             [](const std::string& a) { return a.starts_with("fe80:"); }))
        << DescribeNetwork(*moved);

    // The interfaces as the recovery sees them.
    Result<std::vector<InterfaceFacts>> interfaces = platform::ListInterfaces();
    ASSERT_TRUE(interfaces.ok());
    bool sawLoopback = false;
    for (const InterfaceFacts& f : *interfaces) sawLoopback = sawLoopback || (f.name == "lo" && f.loopback);
    EXPECT_TRUE(sawLoopback);

    // The kernel tells this watch of every resume from sleep: its waits need
    // no look of their own.
    EXPECT_TRUE(watch.TellsOfWake());
    // An interrupt ends a long wait at once, and every later one.
    const Clock::time_point before = Clock::now();
    std::thread interrupter([&] {
      std::this_thread::sleep_for(milliseconds(100));
      watch.Interrupt();
    });
    Result<std::vector<NetworkEvent>> woken = watch.Wait(milliseconds(120000));
    interrupter.join();
    EXPECT_TRUE(woken.ok());
    EXPECT_LT(Clock::now() - before, seconds(60));
    ASSERT_EQ(0, Shell(ip + "link set qd0 down"));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(watch.Wait(milliseconds(120000)).ok());
    std::printf("  interrupted wait returned after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<milliseconds>(Clock::now() - before).count()));
  });
  inside.join();
}
#endif  // __linux__


// ---- The record's path, with the scripted core ----

// A network that the test scripts: it hands the watch the changes the test
// pushes and answers with the network and the time asleep the test sets.
struct NetScript {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::vector<NetworkEvent>> pending;
  PrimaryNetwork primary = kEth;
  std::chrono::nanoseconds asleep{0};
  int opened = 0;
  // Where the route to the check's address leads, and the addresses asked.
  std::string route = "tun0";
  std::vector<std::string> routesAsked;

  void Push(std::vector<NetworkEvent> events, const PrimaryNetwork& now) {
    std::lock_guard<std::mutex> lock(mu);
    primary = now;
    pending.push_back(std::move(events));
    changed.notify_all();
  }
  // The machine slept that long and woke; a source that tells of wakes
  // wakes the watch's wait, as the system's notice would.
  void Sleep(std::chrono::nanoseconds slept) {
    std::lock_guard<std::mutex> lock(mu);
    asleep += slept;
    if (tellsOfWake) {
      woke = true;
      changed.notify_all();
    }
  }
  bool tellsOfWake = false;  // set before the first watch opens
  bool woke = false;
  // The longest wait the watch asked for.
  milliseconds longestWait{0};
  int Opened() {
    std::lock_guard<std::mutex> lock(mu);
    return opened;
  }
};

class ScriptedSource : public NetworkSource {
 public:
  explicit ScriptedSource(std::shared_ptr<NetScript> s) : s_(std::move(s)) {}
  Result<std::vector<NetworkEvent>> Wait(milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->longestWait = std::max(s_->longestWait, timeout);
    s_->changed.wait_for(lock, timeout,
                         [&] { return interrupted_ || s_->woke || !s_->pending.empty(); });
    s_->woke = false;
    if (interrupted_ || s_->pending.empty()) return std::vector<NetworkEvent>();
    std::vector<NetworkEvent> events = std::move(s_->pending.front());
    s_->pending.pop_front();
    return events;
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    interrupted_ = true;
    s_->changed.notify_all();
  }
  bool TellsOfWake() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->tellsOfWake;
  }
  Result<PrimaryNetwork> Primary() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->primary;
  }
  std::vector<InterfaceFacts> Interfaces() override { return kInterfaces; }
  std::chrono::nanoseconds Asleep() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->asleep;
  }
  Result<std::string> RouteInterface(const std::string& address) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->routesAsked.push_back(address);
    if (s_->route.empty()) return Status::Error("нет ответа");
    return s_->route;
  }

 private:
  std::shared_ptr<NetScript> s_;
  bool interrupted_ = false;  // guarded by s_->mu
};

// The exit-address service and the connectivity check on loopback; the
// check answers with the status the test sets.
class Services {
 public:
  Services() {
    http_.server().Get("/ip", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("203.0.113.7\n", "text/plain");
    });
    http_.server().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      ++checks;
      res.status = checkStatus.load();
    });
    http_.Start();
  }
  std::string url(const char* path) const { return http_.url(path); }
  std::atomic<int> checkStatus{204};
  std::atomic<int> checks{0};

 private:
  testing::LoopbackHttp http_;
};

class RecoveryRig {
 public:
  RecoveryRig() : net(std::make_shared<NetScript>()) {
    testing::WriteAll(data.Join("fake_singbox.json"), "{}");
    ClientPaths p;
    // Its cores make no tunnel: the probes go the usual way.
    p.probesThroughTunnelOnly = false;
    p.apiBase = "http://127.0.0.1:" + std::to_string(testing::FreePort());
    p.dataDir = data.path();
    p.singboxBin = testing::ScriptedCoreIn(bin.path(), data.Join("fake_singbox.json"));
    p.resDir = res.path();
    p.exitIPServiceURL = services.url("/ip");
    p.connectivityCheckURL = services.url("/generate_204");
    p.runtimeDir = runtime.Join("run");
    std::shared_ptr<NetScript> script = net;
    p.networkSource = [script]() -> Result<std::unique_ptr<NetworkSource>> {
      {
        std::lock_guard<std::mutex> lock(script->mu);
        ++script->opened;
      }
      return std::unique_ptr<NetworkSource>(std::make_unique<ScriptedSource>(script));
    };
    c = std::make_unique<DesktopClient>(p);
    auto lock = testing::Access(c).Lock();
    lock.state.VPNOn = true;
    ConfigPayload account;
    account.Active = true;
    account.Device.VlessUUID = "86cbd56a-d1eb-47b0-81c2-c88c50a11e9f";
    account.Nodes = std::map<std::string, NodeConfig>{
        {"ru1",
         {.Host = "203.0.113.10", .Vless = 8443, .AI = 9443, .Hy2 = 5443, .SNI = "www.ozon.ru",
          .PBK = "lpJNZkt6A-hR1jWLR-IekpRRBiR1TS4Pt0ZPNvkCrFs", .SID = "0a1b2c3d",
          .Hy2Obfs = ""}}};
    lock.cfg = std::make_shared<const ConfigPayload>(account);
  }
  ~RecoveryRig() {
    c->StopVPN();
    EXPECT_TRUE(testing::Access(c).tunnel().WaitNoCoreProcess(milliseconds(5000)));
    c.reset();
  }

  size_t Runs() const {
    size_t n = 0;
    std::istringstream lines(testing::ReadAll(data.Join("fake_singbox.calls")));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"mode\":\"run\"") != std::string::npos) ++n;
    }
    return n;
  }
  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    for (const std::string& line : testing::Access(c).LogLines()) out.push_back(line.substr(9));
    return out;
  }
  bool Logged(const std::string& line) const {
    std::vector<std::string> logs = Logs();
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  pid_t HeldPid() const { return testing::Access(c).tunnel().Read().pid; }
  bool Connected() const {
    StatusValues v = testing::Access(c).statusValues();
    return v.connected && !v.connecting;
  }
  std::string Stage() const { return testing::Access(c).statusValues().stage; }
  // Up with its watch reading the network (the first or a later core's).
  void StartAndWaitUp(int watches) {
    ASSERT_TRUE(c->StartVPN().ok());
    ASSERT_TRUE(WaitUntil([&] { return Connected(); }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return net->Opened() >= watches; }, 5000));
  }

  TempDir data, res, bin, runtime;
  Services services;
  std::shared_ptr<NetScript> net;
  std::unique_ptr<DesktopClient> c;
};

const std::vector<NetworkEvent> kNewAddress = {
    {Kind::kAddress, "eth0", "адрес 10.0.0.2/24 удалён"},
    {Kind::kAddress, "eth0", "адрес 10.0.0.3/24 добавлен"}};

// A change after which traffic still passes costs nothing: one check, no
// restart, the tunnel shown connected throughout.
TEST(NetworkRecoveryRecord, APassingCheckRestartsNothing) {
  RecoveryRig r;
  r.StartAndWaitUp(1);
  const pid_t pid = r.HeldPid();
  r.net->Push(kNewAddress, kEthNewAddress);
  ASSERT_TRUE(WaitUntil([&] { return r.Logged("сеть: связь через туннель есть, перезапуск не нужен"); },
                        10000));
  EXPECT_EQ(1, r.services.checks.load());
  EXPECT_TRUE(r.Logged("сеть: eth0: адрес 10.0.0.3/24 добавлен"));
  EXPECT_TRUE(r.Logged("сеть: сейчас eth0 10.0.0.3/24, шлюз 10.0.0.1"));
  EXPECT_EQ(pid, r.HeldPid());
  EXPECT_TRUE(r.Connected());
  EXPECT_EQ(1u, r.Runs());
  EXPECT_EQ(1, r.net->Opened());
  // The route to the address that answered was asked of the system.
  std::lock_guard<std::mutex> lock(r.net->mu);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, r.net->routesAsked);
}

// An answer that came past the tunnel (its routes gone: a TUN that no route
// leads into) proves nothing: the core is replaced as for a failed check, and
// so it is when the route cannot be read.
TEST(NetworkRecoveryRecord, AnAnswerPastTheTunnelIsNoConnection) {
  static const struct {
    std::string route;  // empty: the system cannot say
    const char* logged;
  } cases[] = {
      {"eth0",
       "сеть: связи через туннель нет (маршрут к 127.0.0.1 ведёт не в туннель, а в eth0): "
       "перезапуск ядра"},
      {"",
       "сеть: связи через туннель нет (маршрут к 127.0.0.1 не прочитать: нет ответа): "
       "перезапуск ядра"},
  };
  for (const auto& k : cases) {
    RecoveryRig r;
    r.StartAndWaitUp(1);
    const pid_t first = r.HeldPid();
    {
      std::lock_guard<std::mutex> lock(r.net->mu);
      r.net->route = k.route;
    }
    r.net->Push(kNewAddress, kEthNewAddress);
    ASSERT_TRUE(WaitUntil([&] { return r.HeldPid() != 0 && r.HeldPid() != first; }, 15000))
        << k.route;
    EXPECT_TRUE(r.Logged(k.logged)) << k.route;
    EXPECT_FALSE(r.Logged("сеть: связь через туннель есть, перезапуск не нужен")) << k.route;
    EXPECT_EQ(1, r.services.checks.load()) << k.route;
    ASSERT_TRUE(WaitUntil([&] { return r.Connected(); }, 15000)) << k.route;
    EXPECT_EQ(2u, r.Runs()) << k.route;
  }
}

// A change after which the check fails restarts the core once, through the
// reconnecting start: its stage tells why, the new core's probe asks the exit
// address again, and the new core's watch does not restart it again.
TEST(NetworkRecoveryRecord, AFailingCheckRestartsOnce) {
  // A source that tells of wakes is waited on with no look of the watch's
  // own; one that does not is looked at now and then.
  static const struct {
    const char* name;
    bool wake;
    bool told;
    const char* stage;
  } cases[] = {
      {"network changed", false, false, "Переподключение... (сеть изменилась)"},
      {"woke from sleep", true, false, "Переподключение... (после сна)"},
      {"woke, and the system told", true, true, "Переподключение... (после сна)"},
  };
  for (const auto& k : cases) {
    RecoveryRig r;
    r.net->tellsOfWake = k.told;
    r.StartAndWaitUp(1);
    {
      std::lock_guard<std::mutex> lock(r.net->mu);
      if (k.told) {
        EXPECT_GE(r.net->longestWait, std::chrono::hours(1)) << k.name;
      } else {
        EXPECT_LE(r.net->longestWait, seconds(1)) << k.name;
      }
    }
    const pid_t first = r.HeldPid();
    r.services.checkStatus = 503;
    const Clock::time_point changed = Clock::now();
    if (k.wake) {
      r.net->Sleep(seconds(600));
    } else {
      r.net->Push(kNewAddress, kEthNewAddress);
    }
    ASSERT_TRUE(WaitUntil([&] { return r.Stage() == k.stage; }, 10000)) << k.name << " " << r.Stage();
    const double staged = testing::SecondsSince(changed);
    EXPECT_FALSE(testing::Access(r.c).statusValues().connected) << k.name;
    EXPECT_TRUE(testing::Access(r.c).statusValues().connecting) << k.name;
    ASSERT_TRUE(WaitUntil([&] { return r.HeldPid() != 0 && r.HeldPid() != first; }, 15000))
        << k.name;
    const double respawned = testing::SecondsSince(changed);
    ASSERT_TRUE(WaitUntil([&] { return r.Connected(); }, 15000)) << k.name;
    // The settle, the refused check, the restart; connected once the new
    // core's probe has the exit address (1.5 s after its start).
    std::printf("%s: reconnecting stage after %.2f s, new core after %.2f s, connected after %.2f s\n",
                k.name, staged, respawned, testing::SecondsSince(changed));
    EXPECT_EQ("203.0.113.7", testing::Access(r.c).statusValues().exitIP) << k.name;
    EXPECT_TRUE(r.Logged("сеть: связи через туннель нет (ответ 503 вместо 204): перезапуск ядра"))
        << k.name;
    // The new core's watch has begun and sees no change: no second restart.
    ASSERT_TRUE(WaitUntil([&] { return r.net->Opened() == 2; }, 5000)) << k.name;
    std::this_thread::sleep_for(NetworkRecovery::kSettle + milliseconds(1500));
    EXPECT_EQ(2u, r.Runs()) << k.name;
    EXPECT_EQ(1, r.services.checks.load()) << k.name;
  }
}

// A stop while a change settles ends the watch: no check, no restart.
TEST(NetworkRecoveryRecord, AStopDuringTheSettleCancelsIt) {
  for (const char* how : {"stop", "logout", "toggles"}) {
    RecoveryRig r;
    r.StartAndWaitUp(1);
    r.services.checkStatus = 503;
    r.net->Push(kNewAddress, kEthNewAddress);
    std::this_thread::sleep_for(milliseconds(300));
    if (std::string(how) == "stop") {
      r.c->StopVPN();
    } else if (std::string(how) == "logout") {
      r.c->Logout();
    } else {
      r.c->RestartTunnel();
    }
    std::this_thread::sleep_for(NetworkRecovery::kSettle + milliseconds(1500));
    EXPECT_EQ(0, r.services.checks.load()) << how;
    EXPECT_EQ(std::string(how) == "toggles" ? 2u : 1u, r.Runs()) << how;
    EXPECT_FALSE(r.Logged("сеть: eth0: адрес 10.0.0.3/24 добавлен")) << how;
  }
}

// Without a default route the tunnel waits for the network, and says so; when
// the network is back the check decides.
TEST(NetworkRecoveryRecord, NoNetworkWaitsThenChecks) {
  for (int back : {204, 503}) {
    RecoveryRig r;
    r.StartAndWaitUp(1);
    const pid_t first = r.HeldPid();
    r.net->Push({{Kind::kLink, "eth0", "связи нет"}}, kGone);
    ASSERT_TRUE(WaitUntil([&] { return r.Stage() == "Нет сети: ожидание..."; }, 10000)) << back;
    StatusValues v = testing::Access(r.c).statusValues();
    EXPECT_TRUE(v.connecting) << back;
    EXPECT_FALSE(v.connected) << back;
    EXPECT_TRUE(r.Logged("сеть: нет сети: ожидание")) << back;
    EXPECT_EQ(0, r.services.checks.load()) << back;

    r.services.checkStatus = back;
    r.net->Push({{Kind::kLink, "eth0", "связь есть"}}, kEth);
    if (back == 204) {
      ASSERT_TRUE(WaitUntil([&] { return r.Connected(); }, 10000)) << back;
      EXPECT_EQ(first, r.HeldPid());
      EXPECT_EQ("", r.Stage());
      EXPECT_EQ(1u, r.Runs());
    } else {
      ASSERT_TRUE(WaitUntil([&] { return r.Connected() && r.HeldPid() != first; }, 15000)) << back;
      EXPECT_EQ(2u, r.Runs());
    }
    EXPECT_EQ(1, r.services.checks.load()) << back;
  }
}

}  // namespace
}  // namespace quenvar
