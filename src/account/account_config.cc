/*
 * Turns JSON text into a ConfigPayload and a ConfigPayload back into JSON, so that an accepted
 * record survives being written and read again. Reading parses the text, then walks the top-level
 * object with one ObjectReader and hands nested objects to per-section helpers, each filling its
 * part of the record in place. Writing mirrors this section by section. The two directions share
 * nothing but the literal key names, so a key added or renamed on one side has to change on the
 * other.
 */
#include "account/account_config.h"

namespace quenvar {
namespace {

using json::ObjectReader;
using json::Record;
using json::Value;

// Fills u in place and reports through the reader's status after the last field, so on failure u
// may be partly filled and the caller must drop the whole record. The other section readers work
// the same way.
Status ReadUser(const Value& v, UserInfo* u) {
  ObjectReader r(v, true);
  r.Int("id", &u->ID);
  r.String("email", &u->Email);
  r.String("display_name", &u->Display);
  r.String("telegram_username", &u->TGUser);
  r.Int("max_devices", &u->MaxDevices);
  return r.status();
}

Status ReadDevice(const Value& v, DeviceConfig* d) {
  ObjectReader r(v, true);
  r.Int("id", &d->ID);
  r.String("name", &d->Name);
  r.String("platform", &d->Platform);
  r.String("vless_uuid", &d->VlessUUID);
  r.String("hy2_password", &d->Hy2Password);
  return r.status();
}

Status ReadNode(const Value& v, NodeConfig* n) {
  ObjectReader r(v, true);
  r.String("host", &n->Host);
  r.Int("vless_port", &n->Vless);
  r.Int("ai_port", &n->AI);
  r.Int("hy2_port", &n->Hy2);
  r.String("sni", &n->SNI);
  r.String("pbk", &n->PBK);
  r.String("sid", &n->SID);
  r.String("hy2_obfs", &n->Hy2Obfs);
  return r.status();
}

Status ReadRouting(const Value& v, RoutingConfig* rc) {
  ObjectReader r(v, true);
  r.StringList("ai_domains", &rc->AIDomains);
  r.StringList("direct_heavy_domains", &rc->DirectHeavyDomains);
  r.StringList("direct_ru_domains", &rc->DirectRUDomains);
  r.StringList("relay_ips", &rc->RelayIPs);
  r.StringList("direct_ips", &rc->DirectIPs);
  return r.status();
}

Status ReadReferral(const Value& v, ReferralInfo* ri) {
  ObjectReader r(v, true);
  r.Int("percent", &ri->Percent);
  r.String("code", &ri->Code);
  r.String("url", &ri->URL);
  r.String("bot_url", &ri->BotURL);
  r.Int("referrals_count", &ri->ReferralsCount);
  r.Int("earned_rub", &ri->EarnedRub);
  r.Int("balance_rub", &ri->BalanceRub);
  return r.status();
}

// An absent list becomes null and an empty one becomes []. The explicit array() keeps them apart:
// with no elements pushed, a default Record would stay null and the list would read back as
// absent.
Record ListToJSON(const StringList& list) {
  if (!list) return Record();
  Record a = Record::array();
  for (const auto& s : *list) a.push_back(s);
  return a;
}

}  // namespace

// Problems inside the object are gathered in r and checked once at the end, while text that does
// not parse or is not an object returns early.
Result<ConfigPayload> ReadConfigPayload(std::string_view text) {
  Result<Value> parsed = json::ParseStrict(text);
  if (!parsed.ok()) return parsed.status();
  const Value& v = *parsed;
  ConfigPayload c;
  // The bare text null is accepted and gives a record with every field at its default.
  if (v.is_null()) return c;
  if (!v.is_object()) return json::NotAnObject("the account configuration");
  ObjectReader r(v, true);
  r.String("brand", &c.Brand);
  r.Bool("active", &c.Active);
  r.String("subscription_expires_at", &c.ExpiresAt);
  r.Int("days_remaining", &c.DaysLeft);
  r.String("device_token", &c.DeviceToken);
  r.Object("user", [&](const Value& o) { return ReadUser(o, &c.User); });
  r.Object("device", [&](const Value& o) { return ReadDevice(o, &c.Device); });
  bool nodes_present = false;
  std::map<std::string, NodeConfig> nodes;
  r.ObjectMap("nodes", &nodes_present, [&](const std::string& name, const Value* o) {
    // Indexing creates the entry before o is looked at, so a name that comes without an object
    // still stays in the map, with an empty host and zero ports.
    NodeConfig& n = nodes[name];
    return o == nullptr ? Status::OK() : ReadNode(*o, &n);
  });
  // Nodes is engaged only when the reader reports the member present, so {} gives an empty map and
  // not nullopt, and the writer keeps that difference.
  if (nodes_present) c.Nodes = std::move(nodes);
  r.Object("routing", [&](const Value& o) { return ReadRouting(o, &c.Routing); });
  r.StringMap("links", &c.Links);
  r.Object("referral", [&](const Value& o) { return ReadReferral(o, &c.Referral); });
  // Checked before c is handed out, so a half-read record never reaches the caller.
  if (!r.status().ok()) return r.status();
  return c;
}

Record ReferralToJSON(const ReferralInfo& r) {
  Record o = Record::object();
  o["percent"] = r.Percent;
  o["code"] = r.Code;
  o["url"] = r.URL;
  o["bot_url"] = r.BotURL;
  o["referrals_count"] = r.ReferralsCount;
  o["earned_rub"] = r.EarnedRub;
  o["balance_rub"] = r.BalanceRub;
  return o;
}

Record ConfigPayloadToJSON(const ConfigPayload& c) {
  Record o = Record::object();
  o["brand"] = c.Brand;
  o["active"] = c.Active;
  o["subscription_expires_at"] = c.ExpiresAt;
  o["days_remaining"] = c.DaysLeft;
  // Leaving the key out loses nothing, because a missing token reads back as the empty string the
  // field starts with.
  if (!c.DeviceToken.empty()) o["device_token"] = c.DeviceToken;

  Record user = Record::object();
  user["id"] = c.User.ID;
  user["email"] = c.User.Email;
  user["display_name"] = c.User.Display;
  user["telegram_username"] = c.User.TGUser;
  user["max_devices"] = c.User.MaxDevices;
  o["user"] = std::move(user);

  Record device = Record::object();
  device["id"] = c.Device.ID;
  device["name"] = c.Device.Name;
  device["platform"] = c.Device.Platform;
  device["vless_uuid"] = c.Device.VlessUUID;
  device["hy2_password"] = c.Device.Hy2Password;
  o["device"] = std::move(device);

  if (c.Nodes) {
    Record nodes = Record::object();  // std::map iterates in byte order
    for (const auto& [name, n] : *c.Nodes) {
      Record node = Record::object();
      node["host"] = n.Host;
      node["vless_port"] = n.Vless;
      node["ai_port"] = n.AI;
      node["hy2_port"] = n.Hy2;
      node["sni"] = n.SNI;
      node["pbk"] = n.PBK;
      node["sid"] = n.SID;
      node["hy2_obfs"] = n.Hy2Obfs;
      nodes[name] = std::move(node);
    }
    o["nodes"] = std::move(nodes);
  } else {
    // Written as null, not skipped, so the key is there in either case and {} remains the form of
    // an empty map.
    o["nodes"] = nullptr;
  }

  Record routing = Record::object();
  routing["ai_domains"] = ListToJSON(c.Routing.AIDomains);
  routing["direct_heavy_domains"] = ListToJSON(c.Routing.DirectHeavyDomains);
  routing["direct_ru_domains"] = ListToJSON(c.Routing.DirectRUDomains);
  routing["relay_ips"] = ListToJSON(c.Routing.RelayIPs);
  routing["direct_ips"] = ListToJSON(c.Routing.DirectIPs);
  o["routing"] = std::move(routing);

  if (c.Links) {
    Record links = Record::object();
    for (const auto& [k, v] : *c.Links) links[k] = v;
    o["links"] = std::move(links);
  } else {
    o["links"] = nullptr;
  }
  o["referral"] = ReferralToJSON(c.Referral);
  return o;
}

}  // namespace quenvar
