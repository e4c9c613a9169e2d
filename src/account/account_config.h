// The account configuration as the account service reports it, and its JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "util/status.h"

namespace quenvar {

struct UserInfo {
  int64_t ID = 0;
  std::string Email;
  std::string Display;
  std::string TGUser;
  int64_t MaxDevices = 0;
  bool operator==(const UserInfo&) const = default;
};

struct DeviceConfig {
  int64_t ID = 0;
  std::string Name;
  std::string Platform;
  std::string VlessUUID;
  std::string Hy2Password;
  bool operator==(const DeviceConfig&) const = default;
};

struct NodeConfig {
  std::string Host;
  int64_t Vless = 0;
  int64_t AI = 0;
  int64_t Hy2 = 0;
  std::string SNI;
  std::string PBK;
  std::string SID;
  std::string Hy2Obfs;
  bool operator==(const NodeConfig&) const = default;
};

using StringList = std::optional<std::vector<std::string>>;  // nullopt: absent (null)

struct RoutingConfig {
  StringList AIDomains;
  StringList DirectHeavyDomains;
  StringList DirectRUDomains;
  StringList RelayIPs;
  StringList DirectIPs;
  bool operator==(const RoutingConfig&) const = default;
};

struct ReferralInfo {
  int64_t Percent = 0;
  std::string Code;
  std::string URL;
  std::string BotURL;
  int64_t ReferralsCount = 0;
  int64_t EarnedRub = 0;
  int64_t BalanceRub = 0;
  bool operator==(const ReferralInfo&) const = default;
};

struct ConfigPayload {
  std::string Brand;
  bool Active = false;
  std::string ExpiresAt;
  int64_t DaysLeft = 0;
  std::string DeviceToken;
  UserInfo User;
  DeviceConfig Device;
  std::optional<std::map<std::string, NodeConfig>> Nodes;  // nullopt: absent (null)
  RoutingConfig Routing;
  std::optional<std::map<std::string, std::string>> Links;
  ReferralInfo Referral;
  bool operator==(const ConfigPayload&) const = default;
};

// Reads a record from JSON text. Fails on anything but one well-formed JSON
// object whose listed members all have their JSON types.
Result<ConfigPayload> ReadConfigPayload(std::string_view text);

// The record as JSON, fields in order, maps sorted, "device_token" left out
// when empty, absent lists and maps as null.
json::Record ConfigPayloadToJSON(const ConfigPayload& c);
json::Record ReferralToJSON(const ReferralInfo& r);

}  // namespace quenvar
