#include "config/singbox_config.h"

#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <unordered_set>

#include "config/builtin_lists.h"
#include "platform/files.h"
#include "platform/firewall.h"
#include "util/text.h"

namespace quenvar {
namespace {

using json::Value;

// Tags that tie the sections together: route rules and DNS servers name the
// outbounds, the route names the local resolver.
constexpr char kDirectTag[] = "direct";
constexpr char kRemoteDNSTag[] = "remote";
constexpr char kLocalDNSTag[] = "local";

// The nodes that get outbounds, in document order. Other entries of the
// account's node map only contribute their hosts to the direct addresses.
constexpr const char* nodeKeys[] = {"ru3", "ru1"};

struct RuleSetCandidate {
  const char* tag;
  const char* file;
};

// Compiled rule sets looked for in the resource directory, in document order.
constexpr RuleSetCandidate ruleSetCandidates[] = {
    {"geosite-ru", "geosite-category-ru.srs"},
    {"geoip-ru", "geoip-ru.srs"},
    {"geosite-cn", "geosite-cn.srs"},
    {"geoip-cn", "geoip-cn.srs"},
};

constexpr std::string_view kGeositePrefix = "geosite-";

std::span<const std::string> Items(const StringList& list) {
  if (!list) return {};
  return *list;
}

Value StringArray(std::span<const std::string> items) {
  Value a = Value::array();
  auto& elements = a.get_ref<Value::array_t&>();
  elements.reserve(items.size());
  for (const std::string& s : items) elements.emplace_back(s);
  return a;
}

// The texts, each followed by suffix.
Value StringArray(std::span<const std::string_view> items, std::string_view suffix = {}) {
  Value a = Value::array();
  auto& elements = a.get_ref<Value::array_t&>();
  elements.reserve(items.size());
  for (std::string_view s : items) {
    std::string text(s);
    text += suffix;
    elements.emplace_back(std::move(text));
  }
  return a;
}

// ---- Outbounds ----

Value VlessOutbound(const std::string& tag, const NodeConfig& node, int64_t port,
                    const DeviceConfig& device) {
  Value reality = Value::object();
  reality["enabled"] = true;
  reality["public_key"] = node.PBK;
  reality["short_id"] = node.SID;

  Value utls = Value::object();
  utls["enabled"] = true;
  utls["fingerprint"] = "chrome";

  Value tls = Value::object();
  tls["enabled"] = true;
  tls["server_name"] = node.SNI;
  tls["utls"] = std::move(utls);
  tls["reality"] = std::move(reality);

  Value out = Value::object();
  out["type"] = "vless";
  out["tag"] = tag;
  out["server"] = node.Host;
  out["server_port"] = port;
  out["uuid"] = device.VlessUUID;
  out["flow"] = "xtls-rprx-vision";
  out["tls"] = std::move(tls);
  return out;
}

Value Hysteria2Outbound(const std::string& tag, const NodeConfig& node,
                        const DeviceConfig& device) {
  Value tls = Value::object();
  tls["enabled"] = true;
  tls["server_name"] = node.SNI;
  // The nodes present self-signed certificates.
  tls["insecure"] = true;

  Value out = Value::object();
  out["type"] = "hysteria2";
  out["tag"] = tag;
  out["server"] = node.Host;
  out["server_port"] = node.Hy2;
  out["password"] = device.Hy2Password;
  // The core refuses an obfuscation object without a password, so a node that
  // does not obfuscate gets none at all.
  if (!node.Hy2Obfs.empty()) {
    Value obfs = Value::object();
    obfs["type"] = "salamander";
    obfs["password"] = node.Hy2Obfs;
    out["obfs"] = std::move(obfs);
  }
  out["tls"] = std::move(tls);
  return out;
}

// An empty member list is written as null: the core then refuses the document
// ("missing tags"), which is how an account without usable nodes surfaces.
Value SelectionGroup(const char* tag, const std::vector<std::string>& members) {
  Value group = Value::object();
  group["type"] = "urltest";
  group["tag"] = tag;
  group["outbounds"] = members.empty() ? Value(nullptr) : StringArray(members);
  group["url"] = std::string(connectivityCheckURL);
  group["interval"] = "1m";
  group["tolerance"] = 150;
  return group;
}

const NodeConfig* FindNode(const ConfigPayload& cfg, const std::string& name) {
  if (!cfg.Nodes) return nullptr;
  auto it = cfg.Nodes->find(name);
  return it == cfg.Nodes->end() ? nullptr : &it->second;
}

Value BuildOutbounds(bool abOn, const ConfigPayload& cfg) {
  std::vector<Value> nodeOutbounds;
  std::vector<std::string> proxyMembers;
  std::vector<std::string> aiMembers;
  for (const char* name : nodeKeys) {
    const NodeConfig* found = FindNode(cfg, name);
    if (found == nullptr || found->Host.empty()) continue;
    const NodeConfig& node = *found;
    const std::string vlessTag = std::string(name) + "-vless";
    const std::string aiTag = std::string(name) + "-ai";
    const std::string hy2Tag = std::string(name) + "-hy2";

    nodeOutbounds.push_back(VlessOutbound(vlessTag, node, node.Vless, cfg.Device));
    nodeOutbounds.push_back(VlessOutbound(aiTag, node, node.AI, cfg.Device));
    const bool hasHy2 = node.Hy2 > 0 && !cfg.Device.Hy2Password.empty();
    if (hasHy2) nodeOutbounds.push_back(Hysteria2Outbound(hy2Tag, node, cfg.Device));

    proxyMembers.push_back(vlessTag);
    if (abOn && hasHy2) proxyMembers.push_back(hy2Tag);
    aiMembers.push_back(aiTag);
  }

  Value outbounds = Value::array();
  outbounds.push_back(SelectionGroup(kProxyGroup, proxyMembers));
  outbounds.push_back(SelectionGroup(kAIGroup, aiMembers));
  for (Value& o : nodeOutbounds) outbounds.push_back(std::move(o));
  Value direct = Value::object();
  direct["type"] = "direct";
  direct["tag"] = kDirectTag;
  outbounds.push_back(std::move(direct));
  return outbounds;
}

// ---- Route ----

// Lists shared by the route and the DNS section: views into the account, the
// built-in lists and the node hosts held here, all of which outlive the build.
struct MergedLists {
  MergedLists() = default;
  MergedLists(const MergedLists&) = delete;
  MergedLists& operator=(const MergedLists&) = delete;

  std::vector<std::string> nodeHosts;
  std::vector<std::string_view> heavyDomains;  // operator domains, then the account's
  std::vector<std::string_view> ruDomains;     // built-in Russian domains, then the account's
  std::vector<std::string_view> directHosts;   // direct, relay and node addresses (as /32)
};

void MergeLists(const ConfigPayload& cfg, MergedLists* m) {
  const RoutingConfig& routing = cfg.Routing;
  m->heavyDomains = uniqueNonEmptyViews({operatorDomains(), Items(routing.DirectHeavyDomains)});
  m->ruDomains = uniqueNonEmptyViews({builtinRUDomains(), Items(routing.DirectRUDomains)});
  // Every node's host, whatever its name, so that the tunnel never carries the
  // connections to its own servers.
  if (cfg.Nodes) {
    for (const auto& [name, node] : *cfg.Nodes) {
      if (!node.Host.empty()) m->nodeHosts.push_back(node.Host);
    }
  }
  m->directHosts =
      uniqueNonEmptyViews({Items(routing.DirectIPs), Items(routing.RelayIPs), m->nodeHosts});
}

struct RuleSets {
  Value declarations = Value::array();
  std::vector<std::string> tags;         // every rule set found, in candidate order
  std::vector<std::string> geositeTags;  // the domain rule sets among them
};

RuleSets FindRuleSets(const std::string& resDir) {
  RuleSets found;
  for (const RuleSetCandidate& c : ruleSetCandidates) {
    std::string path = platform::JoinPath({resDir, c.file});
    // Anything that cannot be queried is simply not there.
    if (!platform::PathExists(path)) continue;
    Value decl = Value::object();
    decl["tag"] = c.tag;
    decl["type"] = "local";
    decl["format"] = "binary";
    decl["path"] = std::move(path);
    found.declarations.push_back(std::move(decl));
    found.tags.emplace_back(c.tag);
    if (std::string_view(c.tag).starts_with(kGeositePrefix)) found.geositeTags.emplace_back(c.tag);
  }
  return found;
}

Value RouteRule(const char* matchKey, Value match, const char* outbound) {
  Value rule = Value::object();
  rule[matchKey] = std::move(match);
  rule["outbound"] = outbound;
  return rule;
}

Value BuildRoute(bool vpnOn, bool aiOn, const ConfigPayload& cfg, const MergedLists& m,
                 const RuleSets& ruleSets) {
  const StringList& aiDomains = cfg.Routing.AIDomains;
  Value rules = Value::array();

  Value sniff = Value::object();
  sniff["action"] = "sniff";
  rules.push_back(std::move(sniff));

  Value dns = Value::object();
  dns["protocol"] = "dns";
  dns["action"] = "hijack-dns";
  rules.push_back(std::move(dns));

  rules.push_back(RouteRule("ip_is_private", true, kDirectTag));

  if (vpnOn) {
    rules.push_back(RouteRule("ip_cidr", StringArray(telegramCIDRs()), kProxyGroup));
    rules.push_back(RouteRule("domain_suffix", StringArray(telegramDomains()), kProxyGroup));

    // Browsers that resolve over DoH would bypass the core's DNS; refusing the
    // well-known resolvers makes them fall back to the system resolver.
    Value doh = Value::object();
    doh["domain"] = StringArray(dohHosts());
    doh["action"] = "reject";
    rules.push_back(std::move(doh));

    Value resolvers = Value::object();
    resolvers["ip_cidr"] = StringArray(publicResolverCIDRs());
    resolvers["port"] = Value::array({443, 853});
    resolvers["action"] = "reject";
    rules.push_back(std::move(resolvers));
  }

  if (!m.directHosts.empty()) {
    rules.push_back(RouteRule("ip_cidr", StringArray(m.directHosts, "/32"), kDirectTag));
  }
  rules.push_back(RouteRule("protocol", "bittorrent", kDirectTag));
  if (!m.heavyDomains.empty()) {
    rules.push_back(RouteRule("domain_suffix", StringArray(m.heavyDomains), kDirectTag));
  }
  if (!m.ruDomains.empty()) {
    rules.push_back(RouteRule("domain_suffix", StringArray(m.ruDomains), kDirectTag));
  }
  if (aiOn && aiDomains && !aiDomains->empty()) {
    rules.push_back(RouteRule("domain_suffix", StringArray(*aiDomains), kAIGroup));
  }
  if (!ruleSets.tags.empty()) {
    rules.push_back(RouteRule("rule_set", StringArray(ruleSets.tags), kDirectTag));
  }

  Value route = Value::object();
  route["rules"] = std::move(rules);
  route["final"] = vpnOn ? kProxyGroup : kDirectTag;
  route["auto_detect_interface"] = true;
  route["default_domain_resolver"] = kLocalDNSTag;
  if (!ruleSets.declarations.empty()) route["rule_set"] = ruleSets.declarations;
  return route;
}

// ---- DNS, inbound, log ----

Value DNSRule(const char* matchKey, Value match, const char* server) {
  Value rule = Value::object();
  rule[matchKey] = std::move(match);
  rule["server"] = server;
  return rule;
}

Value BuildDNS(bool vpnOn, bool aiOn, const ConfigPayload& cfg, const MergedLists& m,
               const RuleSets& ruleSets) {
  const StringList& aiDomains = cfg.Routing.AIDomains;
  Value rules = Value::array();

  // Answered by the core itself: the nodes are reached and leave over IPv4, so
  // names resolve to IPv4 only; IPv6 to a literal address still enters the
  // tunnel and fails there when a node cannot carry it.
  Value aaaa = Value::object();
  aaaa["query_type"] = Value::array({"AAAA"});
  aaaa["action"] = "predefined";
  aaaa["rcode"] = "NOERROR";
  rules.push_back(std::move(aaaa));

  if (vpnOn) {
    rules.push_back(DNSRule("domain_suffix", StringArray(telegramDomains()), kRemoteDNSTag));
  }
  if (aiOn && aiDomains && !aiDomains->empty()) {
    rules.push_back(DNSRule("domain_suffix", StringArray(*aiDomains), kRemoteDNSTag));
  }
  if (!m.heavyDomains.empty()) {
    rules.push_back(DNSRule("domain_suffix", StringArray(m.heavyDomains), kLocalDNSTag));
  }
  if (!m.ruDomains.empty()) {
    rules.push_back(DNSRule("domain_suffix", StringArray(m.ruDomains), kLocalDNSTag));
  }
  if (!ruleSets.geositeTags.empty()) {
    rules.push_back(DNSRule("rule_set", StringArray(ruleSets.geositeTags), kLocalDNSTag));
  }

  // The remote resolver is always reached through a tunnel group: the main one
  // when it is up, otherwise the AI exit.
  Value remote = Value::object();
  remote["type"] = "tcp";
  remote["tag"] = kRemoteDNSTag;
  remote["server"] = "8.8.8.8";
  remote["detour"] = vpnOn ? kProxyGroup : kAIGroup;

  Value local = Value::object();
  local["type"] = "local";
  local["tag"] = kLocalDNSTag;

  Value servers = Value::array();
  servers.push_back(std::move(remote));
  servers.push_back(std::move(local));

  Value dns = Value::object();
  dns["servers"] = std::move(servers);
  dns["rules"] = std::move(rules);
  dns["strategy"] = "ipv4_only";
  dns["final"] = vpnOn ? kRemoteDNSTag : kLocalDNSTag;
  return dns;
}

Value BuildTunInbound(const std::string& platform, const ConfigPayload& cfg) {
  // The relays are reached outside the tunnel. The elements are taken as
  // received: only empty texts and the one relay that must stay routed through
  // the tunnel are left out.
  Value relayExcludeCIDRs = Value::array();
  for (const std::string& relay : Items(cfg.Routing.RelayIPs)) {
    if (relay.empty() || relay == skippedRelayAddress) continue;
    relayExcludeCIDRs.push_back(relay + "/32");
  }

  Value tun = Value::object();
  tun["type"] = "tun";
  tun["tag"] = "tun-in";
  // An IPv6 address too, so that the system routes IPv6 into the tunnel and the
  // rules decide it as they decide IPv4: without one, IPv6 would pass beside
  // the tunnel. A unique-local prefix, which the route sends direct as private.
  tun["address"] = Value::array({std::string(kTunAddress4), std::string(kTunAddress6)});
  tun["mtu"] = 1420;
  tun["auto_route"] = true;
  tun["strict_route"] = false;
  tun["stack"] = "mixed";
  if (!relayExcludeCIDRs.empty()) tun["route_exclude_address"] = std::move(relayExcludeCIDRs);
  if (platform == "linux") tun["interface_name"] = std::string(quenvar::platform::kLinuxTunnelInterface);
  return tun;
}

Value BuildLog() {
  Value log = Value::object();
  log["level"] = "warning";
  log["timestamp"] = true;
  return log;
}

}  // namespace

std::vector<std::string_view> uniqueNonEmptyViews(
    std::initializer_list<std::span<const std::string>> lists) {
  size_t total = 0;
  for (std::span<const std::string> list : lists) total += list.size();
  // The set's nodes come from one pool, freed at once at the end.
  std::pmr::monotonic_buffer_resource pool;
  std::pmr::unordered_set<std::string_view> taken(&pool);
  taken.reserve(total);
  std::vector<std::string_view> result;
  result.reserve(total);
  for (std::span<const std::string> list : lists) {
    for (const std::string& element : list) {
      std::string_view text = TrimSpace(element);
      if (text.empty()) continue;
      if (!taken.insert(text).second) continue;
      result.push_back(text);
    }
  }
  return result;
}

std::vector<std::string> uniqueNonEmpty(std::initializer_list<std::span<const std::string>> lists) {
  std::vector<std::string_view> views = uniqueNonEmptyViews(lists);
  return std::vector<std::string>(views.begin(), views.end());
}

void AddCoreAPI(const CoreAPIEndpoint& endpoint, json::Value* doc) {
  Value api = Value::object();
  api["external_controller"] = "127.0.0.1:" + std::to_string(endpoint.port);
  api["secret"] = endpoint.secret;
  // An empty list would let every origin read the answers. No page can have an
  // origin under the reserved .invalid name, so this one allows none.
  api["access_control_allow_origin"] = Value::array({"http://core-api.invalid"});
  Value experimental = Value::object();
  experimental["clash_api"] = std::move(api);
  (*doc)["experimental"] = std::move(experimental);
}

void MarkCoreSockets(uint32_t mark, json::Value* doc) {
  if (!doc->contains("route")) return;
  (*doc)["route"]["default_mark"] = mark;
}

void DropTunIPv6(json::Value* doc) {
  if (!doc->contains("inbounds")) return;
  for (Value& inbound : (*doc)["inbounds"]) {
    if (!inbound.contains("address")) continue;
    inbound["address"] = Value::array({std::string(kTunAddress4)});
  }
}

json::Value BuildSingboxConfig(bool vpnOn, bool aiOn, bool abOn, const std::string& resDir,
                               const std::string& platform, const ConfigPayload& cfg) {
  MergedLists merged;
  MergeLists(cfg, &merged);
  const RuleSets ruleSets = FindRuleSets(resDir);

  Value doc = Value::object();
  doc["outbounds"] = BuildOutbounds(abOn, cfg);
  doc["route"] = BuildRoute(vpnOn, aiOn, cfg, merged, ruleSets);
  doc["dns"] = BuildDNS(vpnOn, aiOn, cfg, merged, ruleSets);
  Value inbounds = Value::array();
  inbounds.push_back(BuildTunInbound(platform, cfg));
  doc["inbounds"] = std::move(inbounds);
  doc["log"] = BuildLog();
  return doc;
}

}  // namespace quenvar
