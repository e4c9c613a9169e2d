// The core configuration document: its sections, rules and lists for each
// combination of modes, account contents and rule-set files.
#include "config/singbox_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "config/builtin_lists.h"
#include "json/json.h"
#include "test_util.h"

namespace quenvar {
namespace {

using json::Value;
using Strings = std::vector<std::string>;

// Real REALITY public keys (32 bytes, unpadded base64url) and hex short IDs.
constexpr char kPbkRu3[] = "nOJivoI9jpsZcwGIRvYp4SUKXGLsMxGcybswhzdU9gw";
constexpr char kPbkRu1[] = "lpJNZkt6A-hR1jWLR-IekpRRBiR1TS4Pt0ZPNvkCrFs";

// The three ports differ within the node, so an outbound built from the wrong port field is
// noticed: ru3-vless must show 443, ru3-ai 8443 and ru3-hy2 4443.
// NodeOutboundsCarryTheAccountValues spells these values out again, so a change here has to be
// made there too.
NodeConfig Ru3() {
  return {.Host = "203.0.113.30", .Vless = 443, .AI = 8443, .Hy2 = 4443,
          .SNI = "www.lamoda.ru", .PBK = kPbkRu3, .SID = "491c311fde124b4d",
          .Hy2Obfs = "sal-ru3-9f2c"};
}

// No obfuscation password: its Hysteria2 outbound must carry no "obfs".
NodeConfig Ru1() {
  return {.Host = "203.0.113.10", .Vless = 8443, .AI = 9443, .Hy2 = 5443,
          .SNI = "www.ozon.ru", .PBK = kPbkRu1, .SID = "0a1b2c3d", .Hy2Obfs = ""};
}

// The baseline account, returned by value so that each test can alter its own copy. It holds one
// entry in each address list and in each direct domain list. RouteRuleNamed repeats those entries
// and the node hosts by hand, so the two must be changed together.
ConfigPayload Account() {
  ConfigPayload c;
  c.Active = true;
  c.Device.VlessUUID = "86cbd56a-d1eb-47b0-81c2-c88c50a11e9f";
  c.Device.Hy2Password = "hy2-device-7c41";
  c.Nodes = std::map<std::string, NodeConfig>{{"ru3", Ru3()}, {"ru1", Ru1()}};
  c.Routing.AIDomains = Strings{"openai.com", "anthropic.com", "claude.ai"};
  c.Routing.DirectHeavyDomains = Strings{"steamcontent.com"};
  c.Routing.DirectRUDomains = Strings{"lenta.ru"};
  c.Routing.RelayIPs = Strings{"198.51.100.20"};
  c.Routing.DirectIPs = Strings{"192.0.2.55"};
  return c;
}

// Takes the account before the directory and platform, unlike BuildSingboxConfig, so that those
// two can have defaults. The default directory is meant not to exist: a document built with it
// declares no rule sets, and the tests that count rules rely on that.
Value Build(bool vpnOn, bool aiOn, bool abOn, const ConfigPayload& cfg,
            const std::string& resDir = "/nonexistent-quenvar-res",
            const std::string& platform = "darwin") {
  return BuildSingboxConfig(vpnOn, aiOn, abOn, resDir, platform, cfg);
}

Value Strs(const Strings& items) { return Value(items); }

// Keeps the document's order, so comparing the result with a list checks the order of the
// outbounds as well as their presence.
Strings Tags(const Value& outbounds) {
  Strings tags;
  for (const Value& o : outbounds) tags.push_back(o.at("tag").get<std::string>());
  return tags;
}

// Returns a reference into doc, so doc must be a named value that outlives the result; a temporary
// document would leave it dangling. An unknown tag yields a shared null value, which equals no
// expected object and so fails the comparison.
const Value& Outbound(const Value& doc, const std::string& tag) {
  for (const Value& o : doc.at("outbounds")) {
    if (o.at("tag") == tag) return o;
  }
  static const Value none;
  return none;
}

// Reports bad JSON with EXPECT, since the fatal ASSERT macros work only in functions that return
// void. The test then goes on with a null value, and the comparison that uses it fails as well.
Value ParseJSON(const std::string& text) {
  Result<Value> v = json::ParseStrict(text);
  EXPECT_TRUE(v.ok()) << v.status().message() << "\n" << text;
  return v.ok() ? *v : Value();
}

// ---- uniqueNonEmpty ----

TEST(UniqueNonEmpty, MergesInOrder) {
  // Entries are stripped before they are compared, and the first occurrence decides the position.
  // In the first row " a " becomes "a" and "b" follows; from the second list "a" is a repeat, ""
  // is dropped and "c" is appended, giving a, b, c. Letter case is not folded, so three spellings
  // of one domain stay three entries.
  static const struct {
    const char* name;
    std::vector<Strings> lists;
    Strings want;
  } cases[] = {
      {"padded first occurrence wins", {{" a ", "b"}, {"a", "", "c"}}, {"a", "b", "c"}},
      {"no lists", {}, {}},
      {"only blanks", {{"", " ", "\t\n"}, {}}, {}},
      {"letter case differs", {{"Yandex.ru", "yandex.ru", "YANDEX.RU"}}, {"Yandex.ru", "yandex.ru", "YANDEX.RU"}},
      {"unicode white space", {{"\u00a0mos.ru\u3000", "\u2003mos.ru", "\u2028"}}, {"mos.ru"}},
      {"inner space kept", {{" a b ", "a b"}}, {"a b"}},
      {"later list repeats earlier", {{"x", "y"}, {"y", "z"}, {"x", "w"}}, {"x", "y", "z", "w"}},
      {"duplicate in one list", {{"q", "p", "q", "p"}}, {"q", "p"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The length of a braced argument list is fixed in the source, so each number of lists in the
    // table needs its own case. A new row with four lists would match none of them and leave got
    // empty.
    switch (c.lists.size()) {
      case 0: got = uniqueNonEmpty({}); break;
      case 1: got = uniqueNonEmpty({c.lists[0]}); break;
      case 2: got = uniqueNonEmpty({c.lists[0], c.lists[1]}); break;
      case 3: got = uniqueNonEmpty({c.lists[0], c.lists[1], c.lists[2]}); break;
    }
    EXPECT_EQ(c.want, got) << c.name;
  }
}

// ---- Frame ----

TEST(SingboxConfig, FrameInboundAndLogAreFixed) {
  const Value tunFixed = ParseJSON(R"({
    "type": "tun", "tag": "tun-in", "address": ["172.19.2.1/30", "fdfe:dcba:9876::1/126"],
    "mtu": 1420, "auto_route": true, "strict_route": false, "stack": "mixed"})");
  const Value log = ParseJSON(R"({"level": "warning", "timestamp": true})");
  ConfigPayload empty;
  // The bits of mask stand for the three switches: 1 is vpnOn, 2 is aiOn and 4 is abOn. Mask 5,
  // for example, builds with the main VPN and relays on and the AI path off. Both accounts go
  // through all eight combinations.
  for (int mask = 0; mask < 8; ++mask) {
    for (const ConfigPayload& cfg : {Account(), empty}) {
      Value doc = Build(mask & 1, mask & 2, mask & 4, cfg);
      Strings keys;
      for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ((Strings{"dns", "inbounds", "log", "outbounds", "route"}), keys) << mask;
      ASSERT_EQ(1u, doc.at("inbounds").size());
      // A copy, because the relay exclusions are removed before the comparison. They depend on the
      // account: the fixture has a relay and gets the key, while the empty account does not, and
      // there the erase finds nothing to remove.
      Value tun = doc.at("inbounds")[0];
      tun.erase("route_exclude_address");
      EXPECT_EQ(tunFixed, tun) << mask;
      EXPECT_EQ(log, doc.at("log"));
    }
  }
}

// ---- Outbounds ----

TEST(SingboxConfig, OutboundsAndGroupMembers) {
  // Variants that make the generator leave things out. A node with an empty host loses all its
  // outbounds, while a Hysteria2 port of 0 or -1 costs the node only its hy2 outbound and the
  // matching entry in the Proxy group.
  NodeConfig noHost = Ru3();
  noHost.Host = "";
  NodeConfig hy2Zero = Ru3();
  hy2Zero.Hy2 = 0;
  NodeConfig hy2Negative = Ru1();
  hy2Negative.Hy2 = -1;
  using Nodes = std::map<std::string, NodeConfig>;
  // Order is part of each expectation: the two groups, then ru3 before ru1 although the map
  // iterates ru1 first, then direct. Names match exactly, so "RU3" counts as an unknown node.
  // Turning abOn off removes the hy2 members from the Proxy group, but the hy2 outbounds
  // themselves are still built.
  const struct {
    const char* name;
    std::optional<Nodes> nodes;
    std::string hy2Password;
    bool abOn;
    Strings tags;
    Strings proxy;  // empty: null
    Strings ai;
  } cases[] = {
      {"both nodes, relays preferred", Nodes{{"ru3", Ru3()}, {"ru1", Ru1()}}, "pw", true,
       {"Proxy", "AI-Out", "ru3-vless", "ru3-ai", "ru3-hy2", "ru1-vless", "ru1-ai", "ru1-hy2", "direct"},
       {"ru3-vless", "ru3-hy2", "ru1-vless", "ru1-hy2"},
       {"ru3-ai", "ru1-ai"}},
      {"relays not preferred", Nodes{{"ru3", Ru3()}, {"ru1", Ru1()}}, "pw", false,
       {"Proxy", "AI-Out", "ru3-vless", "ru3-ai", "ru3-hy2", "ru1-vless", "ru1-ai", "ru1-hy2", "direct"},
       {"ru3-vless", "ru1-vless"},
       {"ru3-ai", "ru1-ai"}},
      {"only ru1", Nodes{{"ru1", Ru1()}}, "pw", true,
       {"Proxy", "AI-Out", "ru1-vless", "ru1-ai", "ru1-hy2", "direct"},
       {"ru1-vless", "ru1-hy2"},
       {"ru1-ai"}},
      {"ru3 with empty host, extra name", Nodes{{"ru3", noHost}, {"ru1", Ru1()}, {"de1", Ru3()}}, "pw", true,
       {"Proxy", "AI-Out", "ru1-vless", "ru1-ai", "ru1-hy2", "direct"},
       {"ru1-vless", "ru1-hy2"},
       {"ru1-ai"}},
      {"no device password", Nodes{{"ru3", Ru3()}, {"ru1", Ru1()}}, "", true,
       {"Proxy", "AI-Out", "ru3-vless", "ru3-ai", "ru1-vless", "ru1-ai", "direct"},
       {"ru3-vless", "ru1-vless"},
       {"ru3-ai", "ru1-ai"}},
      {"hy2 port zero and negative", Nodes{{"ru3", hy2Zero}, {"ru1", hy2Negative}}, "pw", true,
       {"Proxy", "AI-Out", "ru3-vless", "ru3-ai", "ru1-vless", "ru1-ai", "direct"},
       {"ru3-vless", "ru1-vless"},
       {"ru3-ai", "ru1-ai"}},
      {"only other names", Nodes{{"de1", Ru3()}, {"RU3", Ru1()}}, "pw", true,
       {"Proxy", "AI-Out", "direct"}, {}, {}},
      {"both hosts empty", Nodes{{"ru3", noHost}, {"ru1", noHost}}, "pw", true,
       {"Proxy", "AI-Out", "direct"}, {}, {}},
      {"no nodes at all", std::nullopt, "pw", true, {"Proxy", "AI-Out", "direct"}, {}, {}},
  };
  for (const auto& c : cases) {
    ConfigPayload cfg = Account();
    cfg.Nodes = c.nodes;
    cfg.Device.Hy2Password = c.hy2Password;
    Value doc = Build(true, true, c.abOn, cfg);
    const Value& outbounds = doc.at("outbounds");
    EXPECT_EQ(c.tags, Tags(outbounds)) << c.name;
    // A group without members must hold null. Strs on an empty list would give an empty array,
    // which is not equal to null, so the empty table entry is translated here.
    Value proxy = c.proxy.empty() ? Value(nullptr) : Strs(c.proxy);
    Value ai = c.ai.empty() ? Value(nullptr) : Strs(c.ai);
    EXPECT_EQ(proxy, Outbound(doc, "Proxy").at("outbounds")) << c.name;
    EXPECT_EQ(ai, Outbound(doc, "AI-Out").at("outbounds")) << c.name;
    // The main and AI toggles never change the outbounds.
    for (int mask = 0; mask < 4; ++mask) {
      EXPECT_EQ(outbounds, Build(mask & 1, mask & 2, c.abOn, cfg).at("outbounds"))
          << c.name << " mask " << mask;
    }
  }
}

// Whole objects are compared, so an unexpected key fails the test just as a missing one does. That
// is how the ru1-hy2 comparison proves that "obfs" is absent and not merely empty.
TEST(SingboxConfig, NodeOutboundsCarryTheAccountValues) {
  ConfigPayload cfg = Account();
  Value doc = Build(true, false, true, cfg);
  std::string want = std::string(R"({
    "type": "vless", "tag": "ru3-ai", "server": "203.0.113.30", "server_port": 8443,
    "uuid": "86cbd56a-d1eb-47b0-81c2-c88c50a11e9f", "flow": "xtls-rprx-vision",
    "tls": {"enabled": true, "server_name": "www.lamoda.ru",
            "utls": {"enabled": true, "fingerprint": "chrome"},
            "reality": {"enabled": true, "public_key": ")") + kPbkRu3 + R"(",
                        "short_id": "491c311fde124b4d"}}})";
  EXPECT_EQ(ParseJSON(want), Outbound(doc, "ru3-ai"));
  EXPECT_EQ(443, Outbound(doc, "ru3-vless").at("server_port"));
  // The comparison with 443 looks at the numeric value and could also accept 443.0, so the integer
  // type is checked on its own.
  EXPECT_TRUE(Outbound(doc, "ru3-vless").at("server_port").is_number_integer());

  EXPECT_EQ(ParseJSON(R"({
    "type": "hysteria2", "tag": "ru3-hy2", "server": "203.0.113.30", "server_port": 4443,
    "password": "hy2-device-7c41", "obfs": {"type": "salamander", "password": "sal-ru3-9f2c"},
    "tls": {"enabled": true, "server_name": "www.lamoda.ru", "insecure": true}})"),
            Outbound(doc, "ru3-hy2"));
  // The core refuses an obfuscation object with an empty password, so a node
  // without one gets a Hysteria2 outbound with no "obfs" at all.
  EXPECT_EQ(ParseJSON(R"({
    "type": "hysteria2", "tag": "ru1-hy2", "server": "203.0.113.10", "server_port": 5443,
    "password": "hy2-device-7c41",
    "tls": {"enabled": true, "server_name": "www.ozon.ru", "insecure": true}})"),
            Outbound(doc, "ru1-hy2"));

  EXPECT_EQ(ParseJSON(std::string(R"({"type": "urltest", "tag": "AI-Out",
    "outbounds": ["ru3-ai", "ru1-ai"], "url": ")") + std::string(connectivityCheckURL) +
                      R"(", "interval": "1m", "tolerance": 150})"),
            Outbound(doc, "AI-Out"));
  EXPECT_EQ(ParseJSON(R"({"type": "direct", "tag": "direct"})"), Outbound(doc, "direct"));
}

TEST(SingboxConfig, NodeValuesAreCopiedUnchecked) {
  // Only some node fields decide whether an outbound exists. An empty host or a Hysteria2 port of
  // zero removes outbounds, but a VLESS port of 0, an empty server name or a key with spaces
  // around it goes into the document as it stands.
  ConfigPayload cfg = Account();
  NodeConfig odd = Ru1();
  odd.SNI = "";
  odd.Vless = 0;
  odd.PBK = " not-a-key ";
  (*cfg.Nodes)["ru1"] = odd;
  Value doc = Build(true, true, true, cfg);
  const Value& vless = Outbound(doc, "ru1-vless");
  EXPECT_EQ("", vless.at("tls").at("server_name"));
  EXPECT_EQ(0, vless.at("server_port"));
  EXPECT_EQ(" not-a-key ", vless.at("tls").at("reality").at("public_key"));
}

// ---- Route rules ----

// The rule objects that may appear, by name, for the Account() fixture.
Value RouteRuleNamed(const std::string& name, const Strings& ruleSetTags) {
  // Only the "ai" branch reads this account; the other branches write the fixture's entries out.
  // The result therefore describes the unaltered Account(), and a test that changes a list cannot
  // use the matching rule name for its expectation.
  ConfigPayload cfg = Account();
  Value r = Value::object();
  if (name == "sniff") {
    r["action"] = "sniff";
  } else if (name == "hijack-dns") {
    r["protocol"] = "dns";
    r["action"] = "hijack-dns";
  } else if (name == "private") {
    r["ip_is_private"] = true;
    r["outbound"] = "direct";
  } else if (name == "telegram-ip") {
    r["ip_cidr"] = telegramCIDRs();
    r["outbound"] = "Proxy";
  } else if (name == "telegram-domain") {
    r["domain_suffix"] = telegramDomains();
    r["outbound"] = "Proxy";
  } else if (name == "doh") {
    r["domain"] = dohHosts();
    r["action"] = "reject";
  } else if (name == "resolvers") {
    r["ip_cidr"] = publicResolverCIDRs();
    r["port"] = Value::array({443, 853});
    r["action"] = "reject";
  } else if (name == "direct-ip") {
    // This generator walks the nodes in name order: ru1 before ru3.
    Strings hosts = {"192.0.2.55/32", "198.51.100.20/32", "203.0.113.10/32", "203.0.113.30/32"};
    r["ip_cidr"] = hosts;
    r["outbound"] = "direct";
  } else if (name == "bittorrent") {
    r["protocol"] = "bittorrent";
    r["outbound"] = "direct";
  } else if (name == "heavy") {
    // A copy of the built-in list with the account's entry behind it, since the generator puts the
    // built-in domains first.
    Strings d = operatorDomains();
    d.push_back("steamcontent.com");
    r["domain_suffix"] = d;
    r["outbound"] = "direct";
  } else if (name == "ru") {
    Strings d = builtinRUDomains();
    d.push_back("lenta.ru");
    r["domain_suffix"] = d;
    r["outbound"] = "direct";
  } else if (name == "ai") {
    r["domain_suffix"] = *cfg.Routing.AIDomains;
    r["outbound"] = "AI-Out";
  } else if (name == "rule-set") {
    r["rule_set"] = ruleSetTags;
    r["outbound"] = "direct";
  } else {
    // A misspelt name in a table is reported here, and the empty object that is returned then
    // fails the comparison of the rules too.
    ADD_FAILURE() << "unknown rule " << name;
  }
  return r;
}

TEST(SingboxConfig, RouteRulesFollowTheModes) {
  testing::TempDir res;
  // The content is not a valid rule set. The generator goes by the presence of the file, so any
  // text will do; only the core itself would have to read it.
  testing::WriteAll(res.Join("geoip-ru.srs"), "x");
  // The core takes rules in order, so the sequence matters as much as the content. Sniffing comes
  // first because the protocol and domain rules below it use what it finds. The Telegram, DoH and
  // resolver rules appear only with the main VPN on, the AI rule only with the AI path on and a
  // list that is not empty, and the rule sets come last.
  static const struct {
    const char* name;
    bool vpnOn, aiOn;
    bool aiDomainsEmpty;
    bool ruleSets;
    Strings rules;
    const char* final;
  } cases[] = {
      {"main and AI", true, true, false, true,
       {"sniff", "hijack-dns", "private", "telegram-ip", "telegram-domain", "doh", "resolvers",
        "direct-ip", "bittorrent", "heavy", "ru", "ai", "rule-set"}, "Proxy"},
      {"main only", true, false, false, false,
       {"sniff", "hijack-dns", "private", "telegram-ip", "telegram-domain", "doh", "resolvers",
        "direct-ip", "bittorrent", "heavy", "ru"}, "Proxy"},
      {"AI only", false, true, false, false,
       {"sniff", "hijack-dns", "private", "direct-ip", "bittorrent", "heavy", "ru", "ai"}, "direct"},
      {"AI on, no AI domains", false, true, true, true,
       {"sniff", "hijack-dns", "private", "direct-ip", "bittorrent", "heavy", "ru", "rule-set"}, "direct"},
      {"both off", false, false, false, false,
       {"sniff", "hijack-dns", "private", "direct-ip", "bittorrent", "heavy", "ru"}, "direct"},
  };
  for (const auto& c : cases) {
    ConfigPayload cfg = Account();
    if (c.aiDomainsEmpty) cfg.Routing.AIDomains = Strings{};
    // Takes a copy of the section. A reference into the document that Build returns would dangle
    // as soon as this statement ends.
    Value route = Build(c.vpnOn, c.aiOn, true, cfg, c.ruleSets ? res.path() : "/nonexistent").at("route");
    Value want = Value::array();
    for (const std::string& name : c.rules) want.push_back(RouteRuleNamed(name, {"geoip-ru"}));
    EXPECT_EQ(want, route.at("rules")) << c.name << "\n" << json::WriteIndented(route.at("rules"));
    EXPECT_EQ(c.final, route.at("final")) << c.name;
    EXPECT_EQ(true, route.at("auto_detect_interface")) << c.name;
    EXPECT_EQ("local", route.at("default_domain_resolver")) << c.name;
    EXPECT_EQ(c.ruleSets, route.contains("rule_set")) << c.name;
    // The four constant keys are rules, final, auto_detect_interface and default_domain_resolver;
    // rule_set is the fifth. Counting them catches a key that the checks above do not name.
    EXPECT_EQ(c.ruleSets ? 5u : 4u, route.size()) << c.name;
  }
}

TEST(SingboxConfig, AbsentAIDomainsLeaveNoAIRule) {
  ConfigPayload cfg = Account();
  cfg.Routing.AIDomains = std::nullopt;
  Value doc = Build(true, true, true, cfg);
  // The default is needed because rules such as sniff and reject have an action and no outbound.
  // DNS rules name a server instead of an outbound, so the loop after this one looks for the AI
  // domain list itself.
  for (const Value& r : doc.at("route").at("rules")) EXPECT_NE("AI-Out", r.value("outbound", ""));
  for (const Value& r : doc.at("dns").at("rules")) {
    if (r.contains("domain_suffix")) {
      EXPECT_NE(Strs(*Account().Routing.AIDomains), r.at("domain_suffix"));
    }
  }
}

// Finds the first rule that has the key and goes to the given outbound. The key alone would not
// do: the Telegram, resolver and direct address rules all carry "ip_cidr". The pointer leads into
// rules and is valid only while that value lives unchanged; null means that no rule matched.
const Value* RuleWith(const Value& rules, const std::string& key, const std::string& outbound) {
  for (const Value& r : rules) {
    if (r.contains(key) && r.value("outbound", "") == outbound) return &r;
  }
  return nullptr;
}

TEST(SingboxConfig, DirectAddressesMergeStripAndDedupe) {
  ConfigPayload cfg = Account();
  std::string skipped(skippedRelayAddress);
  cfg.Routing.DirectIPs = Strings{" 192.0.2.1 ", "198.51.100.20", "", "\u00a0"};
  cfg.Routing.RelayIPs = Strings{"198.51.100.20", "192.0.2.9\t", skipped, "192.0.2.1"};
  NodeConfig sameAsRelay = Ru3();
  sameAsRelay.Host = "192.0.2.9";
  NodeConfig empty = Ru3();
  empty.Host = "";
  cfg.Nodes = std::map<std::string, NodeConfig>{
      {"ru3", Ru3()}, {"ru1", empty}, {"de1", sameAsRelay}, {"nl2", Ru1()}};
  Value rules = Build(false, true, false, cfg).at("route").at("rules");
  const Value* direct = RuleWith(rules, "ip_cidr", "direct");
  ASSERT_NE(nullptr, direct);
  Strings got = direct->at("ip_cidr").get<Strings>();
  // Direct and relay addresses first, in order; the node hosts follow in an
  // unspecified order, each once.
  Strings head = {"192.0.2.1/32", "198.51.100.20/32", "192.0.2.9/32", skipped + "/32"};
  // Must be fatal: with fewer than four entries the iterator begin() + 4 below would point outside
  // the list.
  ASSERT_EQ(6u, got.size()) << json::WriteCompact(direct->at("ip_cidr"));
  EXPECT_EQ(head, Strings(got.begin(), got.begin() + 4));
  EXPECT_EQ((std::set<std::string>{"203.0.113.10/32", "203.0.113.30/32"}),
            std::set<std::string>(got.begin() + 4, got.end()));
}

TEST(SingboxConfig, NoAddressesLeaveNoDirectAddressRule) {
  ConfigPayload cfg = Account();
  cfg.Routing.DirectIPs = std::nullopt;
  // Unlike the tunnel's exclusion list, this rule strips its entries first, so the single space
  // becomes empty and is dropped. With no direct addresses and no nodes either, nothing is left
  // for the rule.
  cfg.Routing.RelayIPs = Strings{"", " "};
  cfg.Nodes = std::nullopt;
  Value rules = Build(true, true, true, cfg).at("route").at("rules");
  for (const Value& r : rules) {
    EXPECT_FALSE(r.contains("ip_cidr") && r.value("outbound", "") == "direct") << r;
  }
  // The direct address rule is left out: bittorrent follows the resolvers'
  // rejection directly.
  ASSERT_GE(rules.size(), 8u);
  // With the main VPN on, places 0 to 6 hold sniff, hijack-dns, private, the two Telegram rules,
  // doh and resolvers. Place 7 would be the direct address rule if there were one.
  EXPECT_EQ("reject", rules[6].at("action"));
  EXPECT_EQ("bittorrent", rules[7].at("protocol"));
}

TEST(SingboxConfig, DomainListsStartWithBuiltinsAndMergeTheAccounts) {
  ConfigPayload cfg = Account();
  std::string upper = operatorDomains()[0];
  // The parameter is unsigned char because toupper is undefined for negative values, which a plain
  // char may hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  // The fourth operator domain is already built in and disappears, while the upper-case spelling
  // of the first one stays, because entries are compared with their case. Likewise "lenta.ru" is
  // appended although the built-in suffix "ru" already covers it: only equal strings count as
  // duplicates.
  cfg.Routing.DirectHeavyDomains = Strings{operatorDomains()[3], upper, " steamcontent.com ", ""};
  cfg.Routing.DirectRUDomains = Strings{"lenta.ru", builtinRUDomains()[10], "\u3000kinopoisk.ru", "lenta.ru"};
  Value doc = Build(true, false, false, cfg);

  Strings heavy = operatorDomains();
  heavy.insert(heavy.end(), {upper, "steamcontent.com"});
  Strings ru = builtinRUDomains();
  ru.insert(ru.end(), {"lenta.ru", "kinopoisk.ru"});

  const Value& rules = doc.at("route").at("rules");
  // This is the "main only" row of RouteRulesFollowTheModes: eleven rules, with the heavy list at
  // place 9 and the Russian list at place 10. Another rule ahead of them shifts both indexes.
  ASSERT_EQ(11u, rules.size());
  EXPECT_EQ(Strs(heavy), rules[9].at("domain_suffix"));
  EXPECT_EQ(Strs(ru), rules[10].at("domain_suffix"));
  // The DNS section sends the same lists to the local resolver.
  const Value& dnsRules = doc.at("dns").at("rules");
  ASSERT_EQ(4u, dnsRules.size());
  EXPECT_EQ(Strs(heavy), dnsRules[2].at("domain_suffix"));
  EXPECT_EQ(Strs(ru), dnsRules[3].at("domain_suffix"));
}

TEST(SingboxConfig, AIDomainsAreUsedAsReceived) {
  ConfigPayload cfg = Account();
  // The AI list is not merged through uniqueNonEmpty as the direct lists are: the padded spelling,
  // the repeat and the empty entry all reach the document. The core's own check then refuses an
  // empty entry.
  cfg.Routing.AIDomains = Strings{" openai.com", "openai.com", "", "claude.ai"};
  Value doc = Build(true, true, false, cfg);
  Value want = Strs(*cfg.Routing.AIDomains);
  const Value* ai = RuleWith(doc.at("route").at("rules"), "domain_suffix", "AI-Out");
  ASSERT_NE(nullptr, ai);
  EXPECT_EQ(want, ai->at("domain_suffix"));
  // Place 0 is the AAAA rule and place 1 the Telegram rule, which is there because the main VPN is
  // on.
  EXPECT_EQ(want, doc.at("dns").at("rules")[2].at("domain_suffix"));
  EXPECT_EQ("remote", doc.at("dns").at("rules")[2].at("server"));
}

// ---- Rule sets ----

TEST(SingboxConfig, RuleSetsFoundInTheResourceDirectory) {
  // Tags come out in a fixed order, whatever the order in which the files were created. The tag
  // geosite-ru belongs to the file geosite-category-ru.srs, so a file called geosite-ru.srs is not
  // picked up.
  static const struct {
    const char* name;
    Strings files;  // created in the resource directory
    Strings tags;
    Strings geosite;
  } cases[] = {
      {"none", {}, {}, {}},
      {"geoip only", {"geoip-ru.srs", "geoip-cn.srs"}, {"geoip-ru", "geoip-cn"}, {}},
      {"all four", {"geoip-cn.srs", "geosite-cn.srs", "geoip-ru.srs", "geosite-category-ru.srs"},
       {"geosite-ru", "geoip-ru", "geosite-cn", "geoip-cn"}, {"geosite-ru", "geosite-cn"}},
      {"geosite-cn only", {"geosite-cn.srs"}, {"geosite-cn"}, {"geosite-cn"}},
      {"wrong names", {"geosite-ru.srs", "GEOIP-RU.SRS", "geoip-ru.json"}, {}, {}},
  };
  const std::map<std::string, std::string> fileOf = {
      {"geosite-ru", "geosite-category-ru.srs"}, {"geoip-ru", "geoip-ru.srs"},
      {"geosite-cn", "geosite-cn.srs"}, {"geoip-cn", "geoip-cn.srs"}};
  for (const auto& c : cases) {
    testing::TempDir res;
    for (const std::string& f : c.files) testing::WriteAll(res.Join(f), "");
    Value doc = Build(true, true, true, Account(), res.path());
    const Value& route = doc.at("route");
    const Value& rules = route.at("rules");
    const Value& dnsRules = doc.at("dns").at("rules");
    if (c.tags.empty()) {
      EXPECT_FALSE(route.contains("rule_set")) << c.name;
      EXPECT_FALSE(rules.back().contains("rule_set")) << c.name;
      EXPECT_FALSE(dnsRules.back().contains("rule_set")) << c.name;
      continue;
    }
    Value decls = Value::array();
    for (const std::string& tag : c.tags) {
      Value d = Value::object();
      d["tag"] = tag;
      d["type"] = "local";
      d["format"] = "binary";
      d["path"] = res.path() + "/" + fileOf.at(tag);
      decls.push_back(d);
    }
    EXPECT_EQ(decls, route.at("rule_set")) << c.name;
    EXPECT_EQ(RouteRuleNamed("rule-set", c.tags), rules.back()) << c.name;
    // The DNS rule takes only the geosite sets, since a query carries a name and not yet an
    // address. With the geoip files alone the route gets its rule and the DNS section gets none.
    if (c.geosite.empty()) {
      EXPECT_FALSE(dnsRules.back().contains("rule_set")) << c.name;
    } else {
      Value want = Value::object();
      want["rule_set"] = c.geosite;
      want["server"] = "local";
      EXPECT_EQ(want, dnsRules.back()) << c.name;
    }
  }
}

TEST(SingboxConfig, RuleSetPathIsJoinedCleanAndFollowsLinks) {
  testing::TempDir res;
  ASSERT_EQ(0, ::mkdir(res.Join("sub").c_str(), 0755));
  testing::WriteAll(res.Join("sub/geoip-ru.srs"), "");
  testing::WriteAll(res.Join("target.srs"), "");
  // Three candidates are prepared: a plain file, a link to an existing file and a link to a
  // missing one. The first two make up the expected count of 2. Their paths keep the name of the
  // link, not that of its target.
  ASSERT_EQ(0, ::symlink(res.Join("target.srs").c_str(), res.Join("sub/geoip-cn.srs").c_str()));
  ASSERT_EQ(0, ::symlink(res.Join("missing.srs").c_str(), res.Join("sub/geosite-cn.srs").c_str()));

  Value route = Build(true, false, false, Account(), res.path() + "//sub/./").at("route");
  ASSERT_EQ(2u, route.at("rule_set").size());
  EXPECT_EQ(res.path() + "/sub/geoip-ru.srs", route.at("rule_set")[0].at("path"));
  // A link is followed: a live one counts, a dangling one does not.
  EXPECT_EQ(res.path() + "/sub/geoip-cn.srs", route.at("rule_set")[1].at("path"));
  EXPECT_EQ(Strs({"geoip-ru", "geoip-cn"}), route.at("rules").back().at("rule_set"));
}

// ---- DNS ----

TEST(SingboxConfig, DNSFollowsTheModes) {
  // With both modes on, the servers belong to the Telegram, AI, heavy and Russian lists, in that
  // order. The remote server is declared in every row; with both modes off no rule uses it and the
  // final server is local. It goes through Proxy when the main VPN is on and through AI-Out
  // otherwise.
  static const struct {
    const char* name;
    bool vpnOn, aiOn;
    Strings servers;  // DNS rule servers in order, after the AAAA rule
    const char* detour;
    const char* final;
  } cases[] = {
      {"main and AI", true, true, {"remote", "remote", "local", "local"}, "Proxy", "remote"},
      {"main only", true, false, {"remote", "local", "local"}, "Proxy", "remote"},
      {"AI only", false, true, {"remote", "local", "local"}, "AI-Out", "local"},
      {"both off", false, false, {"local", "local"}, "AI-Out", "local"},
  };
  for (const auto& c : cases) {
    Value dns = Build(c.vpnOn, c.aiOn, false, Account()).at("dns");
    Value servers = ParseJSON(std::string(R"([
      {"type": "tcp", "tag": "remote", "server": "8.8.8.8", "detour": ")") + c.detour + R"("},
      {"type": "local", "tag": "local"}])");
    EXPECT_EQ(servers, dns.at("servers")) << c.name;
    EXPECT_EQ(c.final, dns.at("final")) << c.name;
    EXPECT_EQ("ipv4_only", dns.at("strategy")) << c.name;
    EXPECT_EQ(4u, dns.size()) << c.name;
    const Value& rules = dns.at("rules");
    ASSERT_EQ(c.servers.size() + 1, rules.size()) << c.name;
    // The core answers AAAA queries itself, with success and no address, and forwards none of
    // them. The rule has to be first, or a domain rule ahead of it would send such a query to a
    // server.
    EXPECT_EQ(ParseJSON(R"({"query_type": ["AAAA"], "action": "predefined", "rcode": "NOERROR"})"),
              rules[0]) << c.name;
    for (size_t i = 0; i < c.servers.size(); ++i) {
      EXPECT_EQ(c.servers[i], rules[i + 1].at("server")) << c.name << " rule " << i + 1;
    }
    if (c.vpnOn) {
      EXPECT_EQ(Strs(telegramDomains()), rules[1].at("domain_suffix")) << c.name;
    }
  }
}

// ---- TUN inbound ----

TEST(SingboxConfig, RelayExclusions) {
  std::string skipped(skippedRelayAddress);
  // The exclusion list drops only entries that are exactly empty or exactly the skipped address.
  // It neither strips nor removes repeats, so the skipped address with a space behind it is kept,
  // and a single space becomes " /32". When nothing is left, the key is omitted instead of holding
  // an empty array.
  const struct {
    const char* name;
    std::optional<Strings> relays;
    std::optional<Strings> want;  // nullopt: no "route_exclude_address"
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", Strings{}, std::nullopt},
      {"only empty and skipped", Strings{"", skipped, ""}, std::nullopt},
      {"kept twice, in order", Strings{"198.51.100.20", "192.0.2.7", "198.51.100.20"},
       Strings{"198.51.100.20/32", "192.0.2.7/32", "198.51.100.20/32"}},
      {"not stripped", Strings{"198.51.100.20 ", skipped + " "},
       Strings{"198.51.100.20 /32", skipped + " /32"}},
      {"blank is not empty", Strings{" "}, Strings{" /32"}},
  };
  for (const auto& c : cases) {
    ConfigPayload cfg = Account();
    cfg.Routing.RelayIPs = c.relays;
    Value tun = Build(true, true, true, cfg).at("inbounds")[0];
    if (!c.want) {
      EXPECT_FALSE(tun.contains("route_exclude_address")) << c.name;
    } else {
      // The null default turns a missing key into an ordinary failed comparison that names the
      // case, instead of an exception.
      EXPECT_EQ(Strs(*c.want), tun.value("route_exclude_address", Value())) << c.name;
    }
  }
}

TEST(SingboxConfig, InterfaceNameOnlyOnLinux) {
  // The platform name is compared exactly: another letter case or a trailing space counts as a
  // different platform and leaves the interface unnamed.
  static const struct {
    const char* platform;
    bool named;
  } cases[] = {{"darwin", false}, {"linux", true}, {"Linux", false}, {"linux ", false}, {"", false}};
  for (const auto& c : cases) {
    Value tun = Build(true, false, false, Account(), "", c.platform).at("inbounds")[0];
    if (c.named) {
      EXPECT_EQ("Quenvar", tun.value("interface_name", "")) << c.platform;
    } else {
      EXPECT_FALSE(tun.contains("interface_name")) << c.platform;
    }
  }
}

// ---- Built-in lists ----

TEST(BuiltinLists, EntriesAreDistinctAndClean) {
  // The sizes are written out, so adding or removing a built-in entry means updating its count
  // here.
  static const struct {
    const char* name;
    const std::vector<std::string>& list;
    size_t size;
  } lists[] = {
      {"telegramCIDRs", telegramCIDRs(), 9},
      {"telegramDomains", telegramDomains(), 7},
      {"dohHosts", dohHosts(), 7},
      {"publicResolverCIDRs", publicResolverCIDRs(), 4},
      {"operatorDomains", operatorDomains(), 4},
      {"builtinRUDomains", builtinRUDomains(), 101},
  };
  for (const auto& l : lists) {
    EXPECT_EQ(l.size, l.list.size()) << l.name;
    // Whatever uniqueNonEmpty would change, the document would not carry the
    // list element for element.
    EXPECT_EQ(l.list, uniqueNonEmpty({l.list})) << l.name;
    for (const std::string& e : l.list) {
      for (char ch : e) {
        // Upper case is ruled out because uniqueNonEmpty does not fold it, and a second spelling
        // would stay as a separate entry. A colon is not accepted either, so an IPv6 range in one
        // of the lists would fail here.
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(ch)) ||
                    std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' ||
                    ch == '/')
            << l.name << ": " << e;
      }
    }
  }
  EXPECT_EQ("149.154.160.0/20", telegramCIDRs().front());
  EXPECT_EQ("185.76.151.0/24", telegramCIDRs().back());
  EXPECT_EQ((Strings{"8.8.8.8/32", "8.8.4.4/32", "1.1.1.1/32", "1.0.0.1/32"}), publicResolverCIDRs());
  // Takes its two iterators from separate calls, which is valid only as long as the function
  // returns a reference to one and the same list.
  EXPECT_EQ((Strings{"ru", "su", "xn--p1ai", "moscow", "tatar"}),
            Strings(builtinRUDomains().begin(), builtinRUDomains().begin() + 5));
}

// ---- Whole documents ----

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again: "a" to "aa" turns "ab" into "aab" and stops. The pattern must not be empty, as
  // it would then be found forever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Golden documents hold placeholders for the build-time settings and the
// temporary resource directory, so that they hold for any build.
std::string ExpandGolden(std::string text, const std::string& resDir) {
  text = Replace(text, "@RES_DIR@", resDir);
  text = Replace(text, "@CONNECTIVITY_CHECK_URL@", std::string(connectivityCheckURL));
  text = Replace(text, "@SKIPPED_RELAY_ADDRESS@", std::string(skippedRelayAddress));
  // Placeholders count from 1 and end in "@", so number 1 cannot match the beginning of number 10.
  // A number beyond the list stays in the text and makes the comparison fail.
  for (size_t i = 0; i < operatorDomains().size(); ++i) {
    text = Replace(text, "@OPERATOR_DOMAIN_" + std::to_string(i + 1) + "@", operatorDomains()[i]);
  }
  return text;
}

TEST(SingboxConfig, WholeDocuments) {
  ConfigPayload full = Account();
  full.Routing.DirectIPs = Strings{" 192.0.2.55 ", "192.0.2.56", ""};
  full.Routing.RelayIPs = Strings{"198.51.100.20", std::string(skippedRelayAddress), "192.0.2.56", ""};
  full.Routing.DirectHeavyDomains = Strings{"steamcontent.com", std::string(operatorDomains()[1])};
  full.Routing.DirectRUDomains = Strings{"lenta.ru", "ya.ru"};

  ConfigPayload aiOnly = Account();
  // The node fi1 has a name the generator builds no outbounds for, but its host still belongs in
  // the direct address rule. Lists that are absent and a list that is present but empty are mixed
  // here on the same account.
  aiOnly.Nodes = std::map<std::string, NodeConfig>{{"ru1", Ru1()}, {"fi1", Ru3()}};
  aiOnly.Device.Hy2Password = "";
  aiOnly.Routing.RelayIPs = std::nullopt;
  aiOnly.Routing.DirectIPs = Strings{};
  aiOnly.Routing.DirectHeavyDomains = std::nullopt;
  aiOnly.Routing.DirectRUDomains = std::nullopt;
  aiOnly.Routing.AIDomains = Strings{"openai.com"};

  ConfigPayload noNodes = Account();
  noNodes.Nodes = std::map<std::string, NodeConfig>{};
  noNodes.Routing = RoutingConfig{};

  const struct {
    const char* golden;
    bool vpnOn, aiOn, abOn;
    const char* platform;
    Strings ruleSetFiles;
    // A reference, so the three payloads above must be complete before the table is used and must
    // outlive it.
    const ConfigPayload& cfg;
  } cases[] = {
      {"full.json", true, true, true, "darwin",
       {"geosite-category-ru.srs", "geoip-ru.srs", "geosite-cn.srs", "geoip-cn.srs"}, full},
      {"ai_only_linux.json", false, true, false, "linux", {}, aiOnly},
      {"no_nodes.json", true, false, true, "darwin", {"geoip-ru.srs", "geoip-cn.srs"}, noNodes},
  };
  for (const auto& c : cases) {
    testing::TempDir res;
    for (const std::string& f : c.ruleSetFiles) testing::WriteAll(res.Join(f), "");
    std::string got = json::WriteIndented(
        BuildSingboxConfig(c.vpnOn, c.aiOn, c.abOn, res.path(), c.platform, c.cfg));
    std::string goldenPath = std::string(QUENVAR_SOURCE_DIR) + "/tests/fixtures/singbox/" + c.golden;
    // An empty text has to be kept away from back(), which is undefined on an empty string.
    std::string want = ExpandGolden(testing::ReadAll(goldenPath), res.path());
    // The file ends with a line feed for editors; the document does not.
    if (!want.empty() && want.back() == '\n') want.pop_back();
    // Compares text, not parsed values, so indentation, key order and number format count as well.
    if (want != got) {
      // Left beside the build for diffing against the golden.
      std::string actual = std::string(QUENVAR_BINARY_DIR) + "/singbox-golden-" + c.golden;
      // The written document holds the real directory and build settings. To make a new golden
      // from it, the placeholders have to be put back first.
      testing::WriteAll(actual, got);
      ADD_FAILURE() << goldenPath << " differs (or is missing); the document is in " << actual;
    }
  }
}

// ---- What a start adds ----

TEST(SingboxConfig, CoreAPIOpensOnLoopbackOnlyForNoPage) {
  Value doc = Build(true, true, false, Account());
  AddCoreAPI({.port = 39211, .secret = "6b1f0c"}, &doc);
  EXPECT_EQ(ParseJSON(R"({"clash_api": {"external_controller": "127.0.0.1:39211",
      "secret": "6b1f0c", "access_control_allow_origin": ["http://core-api.invalid"]}})"),
            doc.at("experimental"));
  // The rest of the document is untouched.
  doc.erase("experimental");
  EXPECT_EQ(Build(true, true, false, Account()), doc);
}

TEST(SingboxConfig, WithoutIPv6TheTunnelKeepsItsIPv4Address) {
  Value doc = Build(true, true, false, Account());
  // Copied before the call, because DropTunIPv6 changes the document in place. Comparing whole
  // documents also shows that nothing but the address list was touched, and that the list stays an
  // array with a single entry.
  Value want = doc;
  want["inbounds"][0]["address"] = Value::array({"172.19.2.1/30"});
  DropTunIPv6(&doc);
  EXPECT_EQ(want, doc);
}

}  // namespace
}  // namespace quenvar
