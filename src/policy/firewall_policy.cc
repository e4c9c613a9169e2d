#include "policy/firewall_policy.h"

#include "util/text.h"

namespace quenvar {
namespace {

// The local network: the private and link-local ranges, multicast and the
// limited broadcast (IPv4); link-local, unique-local and multicast (IPv6).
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

}  // namespace

std::string NftablesScript(const FirewallState& state) {
  const std::string table = "table " + std::string(platform::kNftFamily) + " " +
                            std::string(platform::kNftTable);
  std::string s = table + "\ndelete " + table + "\n";
  if (!state.blocking) return s;
  const std::string_view tunnel = state.tunnelInterface;
  s += table + " {\n";
  s += "\tchain output {\n";
  s += "\t\ttype filter hook output priority filter; policy drop;\n";
  s += "\t\toifname \"lo\" accept\n";
  if (state.corePasses) s += StringPrintf("\t\tmeta mark 0x%08x accept\n", platform::kCoreMark);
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
  return "block drop out quick all\n";  // placeholder until the pf rules are written
}

}  // namespace quenvar
