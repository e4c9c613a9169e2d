#include "policy/firewall_policy.h"

#include "util/text.h"

namespace quenvar {
namespace {

// The local network: the private and link-local ranges, multicast and the
// limited broadcast (IPv4); link-local, unique-local and multicast (IPv6).
// Written alike as an nft set and as a pf list.
constexpr char kLocal4[] =
    "{ 10.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/4, "
    "255.255.255.255 }";
constexpr char kLocal6[] = "{ fc00::/7, fe80::/10, ff00::/8 }";

// The rules that both the program's own packets (output) and those the host
// forwards for others (containers, virtual machines) go through. DNS leaves
// only through the tunnel, even to a resolver on the local network.
std::string LocalRules(std::string_view tunnel) {
  std::string r;
  if (!tunnel.empty()) {
    r += StringPrintf("\t\toifname \"%.*s\" accept\n", static_cast<int>(tunnel.size()),
                      tunnel.data());
  }
  r += "\t\tmeta l4proto { tcp, udp } th dport 53 drop\n";
  // DHCP and DHCPv6 (a renewal may go to the server's unicast address).
  r += "\t\tudp sport 68 udp dport 67 accept\n";
  r += "\t\tudp sport 546 udp dport 547 accept\n";
  r += StringPrintf("\t\tip daddr %s accept\n", kLocal4);
  r += StringPrintf("\t\tip6 daddr %s accept\n", kLocal6);
  // Neighbour discovery and router solicitation, also to a neighbour's
  // global address.
  r += "\t\ticmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
       "nd-neighbor-advert, nd-redirect } accept\n";
  return r;
}

// A utun name as macOS gives it ("utun" and the unit number): anything else
// is never written into the rules, so that a strange name cannot add rules of
// its own; the block then passes nothing into it.
bool IsUtunName(std::string_view name) {
  constexpr std::string_view kPrefix = "utun";
  if (name.size() <= kPrefix.size() || name.size() > kPrefix.size() + 5 ||
      name.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  for (char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A pass rule's ending. Loading the rules ends the states of the connections
// under way (platform/firewall.h), so a connection the rules still let through
// carries on only if its next packet, whatever its TCP flags, can make a new
// state: pf's default for a pass rule (flags S/SA) would take only the first
// packet of a connection.
constexpr char kKeepAnyState[] = " flags any keep state\n";

// A pass out rule: quick, so that the first rule that matches decides.
std::string PfPass(std::string_view rest, std::string_view ending = kKeepAnyState) {
  std::string r = "pass out quick ";
  r += rest;
  r += ending;
  return r;
}

}  // namespace

namespace {

// An interface name as the kernel gives them, fit to stand in a rule's
// quotes; any other is taken for none (nothing is let into it).
bool PlainInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string NftablesScript(const FirewallState& state) {
  const std::string table = "table " + std::string(platform::kNftFamily) + " " +
                            std::string(platform::kNftTable);
  std::string s = table + "\ndelete " + table + "\n";
  if (!state.blocking) return s;
  const std::string_view tunnel =
      PlainInterfaceName(state.tunnelInterface) ? std::string_view(state.tunnelInterface) : "";
  s += table + " {\n";
  s += "\tchain output {\n";
  s += "\t\ttype filter hook output priority filter; policy drop;\n";
  s += "\t\toifname \"lo\" accept\n";
  // Only the core's sockets carry its mark, so the pass lets nothing through
  // while no core runs, and stays through a core's restart: a restart costs
  // no change of the rules.
  s += StringPrintf("\t\tmeta mark 0x%08x accept\n", platform::kCoreMark);
  s += StringPrintf("\t\tmeta mark 0x%08x accept\n", platform::kServiceMark);
  // The account service's name lookups: the C library's resolver opens
  // sockets of its own, which the program cannot mark, so a root process's
  // DNS query passes (its query only: its traffic is blocked like any other).
  s += "\t\tmeta skuid 0 meta l4proto { tcp, udp } th dport 53 accept\n";
  s += LocalRules(tunnel);
  s += "\t}\n";
  s += "\tchain forward {\n";
  s += "\t\ttype filter hook forward priority filter; policy drop;\n";
  if (!tunnel.empty()) {
    s += StringPrintf("\t\tiifname \"%.*s\" accept\n", static_cast<int>(tunnel.size()),
                      tunnel.data());
  }
  s += LocalRules(tunnel);
  s += "\t}\n";
  s += "}\n";
  return s;
}

std::string PfAnchorRules(const FirewallState& state) {
  if (!state.blocking) return "";
  std::string r;
  r += PfPass("on lo0 all");
  if (IsUtunName(state.tunnelInterface)) r += PfPass("on " + state.tunnelInterface + " all");
  if (state.corePasses) {
    // The core runs as root, as this program does: pf tells sockets apart by
    // user only (and only for TCP and UDP), so everything of root's passes
    // while a core runs.
    r += PfPass("proto { tcp, udp } from any to any user root");
  } else {
    // With no core, the program's requests to the account service (HTTPS) and
    // their name lookups still pass: root's TCP to port 443 and root's DNS,
    // and the DNS of mDNSResponder, which makes the lookups of every process
    // on macOS. So while no core runs, any root process can reach any host's
    // port 443 outside the tunnel, and every process's names are resolved
    // outside it (the names leak, the traffic does not). The exit address
    // probe and the network check are bound to the tunnel's interface, so
    // they cannot use these passes: what they reach, they reach through the
    // tunnel.
    r += PfPass("proto tcp from any to any port 443 user root");
    r += PfPass("proto { tcp, udp } from any to any port 53 user { root, _mdnsresponder }");
  }
  // DNS leaves only through the tunnel (or from the passes above), even to a
  // resolver on the local network.
  r += "block drop out quick proto { tcp, udp } from any to any port 53\n";
  // DHCP and DHCPv6 (a renewal may go to the server's unicast address).
  r += PfPass("inet proto udp from any port 68 to any port 67", " keep state\n");
  r += PfPass("inet6 proto udp from any port 546 to any port 547", " keep state\n");
  r += PfPass(std::string("inet from any to ") + kLocal4);
  r += PfPass(std::string("inet6 from any to ") + kLocal6);
  // Router solicitation and advertisement, neighbour solicitation and
  // advertisement, redirect: also to a neighbour's global address.
  r += PfPass("inet6 proto icmp6 all icmp6-type { 133, 134, 135, 136, 137 }", " keep state\n");
  // Everything else, IPv4 and IPv6.
  r += "block drop out quick all\n";
  return r;
}

}  // namespace quenvar
