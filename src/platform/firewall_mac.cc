// pf through pfctl: the program's rules live in an anchor of their own.
#include "platform/firewall.h"

namespace quenvar::platform {

const bool kSocketMarks = false;

Status LoadFirewallRules(std::string_view, const std::string&) {
  return Status::Error("pf: not built yet");
}

Status RemoveFirewallRules(const std::string&) { return Status::Error("pf: not built yet"); }

Result<std::string> ReadFirewallRules() { return Status::Error("pf: not built yet"); }

Result<std::unique_ptr<FirewallChanges>> WatchFirewallChanges() {
  return Status::Error("pf announces no changes");
}

}  // namespace quenvar::platform
