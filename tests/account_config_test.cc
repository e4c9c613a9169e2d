/*
 * Checks how an account reply becomes a ConfigPayload, how that record is written back as indented
 * JSON, and how it fares in the cache file. The round trip feeds the writer's output back to the
 * reader. The cache tests give a client a temporary directory, put a file at its cache path, have
 * it loaded and look at the result under the client's lock.
 */
#include "account/account_config.h"

#include <gtest/gtest.h>

#include "client/desktop_client.h"
#include "client/test_access.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Besides plain values it carries an unknown member, a key spelled "Device", a node with most
// members left out, a null inside a list and an empty list. ReadsAFullReply checks these one by
// one, so a change here needs one there.
const char kFullReply[] = R"({
  "brand": "Quenvar", "active": true, "subscription_expires_at": "2025-03-01T12:00:00Z",
  "days_remaining": 42, "device_token": "tok-1", "unknown_member": {"x": 1},
  "user": {"id": 7, "email": "a@b.c", "display_name": "Anna", "telegram_username": "anna",
           "max_devices": 3},
  "Device": {"id": 12, "name": "MacBook", "platform": "macos",
             "vless_uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "hy2_password": "pw"},
  "nodes": {"ru3": {"host": "203.0.113.3", "vless_port": 443, "ai_port": 8443, "hy2_port": 0,
                    "sni": "www.example.com", "pbk": "k", "sid": "ab", "hy2_obfs": ""},
            "ru1": {"host": "203.0.113.1", "vless_port": 443}},
  "routing": {"ai_domains": ["openai.com"], "direct_heavy_domains": [],
              "relay_ips": ["198.51.100.1", null]},
  "links": {"z": "https://z", "a": "https://a"},
  "referral": {"percent": 20, "code": "ANNA", "url": "https://r/ANNA", "referrals_count": 2,
               "balance_rub": 150}
})";

TEST(AccountConfig, ReadsAFullReply) {
  Result<ConfigPayload> r = ReadConfigPayload(kFullReply);
  ASSERT_TRUE(r.ok()) << r.status().message();
  const ConfigPayload& c = *r;
  EXPECT_EQ("Quenvar", c.Brand);
  EXPECT_TRUE(c.Active);
  EXPECT_EQ(42, c.DaysLeft);
  EXPECT_EQ("tok-1", c.DeviceToken);
  EXPECT_EQ(3, c.User.MaxDevices);
  EXPECT_EQ(12, c.Device.ID);  // "Device" matched case-insensitively
  EXPECT_EQ("b831381d-6324-4d53-ad4f-8cda48b30811", c.Device.VlessUUID);
  ASSERT_TRUE(c.Nodes.has_value());
  EXPECT_EQ(443, c.Nodes->at("ru1").Vless);
  EXPECT_EQ("", c.Nodes->at("ru1").SNI);
  // The null keeps its place as an empty string instead of shortening the list.
  EXPECT_EQ(std::vector<std::string>({"198.51.100.1", ""}), *c.Routing.RelayIPs);
  // An empty list in the reply is present with no elements, while direct_ips, which the reply
  // lacks, has no value at all. The writer keeps the two apart as [] and null.
  EXPECT_TRUE(c.Routing.DirectHeavyDomains.has_value());
  EXPECT_TRUE(c.Routing.DirectHeavyDomains->empty());
  EXPECT_FALSE(c.Routing.DirectIPs.has_value());
  EXPECT_EQ(150, c.Referral.BalanceRub);
}

// One wrong member anywhere, however deep, refuses the whole reply. Numbers are not converted: 1e2
// is refused although it equals 100, and so is "12" in quotes. Text after the first object is
// refused too.
TEST(AccountConfig, RejectsWrongTypes) {
  static const char* cases[] = {
      R"({"active": "true"})",
      R"({"days_remaining": 12.5})",
      R"({"days_remaining": "12"})",
      R"({"days_remaining": 1e2})",
      R"({"brand": 5})",
      R"({"user": []})",
      R"({"user": {"max_devices": true}})",
      R"({"device": {"vless_uuid": 1}})",
      R"({"nodes": []})",
      R"({"nodes": {"ru1": "host"}})",
      R"({"nodes": {"ru1": {"vless_port": "443"}}})",
      R"({"routing": {"ai_domains": "openai.com"}})",
      R"({"routing": {"relay_ips": [1]}})",
      R"({"links": {"a": 1}})",
      R"({"referral": {"url": 5}})",
      R"([])",
      R"("text")",
      R"({"active": true} {"active": false})",
      R"({"active": tru)",
      "",
  };
  for (const char* c : cases) EXPECT_FALSE(ReadConfigPayload(c).ok()) << c;
}

TEST(AccountConfig, WritesFieldsInOrderMapsSortedNullsForAbsent) {
  ConfigPayload c;
  c.Brand = "<B&B>";
  c.Active = true;
  c.Nodes = std::map<std::string, NodeConfig>{{"ru3", {}}, {"ru1", {}}};
  c.Routing.AIDomains = std::vector<std::string>{};
  std::string text = json::WriteIndented(ConfigPayloadToJSON(c));
  // An empty token is left out altogether, unlike the absent lists, which are written as null.
  // Once set, at the end of this test, it appears.
  EXPECT_EQ(std::string::npos, text.find("device_token"));
  EXPECT_NE(std::string::npos, text.find("\"brand\": \"\\u003cB\\u0026B\\u003e\""));
  EXPECT_NE(std::string::npos, text.find("\"ai_domains\": []"));
  EXPECT_NE(std::string::npos, text.find("\"direct_ips\": null"));
  EXPECT_NE(std::string::npos, text.find("\"links\": null"));
  EXPECT_LT(text.find("\"ru1\""), text.find("\"ru3\""));
  const char* order[] = {"\"brand\"", "\"active\"", "\"subscription_expires_at\"",
                         "\"days_remaining\"", "\"user\"", "\"device\"", "\"nodes\"",
                         "\"routing\"", "\"links\"", "\"referral\""};
  size_t last = 0;
  for (const char* key : order) {
    // The newline and exactly two spaces match top-level keys alone, so a nested key of the same
    // name cannot be found in their place. Offset 0 holds the opening brace, so even the first key
    // lies beyond the initial last.
    size_t at = text.find(std::string("\n  ") + key);
    ASSERT_NE(std::string::npos, at) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE('\n', text.back());
  c.DeviceToken = "tok";
  EXPECT_NE(std::string::npos,
            json::WriteIndented(ConfigPayloadToJSON(c)).find("\"device_token\": \"tok\""));
}

TEST(AccountConfig, RoundTrip) {
  Result<ConfigPayload> first = ReadConfigPayload(kFullReply);
  ASSERT_TRUE(first.ok());
  std::string text = json::WriteIndented(ConfigPayloadToJSON(*first));
  Result<ConfigPayload> second = ReadConfigPayload(text);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(*first, *second);
  // The text is compared with the writer's own first output, not with kFullReply, whose unknown
  // member and null element do not come back.
  EXPECT_EQ(text, json::WriteIndented(ConfigPayloadToJSON(*second)));
}

std::unique_ptr<DesktopClient> ClientIn(const std::string& dir) {
  ClientPaths p;
  p.dataDir = dir;
  return std::make_unique<DesktopClient>(p);
}

// A record loads when it parses with the right types and has a non-empty vless_uuid. The last case
// shows that "active" may be missing and that null lists and nodes are accepted.
TEST(ConfigCache, LoadsOnlyUsableRecords) {
  static const struct {
    std::string file;
    bool loads;
  } cases[] = {
      {kFullReply, true},
      {R"({"active": true, "device": {"vless_uuid": ""}})", false},
      {R"({"active": true})", false},
      {R"({"active": "yes", "device": {"vless_uuid": "u"}})", false},
      {R"({"days_remaining": 12.5, "device": {"vless_uuid": "u"}})", false},
      {"{broken", false},
      {R"({"device": {"vless_uuid": "u"}, "routing": {"ai_domains": null}, "nodes": null})", true},
  };
  for (const auto& c : cases) {
    // A new directory and client for each case, so that a record loaded by one cannot pass for the
    // result of the next.
    TempDir t;
    auto client = ClientIn(t.path());
    WriteAll(testing::Access(client).cachePath(), c.file);
    client->loadCache();
    auto lock = testing::Access(client).Lock();
    EXPECT_EQ(c.loads, lock.cfg != nullptr) << c.file;
    EXPECT_EQ(c.file, ReadAll(testing::Access(client).cachePath()));  // never touched by loading
  }
}

TEST(ConfigCache, SaveWritesIndentedPrivateFile) {
  TempDir t;
  auto client = ClientIn(t.path());
  Result<ConfigPayload> c = ReadConfigPayload(kFullReply);
  ASSERT_TRUE(c.ok());
  testing::Access(client).SaveCache(*c);
  EXPECT_EQ(json::WriteIndented(ConfigPayloadToJSON(*c)),
            ReadAll(testing::Access(client).cachePath()));
  EXPECT_EQ(0600, testing::FileMode(testing::Access(client).cachePath()));
  // Reads back what was just saved, so the file has to satisfy the loader's own conditions as well
  // as match the writer's text.
  client->loadCache();
  auto lock = testing::Access(client).Lock();
  ASSERT_NE(nullptr, lock.cfg);
  EXPECT_EQ(*c, *lock.cfg);
}

}  // namespace
}  // namespace quenvar
