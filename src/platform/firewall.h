// The system's packet filter, as the block against leaks outside the tunnel
// uses it (policy/firewall_policy.h makes the rules' text): Linux nftables
// through `nft -f`, macOS pf through `pfctl` into an anchor of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace quenvar::platform {

// Linux: the nftables table that holds the block, one of its own, replaced
// whole by every change, so that a change is one transaction and removing the
// block removes every rule of ours.
inline constexpr std::string_view kNftFamily = "inet";
inline constexpr std::string_view kNftTable = "quenvar";

// The system's packet filter, and whether it tells sockets apart by mark.
enum class PacketFilter { kNftables, kPf };
extern const PacketFilter kPacketFilter;
extern const bool kSocketMarks;

// The marks by which the Linux rules tell sockets apart. The core sets its
// own on every socket it opens (route.default_mark in its document); the
// program sets the other on the sockets of its requests to the account
// service. The values are ours alone; nothing routes by them.
inline constexpr uint32_t kCoreMark = 0x71760001;
inline constexpr uint32_t kServiceMark = 0x71760002;

// The tunnel interface's name on Linux (the core's document names it).
inline constexpr std::string_view kLinuxTunnelInterface = "Quenvar";

// macOS: the pf anchor that holds it, a sub-anchor of com.apple/*, which the
// system's own ruleset evaluates.
inline constexpr std::string_view kPfAnchor = "com.apple/quenvar";

// Puts rules in force in one transaction. Linux: an nft script (its own
// table, replaced whole). macOS: the rules of the anchor, replaced whole;
// non-empty rules also enable pf by reference (pfctl -E), the reference's
// token kept in runtime_dir until the rules are removed, and the states of
// connections that the new rules block are ended.
Status LoadFirewallRules(std::string_view rules, const std::string& runtime_dir);

// Removes every rule of ours: the table (Linux) or the anchor's rules and the
// pf reference (macOS). Nothing to remove is no error.
Status RemoveFirewallRules(const std::string& runtime_dir);

// What is in force now, as the system lists it: Linux, the table's listing,
// empty when there is none; macOS, whether pf is enabled and the anchor's
// listing (or pfctl's answer when it cannot list the anchor), since a pf that
// someone disabled blocks nothing. Two readings that differ mean that someone
// changed the rules in between.
Result<std::string> ReadFirewallRules();

// Announcements that the system's rules may have changed (Linux: the
// kernel's nftables notifications; macOS, which has none: every so often).
class FirewallChanges {
 public:
  virtual ~FirewallChanges() = default;
  // Waits up to timeout; true when a change may have happened (or the wait
  // could not tell), false when the time ran out without one.
  virtual Result<bool> Wait(std::chrono::milliseconds timeout) = 0;
  // Makes a Wait under way (or the next) return at once.
  virtual void Interrupt() = 0;
};
Result<std::unique_ptr<FirewallChanges>> WatchFirewallChanges();

// What pfctl answers, read (firewall.cc: built on every system, so that the
// tests read macOS's texts on Linux too).

// Whether text is a pf reference token as pfctl prints it and as the token
// file holds it: decimal digits alone, a 64-bit number other than 0, no
// leading zero.
bool IsPfToken(std::string_view text);
// The token in the answer of `pfctl -E` (a line "Token : N", after whatever
// pfctl says first), or "" when it holds none.
std::string PfTokenIn(std::string_view output);
// Whether pf is enabled, by the "Status: Enabled" or "Status: Disabled" line
// of `pfctl -s info`; an error when the answer has neither.
Result<bool> PfEnabledIn(std::string_view info);
// Whether the answer of a failed `pfctl -X TOKEN` says that the token holds
// no reference (pf is not enabled, or the token is not one it knows): there
// is nothing to release.
bool PfTokenRefused(std::string_view output);

}  // namespace quenvar::platform
