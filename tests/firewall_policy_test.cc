// The block's rules per state. pf's text is read by a checker of the part of
// pf.conf's grammar that the rules use (it refuses anything else) and then
// run against packets by pf's own first-quick-match order; nft's text is
// checked for its shape and, where nft and root are at hand, by the kernel in
// a network namespace of the test's own. Last, pfctl's answers as the macOS
// side reads them.
#include "policy/firewall_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firewall.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

FirewallState State(bool blocking, bool corePasses, std::string tunnel = "") {
  FirewallState s;
  s.blocking = blocking;
  s.corePasses = corePasses;
  s.tunnelInterface = std::move(tunnel);
  return s;
}
FirewallState Blocking(bool corePasses, std::string tunnel = "") {
  return State(true, corePasses, std::move(tunnel));
}

// ---- pf.conf rules, as far as the anchor uses them ----
//
//   rule      = action [ "in" | "out" ] [ "quick" ] [ "on" ifname ] [ af ]
//               [ "proto" list(proto) ] hosts { option }
//   action    = "pass" | "block" ( "drop" | "return" )
//   af        = "inet" | "inet6"
//   hosts     = "all" | "from" host [ port ] "to" host [ port ]
//   host      = "any" | list(address[/prefix])
//   port      = "port" list(number)
//   option    = "user" list(name) | "icmp6-type" list(number) | "flags" "any"
//             | "keep" "state"
//   list(x)   = x | "{" x { [","] x } "}"
//
// with pf's own checks: ports and users only for tcp and udp, icmp6-type only
// for inet6 icmp6, addresses of the rule's family, state only on a pass.

struct Prefix {
  int af = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
  int bits = 0;
};

struct PfRule {
  std::string action;     // "pass", "block"
  std::string direction;  // "in", "out" or ""
  bool quick = false;
  std::string ifname;
  int af = 0;                       // 0: both
  std::vector<std::string> protos;  // empty: any
  std::vector<Prefix> from, to;     // empty: any
  std::vector<int> fromPorts, toPorts;
  std::vector<std::string> users;
  std::vector<int> icmp6Types;
  bool flagsAny = false, keepState = false;
};

std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  for (char c : line) {
    if (c == ' ' || c == '\t') {
      flush();
    } else if (c == '{' || c == '}' || c == ',') {
      flush();
      out.emplace_back(1, c);
    } else {
      word += c;
    }
  }
  flush();
  return out;
}

bool IsNumber(const std::string& s, int max, int* value) {
  if (s.empty() || s.size() > 6 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
  *value = std::atoi(s.c_str());
  return *value <= max;
}

bool IsName(const std::string& s) {
  return !s.empty() && (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_') &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
         });
}

bool ParsePrefix(const std::string& s, Prefix* p) {
  const size_t slash = s.find('/');
  const std::string address = s.substr(0, slash);
  p->af = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (::inet_pton(p->af, address.c_str(), p->bytes) != 1) return false;
  const int max = p->af == AF_INET ? 32 : 128;
  p->bits = max;
  return slash == std::string::npos || IsNumber(s.substr(slash + 1), max, &p->bits);
}

// Reads one rule; on a line outside the grammar, returns nullopt and says why.
class PfParser {
 public:
  explicit PfParser(std::string_view line) : t_(Tokens(line)) {}

  std::optional<PfRule> Rule(std::string* why) {
    PfRule r;
    if (!Parse(&r)) {
      *why =
          why_ + " at token " + std::to_string(i_) + " (" + (i_ < t_.size() ? t_[i_] : "end") + ")";
      return std::nullopt;
    }
    return r;
  }

 private:
  bool Fail(std::string why) {
    why_ = std::move(why);
    return false;
  }
  bool Next(std::string_view word) {
    if (i_ < t_.size() && t_[i_] == word) return ++i_, true;
    return false;
  }
  // One item or a braced list of items, each read by item.
  template <typename F>
  bool List(F item) {
    if (!Next("{")) return i_ < t_.size() && item(t_[i_++]);
    bool any = false;
    while (!Next("}")) {
      if (any) Next(",");
      if (i_ >= t_.size() || !item(t_[i_++])) return false;
      any = true;
    }
    return any;
  }
  bool Host(std::vector<Prefix>* hosts) {
    if (Next("any")) return true;
    return List([&](const std::string& s) {
      Prefix p;
      if (!ParsePrefix(s, &p)) return false;
      hosts->push_back(p);
      return true;
    });
  }
  bool Ports(std::vector<int>* ports) {
    if (!Next("port")) return true;
    return List([&](const std::string& s) {
      int n;
      if (!IsNumber(s, 65535, &n) || n == 0) return false;
      ports->push_back(n);
      return true;
    });
  }

  bool Parse(PfRule* r) {
    if (Next("pass")) {
      r->action = "pass";
    } else if (Next("block")) {
      r->action = "block";
      if (!Next("drop") && !Next("return")) return Fail("block without drop or return");
    } else {
      return Fail("no action");
    }
    if (Next("in")) r->direction = "in";
    if (r->direction.empty() && Next("out")) r->direction = "out";
    r->quick = Next("quick");
    if (Next("on")) {
      if (i_ >= t_.size() || !IsName(t_[i_]) || !std::isdigit(t_[i_].back())) {
        return Fail("not an interface");
      }
      r->ifname = t_[i_++];
    }
    if (Next("inet")) r->af = AF_INET;
    if (r->af == 0 && Next("inet6")) r->af = AF_INET6;
    if (Next("proto")) {
      static const std::set<std::string> kProtos = {"tcp", "udp", "icmp", "icmp6"};
      if (!List([&](const std::string& s) {
            r->protos.push_back(s);
            return kProtos.count(s) == 1;
          })) {
        return Fail("bad protocol");
      }
    }
    if (!Next("all")) {
      if (!Next("from") || !Host(&r->from) || !Ports(&r->fromPorts)) return Fail("bad from");
      if (!Next("to") || !Host(&r->to) || !Ports(&r->toPorts)) return Fail("bad to");
    }
    while (i_ < t_.size()) {
      if (Next("user")) {
        if (!r->users.empty() || !List([&](const std::string& s) {
              r->users.push_back(s);
              return IsName(s);
            })) {
          return Fail("bad user");
        }
      } else if (Next("icmp6-type")) {
        if (!r->icmp6Types.empty() || !List([&](const std::string& s) {
              int n;
              if (!IsNumber(s, 255, &n)) return false;
              r->icmp6Types.push_back(n);
              return true;
            })) {
          return Fail("bad icmp6-type");
        }
      } else if (Next("flags")) {
        if (r->flagsAny || !Next("any")) return Fail("flags other than any");
        r->flagsAny = true;
      } else if (Next("keep")) {
        if (r->keepState || !Next("state")) return Fail("keep without state");
        r->keepState = true;
      } else {
        return Fail("unknown option");
      }
    }
    return Consistent(*r);
  }

  bool Consistent(const PfRule& r) {
    auto only = [&](std::initializer_list<const char*> allowed) {
      return !r.protos.empty() && std::all_of(r.protos.begin(), r.protos.end(), [&](auto& p) {
        return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return p == a; });
      });
    };
    if ((!r.fromPorts.empty() || !r.toPorts.empty()) && !only({"tcp", "udp"})) {
      return Fail("port only applies to tcp and udp");
    }
    if (!r.users.empty() && !only({"tcp", "udp"})) return Fail("user only applies to tcp and udp");
    if (!r.icmp6Types.empty() && (r.af != AF_INET6 || !only({"icmp6"}))) {
      return Fail("icmp6-type only applies to inet6 icmp6");
    }
    for (const auto* hosts : {&r.from, &r.to}) {
      for (const Prefix& p : *hosts) {
        if (r.af != 0 && p.af != r.af) return Fail("address of another family");
      }
    }
    if (r.action != "pass" && (r.keepState || r.flagsAny)) return Fail("state on a block");
    return true;
  }

  const std::vector<std::string> t_;
  size_t i_ = 0;
  std::string why_;
};

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Every line of text as a rule; a line outside the grammar fails the test.
std::vector<PfRule> ParsePf(const std::string& text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
  std::vector<PfRule> rules;
  for (const std::string& line : Lines(text)) {
    std::string why;
    std::optional<PfRule> r = PfParser(line).Rule(&why);
    EXPECT_TRUE(r.has_value()) << "not pf.conf: " << line << ": " << why;
    if (r) rules.push_back(*r);
  }
  return rules;
}

// ---- pf's verdict on an outgoing packet: the last matching rule, or the
// first matching quick one ----

struct Packet {
  const char* ifname;
  const char* proto;  // "tcp", "udp", "icmp6"
  const char* to;
  int toPort = 0;
  int fromPort = 0;
  const char* user = "";  // "" for a packet without a socket of TCP or UDP
  int icmp6Type = -1;
};

bool Contains(const Prefix& p, const Prefix& address) {
  if (p.af != address.af) return false;
  for (int bit = 0; bit < p.bits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((p.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

template <typename T>
bool Has(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
// A rule's list matches value: an empty one matches anything.
template <typename T>
bool In(const std::vector<T>& list, const T& value) {
  return list.empty() || Has(list, value);
}

bool Matches(const PfRule& r, const Packet& p) {
  Prefix to;
  if (!ParsePrefix(p.to, &to)) ADD_FAILURE() << "bad address in the test: " << p.to;
  // pf's user is known for TCP and UDP alone.
  const bool socketed = std::string_view(p.proto) == "tcp" || std::string_view(p.proto) == "udp";
  return r.direction != "in" && (r.ifname.empty() || r.ifname == p.ifname) &&
         (r.af == 0 || r.af == to.af) && In<std::string>(r.protos, p.proto) && r.from.empty() &&
         (r.to.empty() || std::any_of(r.to.begin(), r.to.end(),
                                      [&](const Prefix& x) { return Contains(x, to); })) &&
         In(r.toPorts, p.toPort) && In(r.fromPorts, p.fromPort) &&
         (r.users.empty() || (socketed && In<std::string>(r.users, p.user))) &&
         In(r.icmp6Types, p.icmp6Type);
}

std::string Verdict(const std::vector<PfRule>& rules, const Packet& p) {
  std::string verdict = "pass";  // pf's default rule
  for (const PfRule& r : rules) {
    if (!Matches(r, p)) continue;
    verdict = r.action;
    if (r.quick) break;
  }
  return verdict;
}

std::string Describe(const Packet& p) {
  return std::string(p.ifname) + " " + p.proto + " to " + p.to + ":" + std::to_string(p.toPort) +
         " from port " + std::to_string(p.fromPort) + " user '" + p.user + "' icmp6-type " +
         std::to_string(p.icmp6Type);
}

// The checker itself: the rules the grammar allows, and what pf would refuse
// (or what our rules never say) refused, so that a line it lets pass is one
// pfctl reads.
TEST(PfChecker, ReadsTheGrammarAndRefusesTheRest) {
  for (const char* good : {
           "block drop out quick all",
           "block return out quick proto { tcp, udp } from any to any port 53",
           "pass out quick on utun12 all flags any keep state",
           "pass out quick inet proto udp from any port 68 to any port 67 keep state",
           "pass out quick inet6 from any to { fc00::/7, fe80::/10 } flags any keep state",
           "pass out quick proto { tcp udp } from any to any port 53 user { root, _mdnsresponder }",
           "pass out quick inet6 proto icmp6 all icmp6-type { 133, 137 } keep state",
           "pass in all",
       }) {
    std::string why;
    EXPECT_TRUE(PfParser(good).Rule(&why).has_value()) << good << ": " << why;
  }
  for (const char* bad : {
           "",
           "match out all",
           "block out quick all",
           "pass out quick",
           "pass out quick all trailing",
           "pass out quick on \"utun3\" all",
           "pass out quick on utun3 all user root",
           "pass out quick proto icmp6 from any to any port 53",
           "pass out quick proto { tcp, gre } all",
           "pass out quick proto { } all",
           "pass out quick inet from any to fe80::/10",
           "pass out quick inet from any to 10.0.0.0/33",
           "pass out quick from any to 300.0.0.1",
           "pass out quick proto tcp from any to any port 0",
           "pass out quick all flags S/SA keep state",
           "pass out quick all keep",
           "block drop out quick all keep state",
           "pass out quick inet proto icmp6 all icmp6-type 135",
           "pass out quick inet6 proto icmp6 all icmp6-type 300",
           "pass out quick to any port 53",
           "pass out quick proto tcp from any to any user \"root\"",
       }) {
    std::string why;
    EXPECT_FALSE(PfParser(bad).Rule(&why).has_value()) << "taken: " << bad;
  }
}

// What leaves in each state, packet by packet, by the rules' own order.
TEST(PfAnchorRules, LetOutOnlyWhatTheStateAllows) {
  struct Case {
    Packet packet;
    const char* noCore;  // blocking, no core, no interface
    const char* core;    // blocking, a core runs, its utun not known yet
    const char* tunnel;  // blocking, a core runs on utun4
  };
  // clang-format off
  static const Case cases[] = {
      // Loopback, whoever sends.
      {{"lo0", "tcp", "127.0.0.1", 18923, 0, "alice"},               "pass",  "pass",  "pass"},
      {{"lo0", "udp", "::1", 53, 0, "alice"},                        "pass",  "pass",  "pass"},
      // A user's traffic outside the tunnel, IPv4 and IPv6, and inside it.
      {{"en0", "tcp", "203.0.113.5", 443, 0, "alice"},               "block", "block", "block"},
      {{"en0", "udp", "203.0.113.5", 443, 0, "alice"},               "block", "block", "block"},
      {{"en0", "tcp", "2001:db8::5", 443, 0, "alice"},               "block", "block", "block"},
      {{"en0", "icmp6", "2001:db8::5", 0, 0, "", 128},               "block", "block", "block"},
      {{"utun4", "tcp", "203.0.113.5", 443, 0, "alice"},             "block", "block", "pass"},
      {{"utun4", "tcp", "2001:db8::5", 80, 0, "alice"},              "block", "block", "pass"},
      {{"utun7", "tcp", "203.0.113.5", 443, 0, "alice"},             "block", "block", "block"},
      // DNS: through the tunnel only, even to a resolver nearby; the lookups
      // of the account service's requests pass while no core runs.
      {{"en0", "udp", "192.168.1.1", 53, 0, "alice"},                "block", "block", "block"},
      {{"en0", "tcp", "fe80::1", 53, 0, "alice"},                    "block", "block", "block"},
      {{"en0", "udp", "8.8.8.8", 53, 0, "alice"},                    "block", "block", "block"},
      {{"utun4", "udp", "192.168.1.1", 53, 0, "alice"},              "block", "block", "pass"},
      {{"en0", "udp", "192.168.1.1", 53, 0, "_mdnsresponder"},       "pass",  "block", "block"},
      {{"en0", "udp", "8.8.8.8", 53, 0, "root"},                     "pass",  "pass",  "pass"},
      // Root: the account service's HTTPS always; everything while a core runs.
      {{"en0", "tcp", "203.0.113.9", 443, 0, "root"},                "pass",  "pass",  "pass"},
      {{"en0", "tcp", "2001:db8::9", 443, 0, "root"},                "pass",  "pass",  "pass"},
      {{"en0", "tcp", "203.0.113.9", 80, 0, "root"},                 "block", "pass",  "pass"},
      {{"en0", "udp", "203.0.113.9", 443, 0, "root"},                "block", "pass",  "pass"},
      {{"en0", "udp", "203.0.113.9", 51820, 0, "root"},              "block", "pass",  "pass"},
      {{"en0", "tcp", "203.0.113.9", 443, 0, "_mdnsresponder"},      "block", "block", "block"},
      // The local network, DHCP and neighbour discovery.
      {{"en0", "tcp", "192.168.1.20", 445, 0, "alice"},              "pass",  "pass",  "pass"},
      {{"en0", "tcp", "10.1.2.3", 22, 0, "alice"},                   "pass",  "pass",  "pass"},
      {{"en0", "tcp", "172.31.255.1", 80, 0, "alice"},               "pass",  "pass",  "pass"},
      {{"en0", "tcp", "172.32.0.1", 80, 0, "alice"},                 "block", "block", "block"},
      {{"en0", "udp", "169.254.1.1", 5353, 0, "alice"},              "pass",  "pass",  "pass"},
      {{"en0", "udp", "224.0.0.251", 5353, 0, "_mdnsresponder"},     "pass",  "pass",  "pass"},
      {{"en0", "udp", "255.255.255.255", 67, 68, "root"},            "pass",  "pass",  "pass"},
      {{"en0", "udp", "203.0.113.1", 67, 68, "root"},                "pass",  "pass",  "pass"},
      {{"en0", "udp", "203.0.113.1", 67, 5000, "alice"},             "block", "block", "block"},
      {{"en0", "udp", "2001:db8::1", 547, 546, "root"},              "pass",  "pass",  "pass"},
      {{"en0", "tcp", "fd00::10", 8080, 0, "alice"},                 "pass",  "pass",  "pass"},
      {{"en0", "udp", "ff02::fb", 5353, 0, "alice"},                 "pass",  "pass",  "pass"},
      {{"en0", "icmp6", "2001:db8::1", 0, 0, "", 135},               "pass",  "pass",  "pass"},
      {{"en0", "icmp6", "2001:db8::1", 0, 0, "", 136},               "pass",  "pass",  "pass"},
      {{"en0", "icmp6", "ff02::2", 0, 0, "", 133},                   "pass",  "pass",  "pass"},
      {{"en0", "icmp6", "2001:db8::1", 0, 0, "", 134},               "pass",  "pass",  "pass"},
      {{"en0", "icmp6", "2001:db8::7", 0, 0, "", 137},               "pass",  "pass",  "pass"},
      {{"en0", "icmp6", "2001:db8::1", 0, 0, "", 129},               "block", "block", "block"},
  };
  // clang-format on
  const FirewallState noCore = Blocking(false);
  const FirewallState core = Blocking(true);
  const FirewallState tunnel = Blocking(true, "utun4");
  const std::vector<PfRule> rules[] = {ParsePf(PfAnchorRules(noCore)), ParsePf(PfAnchorRules(core)),
                                       ParsePf(PfAnchorRules(tunnel))};
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.packet));
    EXPECT_EQ(c.noCore, Verdict(rules[0], c.packet)) << "no core";
    EXPECT_EQ(c.core, Verdict(rules[1], c.packet)) << "core";
    EXPECT_EQ(c.tunnel, Verdict(rules[2], c.packet)) << "core on utun4";
  }
}

// The rules' shape in every state: nothing when not blocking; otherwise
// outgoing quick rules only, the passes of root's without ports only while a
// core runs, DNS blocked before the local network passes, and last a block of
// everything. A tunnel name that is no utun is not written.
TEST(PfAnchorRules, ShapePerState) {
  const FirewallState states[] = {
      Blocking(false),
      Blocking(true),
      Blocking(false, "utun0"),
      Blocking(true, "utun12345"),
      Blocking(false, "utun3 all\npass out quick all"),
      Blocking(false, "en0"),
      Blocking(false, "utun"),
      Blocking(false, "utun123456"),
  };
  for (const FirewallState& s : states) {
    SCOPED_TRACE(::testing::Message()
                 << "core " << s.corePasses << " interface '" << s.tunnelInterface << "'");
    const std::string text = PfAnchorRules(s);
    const std::vector<PfRule> rules = ParsePf(text);
    ASSERT_FALSE(rules.empty());
    EXPECT_EQ("block drop out quick all", Lines(text).back());
    int dnsBlock = -1, firstLocal = -1, tunnelPasses = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
      const PfRule& r = rules[i];
      EXPECT_EQ("out", r.direction) << i;
      EXPECT_TRUE(r.quick) << i;
      EXPECT_TRUE(r.action == "block" || r.keepState) << i;
      if (r.action == "block" && Has(r.toPorts, 53)) dnsBlock = static_cast<int>(i);
      if (r.action == "pass" && !r.to.empty() && firstLocal < 0) firstLocal = static_cast<int>(i);
      if (!r.ifname.empty() && r.ifname != "lo0") {
        ++tunnelPasses;
        EXPECT_EQ(s.tunnelInterface, r.ifname);
      }
      if (r.action == "pass" && Has<std::string>(r.users, "root") && !s.corePasses) {
        // Without a core, root passes to port 443 (TCP) and 53 alone.
        EXPECT_FALSE(r.toPorts.empty()) << i;
        for (int port : r.toPorts) EXPECT_TRUE(port == 443 || port == 53) << i;
        if (Has(r.toPorts, 443)) {
          EXPECT_EQ(std::vector<std::string>{"tcp"}, r.protos) << i;
        }
      }
    }
    ASSERT_GE(dnsBlock, 0);
    EXPECT_LT(dnsBlock, firstLocal);
    const bool utun = s.tunnelInterface == "utun0" || s.tunnelInterface == "utun12345";
    EXPECT_EQ(utun ? 1 : 0, tunnelPasses);
  }
  EXPECT_EQ("", PfAnchorRules({}));
  EXPECT_EQ("", PfAnchorRules(State(false, true, "utun4")));
}

// The whole text of one state, as pfctl gets it.
TEST(PfAnchorRules, TextWithoutACore) {
  EXPECT_EQ(
      "pass out quick on lo0 all flags any keep state\n"
      "pass out quick on utun2 all flags any keep state\n"
      "pass out quick proto tcp from any to any port 443 user root flags any keep state\n"
      "pass out quick proto { tcp, udp } from any to any port 53 user { root, _mdnsresponder } "
      "flags any keep state\n"
      "block drop out quick proto { tcp, udp } from any to any port 53\n"
      "pass out quick inet proto udp from any port 68 to any port 67 keep state\n"
      "pass out quick inet6 proto udp from any port 546 to any port 547 keep state\n"
      "pass out quick inet from any to { 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, "
      "192.168.0.0/16, 224.0.0.0/4, 255.255.255.255 } flags any keep state\n"
      "pass out quick inet6 from any to { fc00::/7, fe80::/10, ff00::/8 } flags any keep state\n"
      "pass out quick inet6 proto icmp6 all icmp6-type { 133, 134, 135, 136, 137 } keep state\n"
      "block drop out quick all\n",
      PfAnchorRules(Blocking(false, "utun2")));
}

// ---- nft ----

struct NftChain {
  std::string name;
  std::vector<std::string> rules;  // trimmed, the hook line first
};

// The script's commands before the table, and the table's chains.
struct NftScript {
  std::vector<std::string> commands;
  std::vector<NftChain> chains;
  bool table = false;
};

NftScript ReadNft(const std::string& text) {
  NftScript s;
  int depth = 0;
  for (const std::string& raw : Lines(text)) {
    const std::string line(TrimSpace(raw));
    if (line == "}") {
      --depth;
    } else if (line.back() == '{') {
      if (depth == 0) {
        EXPECT_EQ("table inet quenvar {", line);
        EXPECT_FALSE(s.table) << "a second table";
        s.table = true;
      } else {
        s.chains.push_back({line.substr(0, line.size() - 2), {}});
      }
      ++depth;
    } else if (depth == 0) {
      EXPECT_FALSE(s.table) << "a command after the table: " << line;
      s.commands.push_back(line);
    } else {
      EXPECT_EQ(2, depth) << line;
      if (!s.chains.empty()) s.chains.back().rules.push_back(line);
    }
  }
  EXPECT_EQ(0, depth) << text;
  return s;
}

int IndexOf(const std::vector<std::string>& rules, std::string_view prefix) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

// The table is made, deleted and (when blocking) made anew in one script: the
// whole change is one transaction, whether or not the table was there.
TEST(NftablesScript, ShapePerState) {
  const std::string core = StringPrintf("meta mark 0x%08x accept", platform::kCoreMark);
  const std::string service = StringPrintf("meta mark 0x%08x accept", platform::kServiceMark);
  const std::vector<std::string> replace = {"table inet quenvar", "delete table inet quenvar"};

  for (const FirewallState& off : {FirewallState{}, State(false, true)}) {
    EXPECT_EQ("table inet quenvar\ndelete table inet quenvar\n", NftablesScript(off));
  }
  const FirewallState states[] = {
      Blocking(false),
      Blocking(true),
      Blocking(true, "qv1"),
  };
  for (const FirewallState& s : states) {
    SCOPED_TRACE(::testing::Message()
                 << "core " << s.corePasses << " interface '" << s.tunnelInterface << "'");
    const NftScript script = ReadNft(NftablesScript(s));
    EXPECT_EQ(replace, script.commands);
    ASSERT_TRUE(script.table);
    ASSERT_EQ(2u, script.chains.size());
    // Before the core has made its interface, nothing is let into one.
    const std::string& tunnel = s.tunnelInterface;
    for (const NftChain& chain : script.chains) {
      SCOPED_TRACE(chain.name);
      const std::vector<std::string>& r = chain.rules;
      ASSERT_FALSE(r.empty());
      EXPECT_EQ("type filter hook " + chain.name.substr(6) + " priority filter; policy drop;",
                r[0]);
      const int dnsDrop = IndexOf(r, "meta l4proto { tcp, udp } th dport 53 drop");
      const int local4 = IndexOf(r, "ip daddr {");
      const int local6 = IndexOf(r, "ip6 daddr {");
      ASSERT_GE(dnsDrop, 0);
      EXPECT_LT(dnsDrop, local4);
      EXPECT_LT(dnsDrop, local6);
      if (tunnel.empty()) {
        EXPECT_EQ(-1, IndexOf(r, "oifname \"Q")) << "an interface let in before it exists";
        EXPECT_EQ(-1, IndexOf(r, "iifname"));
      } else {
        EXPECT_LT(IndexOf(r, "oifname \"" + tunnel + "\" accept"), dnsDrop);
        EXPECT_EQ(1, std::count(r.begin(), r.end(), "oifname \"" + tunnel + "\" accept"));
      }
    }
    const std::vector<std::string>& output = script.chains[0].rules;
    const std::vector<std::string>& forward = script.chains[1].rules;
    EXPECT_EQ("chain output", script.chains[0].name);
    EXPECT_EQ("chain forward", script.chains[1].name);
    // Both marks whenever blocking (only the core's sockets carry its mark,
    // so a core's restart changes no rule), and neither in the forward chain
    // (forwarded packets are no sockets of ours).
    EXPECT_EQ(1, std::count(output.begin(), output.end(), core));
    EXPECT_EQ(1, std::count(output.begin(), output.end(), service));
    EXPECT_EQ(-1, IndexOf(forward, "meta mark"));
    EXPECT_EQ(-1, IndexOf(forward, "meta skuid"));
    // Root's lookups pass before the DNS drop, in the output chain only.
    const int rootDns =
        IndexOf(output, "meta skuid 0 meta l4proto { tcp, udp } th dport 53 accept");
    ASSERT_GE(rootDns, 0);
    EXPECT_LT(rootDns, IndexOf(output, "meta l4proto { tcp, udp } th dport 53 drop"));
    EXPECT_EQ(1, IndexOf(output, "oifname \"lo\" accept"));
    if (!tunnel.empty()) {
      EXPECT_EQ(1, IndexOf(forward, "iifname \"" + tunnel + "\" accept"));
    }
  }
}

// Loads the scripts one after another with nft in a network namespace of its
// own (unshare), never on the host's ruleset, then has the kernel check
// checked (nft -c: checked whole, nothing committed) when it is not empty, and
// returns the namespace's ruleset at the end, or "error: " and nft's words.
std::string NftInScratchNamespace(const std::vector<std::string>& loaded,
                                  const std::string& checked = "") {
  TempDir dir;
  std::string commands;
  auto add = [&](const std::string& script, const char* how) {
    const std::string file = dir.Join("script" + std::to_string(commands.size()) + ".nft");
    WriteAll(file, script);
    commands += std::string("/usr/sbin/nft ") + how + file + " && ";
  };
  for (const std::string& script : loaded) add(script, "-f ");
  if (!checked.empty()) add(checked, "-c -f ");
  commands += "/usr/sbin/nft list ruleset";
  const std::string out = dir.Join("out");
  const int rc =
      std::system(("unshare -n /bin/sh -c '" + commands + "' >" + out + " 2>&1").c_str());
  return (rc == 0 ? "" : "error: ") + ReadAll(out);
}

bool CanRunNft(std::string* why) {
  if (::geteuid() != 0) return *why = "needs root for a network namespace", false;
  if (::access("/usr/sbin/nft", X_OK) != 0) return *why = "no /usr/sbin/nft", false;
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
    return *why = "cannot create a network namespace", false;
  }
  return true;
}

// The kernel takes every state's script, on an empty ruleset and over a table
// of ours already there; each replaces the table whole, and the script for no
// block leaves no table.
// The interface's name comes from the system's list of interfaces; one that
// could break out of a rule's quotes lets nothing in, and the rest stands.
TEST(NftablesScript, AnOddInterfaceNameLetsNothingIn) {
  for (const char* name : {"tun0\" accept\nchain x {", "tun 0", "a-name-far-too-long-for-linux"}) {
    const std::string script = NftablesScript(Blocking(true, name));
    EXPECT_EQ(std::string::npos, script.find("oifname \"t")) << name;
    EXPECT_EQ(std::string::npos, script.find("iifname")) << name;
    EXPECT_EQ(std::string::npos, script.find(name)) << name;
    EXPECT_NE(std::string::npos, script.find("policy drop;")) << name;
  }
  EXPECT_NE(std::string::npos, NftablesScript(Blocking(true, "tun0")).find("oifname \"tun0\" accept"));
}

TEST(NftablesScript, KernelTakesEveryState) {
  std::string why;
  if (!CanRunNft(&why)) GTEST_SKIP() << why;
  const FirewallState off{};
  const FirewallState noCore = Blocking(false);
  const FirewallState core = Blocking(true);
  const FirewallState named = Blocking(true, "qv1");
  const std::string withCore = NftInScratchNamespace({NftablesScript(core)});
  ASSERT_EQ(0u, withCore.rfind("table inet quenvar {", 0)) << withCore;
  for (const FirewallState& s : {off, noCore, core, named}) {
    SCOPED_TRACE(::testing::Message() << "blocking " << s.blocking << " core " << s.corePasses);
    EXPECT_EQ("", NftInScratchNamespace({}, NftablesScript(s)));
    EXPECT_EQ(withCore, NftInScratchNamespace({NftablesScript(core)}, NftablesScript(s)));
  }
  // The check can fail.
  const std::string bad = NftInScratchNamespace({}, "table inet quenvar {\n\tbogus\n}\n");
  EXPECT_EQ(0u, bad.rfind("error: ", 0)) << bad;

  const std::string coreMark = StringPrintf("0x%08x", platform::kCoreMark);
  EXPECT_NE(std::string::npos, withCore.find("meta mark " + coreMark + " accept")) << withCore;
  const std::string replaced = NftInScratchNamespace({NftablesScript(core), NftablesScript(named)});
  EXPECT_EQ(0u, replaced.rfind("table inet quenvar {", 0)) << replaced;
  EXPECT_EQ(replaced.find("table inet quenvar {"), replaced.rfind("table inet quenvar {"));
  EXPECT_NE(std::string::npos, replaced.find("oifname \"qv1\" accept")) << replaced;
  EXPECT_EQ(std::string::npos, replaced.find("oifname \"Quenvar\"")) << replaced;
  const std::string removed = NftInScratchNamespace({NftablesScript(core), NftablesScript(off)});
  EXPECT_EQ("", removed);
  // A core's start or end is no change of the Linux rules.
  EXPECT_EQ(NftablesScript(noCore), NftablesScript(FirewallState{.blocking = true,
                                                                  .corePasses = true,
                                                                  .tunnelInterface =
                                                                      noCore.tunnelInterface}));
}

// ---- pfctl's answers ----

TEST(PfctlAnswers, Token) {
  static const struct {
    const char* output;
    const char* token;
  } cases[] = {
      {"pf enabled\nToken : 18446744073709551615\n", "18446744073709551615"},
      {"No ALTQ support in kernel\nALTQ related functions disabled\npf enabled\n"
       "Token : 4927492831\n",
       "4927492831"},
      {"Token: 12\n", "12"},
      {"pf enabled\nToken : 18446744073709551616\n", ""},  // beyond 64 bits
      {"pf enabled\nToken : 0\n", ""},
      {"pf enabled\nToken : 0012\n", ""},
      {"pf enabled\nToken : 12 13\n", ""},
      {"pf enabled\nToken : -12\n", ""},
      {"pf enabled\nToken : \n", ""},
      {"pf enabled\n", ""},
      {"pfctl: Token : 12\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.token, platform::PfTokenIn(c.output)) << c.output;
  }
  for (const char* token : {"1", "4927492831", "18446744073709551615"}) {
    EXPECT_TRUE(platform::IsPfToken(token)) << token;
  }
  for (const char* junk : {"", "0", "01", "18446744073709551616", "99999999999999999999",
                           "123456789012345678901", "12\n", " 12", "12a", "-1", "+1"}) {
    EXPECT_FALSE(platform::IsPfToken(junk)) << junk;
  }
}

TEST(PfctlAnswers, Status) {
  static const struct {
    const char* info;
    bool enabled;
  } cases[] = {
      {"Status: Enabled for 0 days 00:12:01           Debug: Urgent\n\n"
       "State Table                          Total             Rate\n"
       "  current entries                       12               \n",
       true},
      {"No ALTQ support in kernel\nALTQ related functions disabled\n"
       "Status: Disabled for 0 days 00:00:00         Debug: Urgent\n",
       false},
      {"Status: Enabled\n", true},
  };
  for (const auto& c : cases) {
    Result<bool> got = platform::PfEnabledIn(c.info);
    ASSERT_TRUE(got.ok()) << c.info << ": " << got.status().message();
    EXPECT_EQ(c.enabled, *got) << c.info;
  }
  for (const char* junk : {"", "pfctl: /dev/pf: Permission denied\n", "Status: Unknown\n",
                           "Interface Stats for en0  Status: Enabled\n"}) {
    EXPECT_FALSE(platform::PfEnabledIn(junk).ok()) << junk;
  }
  EXPECT_EQ("pfctl -s info: no status in its answer: pfctl: /dev/pf: Permission denied",
            platform::PfEnabledIn("pfctl: /dev/pf: Permission denied\n").status().message());
}

TEST(PfctlAnswers, RefusedToken) {
  EXPECT_TRUE(platform::PfTokenRefused("pfctl: pf not enabled\n"));
  EXPECT_TRUE(platform::PfTokenRefused("pfctl: pf: token invalid\n"));
  EXPECT_FALSE(platform::PfTokenRefused("pfctl: /dev/pf: Permission denied\n"));
  EXPECT_FALSE(platform::PfTokenRefused("pfctl: DIOCSTOPREF: Operation not supported\n"));
  EXPECT_FALSE(platform::PfTokenRefused(""));
}

}  // namespace
}  // namespace quenvar
