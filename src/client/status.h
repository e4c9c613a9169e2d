// The status report that the control page polls: its values and its texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "account/account_config.h"
#include "json/json.h"

namespace quenvar {

// The status report: key to value; written as a JSON object in key order.
using StatusReport = std::map<std::string, json::Record>;
std::string WriteStatusReport(const StatusReport& report);

// The status report's values, one member per key (in key order), as one
// snapshot of the client record gives them.
struct StatusValues {
  bool abOn = false;
  bool aiOn = false;
  // The block against leaks is in force and the tunnel carries no traffic:
  // the internet is cut off until the VPN connects or is switched off.
  bool blocked = false;
  bool connected = false;
  bool connecting = false;
  int64_t daysRemaining = 0;
  std::string deviceName;
  std::string exitIP;
  std::string expiresAt;
  bool isRoot = false;
  std::string lastError;
  std::string limitError;
  bool loggedIn = false;
  std::string logs;
  int64_t maxDevices = 5;
  std::optional<ReferralInfo> referral;  // null without a configuration
  // The service ended this device's session (it no longer knew the token):
  // the program signed out by itself. Cleared by the next sign-in.
  bool sessionEnded = false;
  std::string stage;
  bool subActive = false;
  // Traffic has been seen to pass through the running tunnel (TunnelView::
  // verified): only then is "connected" proven.
  bool tunnelVerified = false;
  bool updateAvailable = false;
  std::string updateURL;
  std::string updateVersion;
  bool vpnOn = false;
};
StatusReport StatusReportOf(const StatusValues& v);
// The same text as WriteStatusReport(StatusReportOf(v)), written straight
// from the values.
std::string WriteStatusValues(const StatusValues& v);

}  // namespace quenvar
