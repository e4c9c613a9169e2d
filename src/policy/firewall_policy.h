// The block that keeps traffic from leaving outside the tunnel (a kill
// switch): what it lets through at one moment, and the rules that say so on
// each system. Pure text from a state; platform/firewall.h puts it in force.
//
// While the main VPN is wanted (the user connected and has neither
// disconnected nor signed out), in every phase of the tunnel and across an
// abrupt end of the program, packets may leave only
//   - into the tunnel's interface and to loopback;
//   - to the local network (the private and link-local ranges, multicast,
//     DHCP, IPv6 neighbour discovery), DNS excepted;
//   - from the core's own sockets (what carries the tunnel, and what its
//     routing sends direct): on Linux by the mark the core gives every socket
//     (kCoreMark), on macOS by user while a core runs;
//   - from this program's requests to the account service (kServiceMark on
//     Linux; on macOS, where pf cannot tell them from other root sockets,
//     root's HTTPS while no core runs), with their name lookups.
// Nothing else passes, IPv4 and IPv6 alike. The exit address probe and the
// network check are made through the tunnel's interface only (they are the
// proof that it works) and never pass otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/firewall.h"

namespace quenvar {

// What the block has to let through now.
struct FirewallState {
  // The main VPN is wanted: everything but the above is blocked. When false
  // there is no block at all and the rules are removed.
  bool blocking = false;
  // A core process runs (from just before its spawn until it is reaped): its
  // sockets pass.
  bool corePasses = false;
  // The tunnel's interface (the one holding the tunnel's address), once the
  // core has made it; empty before.
  std::string tunnelInterface = std::string();
  bool operator==(const FirewallState&) const = default;
};

// An nft script (for `nft -f`) for the program's table (platform::kNftTable)
// that makes the kernel's rules match state in
// one transaction: the table is created (so that the delete that follows
// cannot fail), deleted, and, when blocking, made anew.
std::string NftablesScript(const FirewallState& state);

// The rules of the program's pf anchor (platform::kPfAnchor), in pf.conf's
// grammar as macOS's pfctl reads it (`pfctl -a kPfAnchor -f FILE`); empty when
// not blocking. Quick rules, the first match decides: the passes, DNS blocked
// outside the tunnel, the local network's passes, and a block of all else. A
// tunnel interface that is not a utun name gets no pass.
std::string PfAnchorRules(const FirewallState& state);

}  // namespace quenvar
