// The sing-box core configuration document, built from the account's
// configuration and the user's three modes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_config.h"
#include "json/json.h"

namespace quenvar {

// The tunnel's own addresses: one IPv4 and one unique-local IPv6 network.
inline constexpr std::string_view kTunAddress4 = "172.19.2.1/30";
inline constexpr std::string_view kTunAddress6 = "fdfe:dcba:9876::1/126";

// The two selection groups of the document: the main traffic's and the AI
// path's. The core's control API reports them by these names.
inline constexpr char kProxyGroup[] = "Proxy";
inline constexpr char kAIGroup[] = "AI-Out";

// Returns the whole core configuration document: an object with exactly the
// keys "dns", "inbounds", "log", "outbounds" and "route". Every object in it is
// a map, so the keys serialise in ascending byte order.
//
//   vpnOn     main VPN: foreign traffic through the "Proxy" group, Russian,
//             private, operator and relay destinations direct
//   aiOn      AI path: the account's AI domains through the "AI-Out" group
//   abOn      protected relays: the nodes' Hysteria2 outbounds join "Proxy"
//   resDir    directory searched for the compiled rule-set files
//   platform  "linux" names the TUN interface; any other text leaves it unnamed
//   cfg       the account configuration; only nodes, device and routing are read
//
// Values are copied as received (no validation, no defaults), so the core's own
// check is what rejects an unusable document: an account with neither "ru3"
// nor "ru1" yields selection groups whose "outbounds" are null, which the core
// refuses. A Hysteria2 outbound carries "obfs" only when the node has an
// obfuscation password, because the core refuses an empty one.
//
// The only outside state read is whether the rule-set files exist. Never fails;
// holds no lock and may run on any thread.
json::Value BuildSingboxConfig(bool vpnOn, bool aiOn, bool abOn, const std::string& resDir,
                               const std::string& platform, const ConfigPayload& cfg);

// The core's control API for one run of the core: its port on 127.0.0.1 and
// the secret every request must carry.
struct CoreAPIEndpoint {
  int port = 0;
  std::string secret;
};

// Adds to a document the "experimental" section that opens the core's control
// API (its Clash-compatible one) on 127.0.0.1:port only, behind the secret, and
// allows no web page to read its answers.
void AddCoreAPI(const CoreAPIEndpoint& endpoint, json::Value* doc);

// Has the core give every socket it opens this mark (route.default_mark), by
// which the host's block against leaks lets the core's own traffic pass; the
// mark changes nothing of how the core routes. For hosts whose packet filter
// tells sockets apart by mark (Linux).
void MarkCoreSockets(uint32_t mark, json::Value* doc);

// Leaves the TUN inbound with its IPv4 address alone, for a host whose kernel
// has IPv6 switched off: such a kernel refuses the IPv6 address (and the core
// would not start), and carries no IPv6 that could pass beside the tunnel.
void DropTunIPv6(json::Value* doc);

// Merges the lists, in argument order and each in its own order, into one list:
// every element stripped of leading and trailing Unicode white space, empty
// results dropped, and a text kept only at its first occurrence (exact byte
// comparison, so letter case matters). Linear in the total size of the input.
// For example the lists [" a ", "b"] and ["a", "", "c"] merge to ["a", "b", "c"].
std::vector<std::string> uniqueNonEmpty(std::initializer_list<std::span<const std::string>> lists);
// The same, as views into the lists (which must outlive the result).
std::vector<std::string_view> uniqueNonEmptyViews(
    std::initializer_list<std::span<const std::string>> lists);

}  // namespace quenvar
