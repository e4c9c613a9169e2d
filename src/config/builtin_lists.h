// Routing data compiled into the program: the fixed lists that every core
// configuration document carries, and the deployment values the generator uses.
//
// Every list is built once, on first use, and never changes afterwards, so the
// references may be read from any thread without a lock. The document copies
// each list in the order held here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace quenvar {

// The Telegram messenger's IPv4 networks (CIDR), sent through "Proxy".
const std::vector<std::string>& telegramCIDRs();
// The Telegram messenger's domains (suffixes), sent through "Proxy" and
// resolved by the remote DNS server.
const std::vector<std::string>& telegramDomains();
// Host names of public DNS-over-HTTPS resolvers (exact names), rejected so that
// browsers fall back to the resolver the core controls.
const std::vector<std::string>& dohHosts();
// The public resolvers' own addresses as /32 ranges, rejected on the DoH and
// DoT ports for the same reason.
const std::vector<std::string>& publicResolverCIDRs();
// The operator's own domains, always direct; from the build-time setting.
const std::vector<std::string>& operatorDomains();
// Russian destinations (suffixes or bare top-level labels), always direct.
const std::vector<std::string>& builtinRUDomains();

// The address both selection groups probe; answers 204 over plain HTTP.
inline constexpr std::string_view connectivityCheckURL = settings::kConnectivityCheckURL;
// The relay address that stays inside the tunnel's routes even when the
// account lists it among its relays.
inline constexpr std::string_view skippedRelayAddress = settings::kSkippedRelayAddress;

}  // namespace quenvar
