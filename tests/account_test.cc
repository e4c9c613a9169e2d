// Binding, configuration refresh and sign-out against the stand-in account
// service: every outcome with what it leaves in memory and on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "client/desktop_client.h"
#include "client/test_access.h"
#include "fake_service.h"
#include "platform/host.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::FakeService;
using testing::NewTestClient;
using testing::ReadAll;
using testing::RecordedRequest;
using testing::TempDir;
using testing::WriteAll;

constexpr char kCode[] = "111111";
constexpr char kEmail[] = "anna@example.com";
// The spaces are part of the password: BindBodyPerCredentials expects "secret" without them to be
// refused.
constexpr char kPassword[] = "  secret ";
// The fake service's own wording for an account with max_devices 1. The number in brackets is that
// limit, so tests comparing with this text need the account at one slot.
constexpr char kLimitText[] = "Достигнут лимит устройств (1). Докупите слоты в Личном кабинете.";

// What the operations of this file change, read under the lock.
struct Snapshot {
  std::string token;
  // Shares ownership of the record, so it stays readable after the client has moved on to another
  // one.
  std::shared_ptr<const ConfigPayload> cfg;
  std::string limitError;
  std::string lastError;
};

// Copies everything under one hold of the lock, so the four values belong to the same moment. The
// lock is released on return.
Snapshot Take(DesktopClient& c) {
  auto lock = testing::Access(&c).Lock();
  return {lock.state.DeviceToken, lock.cfg, lock.limitError, lock.lastError};
}

// Puts known texts in place before an operation, so that a test can tell a field that was cleared
// from one that was left alone.
void SetErrors(DesktopClient& c, const std::string& limit, const std::string& last) {
  auto lock = testing::Access(&c).Lock();
  lock.limitError = limit;
  lock.lastError = last;
}

std::string LastLogLine(DesktopClient& c) {
  const std::vector<std::string> lines = testing::Access(&c).LogLines();
  return lines.empty() ? "" : lines.back();
}

bool Logged(DesktopClient& c, const std::string& text) {
  for (const std::string& line : testing::Access(&c).LogLines()) {
    // A log line has a prefix of 9 characters, the last of them a space, before its text. The
    // length test comes first because substr throws when the start lies beyond the end.
    if (line.size() > 9 && line.substr(9) == text) return true;
  }
  return false;
}

std::string StateToken(const std::string& statePath) {
  Result<json::Value> v = json::ParseStrict(ReadAll(statePath));
  // The marker differs from the empty token that a signed-out state holds, so a state file that
  // does not parse cannot pass for a sign-out.
  return v.ok() ? (*v)["device_token"].get<std::string>() : "(unreadable)";
}

// Starts each test with one account of a single slot and an unbound client. The single slot is
// what lets a second computer provoke the device limit.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok());
    // The returned id lets a test change this same account later, by passing it to AddAccount
    // again with other settings.
    account = svc.AddAccount({{"code", kCode},
                              {"email", kEmail},
                              {"password", kPassword},
                              {"max_devices", 1},
                              {"config", {{"days_remaining", 30}}}});
    client = NewTestClient(dir.path(), svc.url());
  }

  // A failed ASSERT here leaves this helper only; the calling test goes on and fails in its own
  // checks.
  void Bind() {
    Status s = client->Bind(kCode, "", "");
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // A second computer (its own data directory, so its own hardware ID).
  std::unique_ptr<DesktopClient> OtherComputer(const TempDir& d) {
    // d must outlive the returned client, so callers declare the directory first.
    return NewTestClient(d.path(), svc.url());
  }

  void Reply(const std::string& path, int status, const std::string& body) {
    svc.Misbehave({{"mode", "reply"}, {"path", path}, {"status", status}, {"body", body}});
  }

  // What losing the binding leaves: no token and no configuration, in memory or
  // on disk, no limit banner, the tunnel stopped, and the last error (set to
  // "kept" before) as it was.
  void ExpectSignedOut() {
    Snapshot snap = Take(*client);
    EXPECT_EQ("", snap.token);
    EXPECT_FALSE(snap.cfg);
    EXPECT_EQ("", snap.limitError);
    EXPECT_EQ("kept", snap.lastError);
    EXPECT_EQ("", StateToken(testing::Access(client).statePath()));
    // The cache file has to be gone, whereas state.json stays, with an empty token.
    EXPECT_FALSE(testing::EntryExists(testing::Access(client).cachePath()));
    EXPECT_TRUE(Logged(*client, "VPN stopped"));
  }

  FakeService svc;
  TempDir dir;
  int64_t account = 0;
  std::unique_ptr<DesktopClient> client;
};

TEST_F(AccountTest, BindByCodeStoresTokenRecordAndFiles) {
  // Old texts in both fields, so that the empty ones expected below prove that a successful bind
  // clears them.
  SetErrors(*client, "old limit", "old error");
  Bind();

  json::Value devices = svc.Devices();
  ASSERT_EQ(1u, devices.size());
  const std::string token = devices[0]["token"].get<std::string>();
  Snapshot s = Take(*client);
  EXPECT_EQ(token, s.token);
  ASSERT_TRUE(s.cfg);
  EXPECT_EQ(token, s.cfg->DeviceToken);
  EXPECT_TRUE(s.cfg->Active);
  EXPECT_EQ("", s.limitError);
  EXPECT_EQ("", s.lastError);

  EXPECT_EQ(token, StateToken(testing::Access(client).statePath()));
  EXPECT_EQ(0600, testing::FileMode(testing::Access(client).statePath()));
  EXPECT_EQ(0600, testing::FileMode(testing::Access(client).cachePath()));
  Result<ConfigPayload> cached = ReadConfigPayload(ReadAll(testing::Access(client).cachePath()));
  ASSERT_TRUE(cached.ok()) << cached.status().message();
  // Memory and cache hold equal records, the device token included.
  EXPECT_EQ(*s.cfg, *cached);

  const int64_t id = devices[0]["id"].get<int64_t>();
  // Cut at 8, not 9, so the space between prefix and text is checked too.
  EXPECT_EQ(" Bound device #" + std::to_string(id) + " (macos)", LastLogLine(*client).substr(8));

  // What went over the wire: no token, the body's keys in order.
  std::vector<RecordedRequest> binds = svc.Requests("/api/v1/client/bind");
  ASSERT_EQ(1u, binds.size());
  EXPECT_FALSE(binds[0].Header("X-Device-Token"));
  std::string hardware;
  {
    // The block holds the lock just long enough to copy the hardware ID.
    auto lock = testing::Access(client).Lock();
    hardware = lock.state.HardwareID;
  }
  // Compares the body byte for byte, so the order of the keys counts. The device name goes through
  // the JSON writer because a host name may need escaping.
  EXPECT_EQ("{\"code\":\"111111\",\"device_name\":" +
                json::WriteCompact(json::Value(BindDeviceName(platform::Hostname()))) +
                ",\"hardware_id\":\"" + hardware + "\",\"platform\":\"macos\"}",
            binds[0].body)
      << "the service knows every desktop device as macos";
}

// A code takes precedence: with all three given, e-mail and password stay out of the request.
// Without a code both are sent, even when empty, and the refusal is left to the service. The
// e-mail goes out as typed; it is the service that accepts it in capitals.
TEST_F(AccountTest, BindBodyPerCredentials) {
  static const struct {
    const char* code;
    const char* email;
    const char* password;
    bool ok;
    std::vector<std::string> keys;  // besides platform, device_name, hardware_id
    const char* email_sent;
    const char* password_sent;
  } cases[] = {
      {kCode, kEmail, kPassword, true, {"code"}, nullptr, nullptr},
      {"", kEmail, kPassword, true, {"email", "password"}, kEmail, kPassword},
      {"", "ANNA@example.com", kPassword, true, {"email", "password"}, "ANNA@example.com",
       kPassword},
      {"", kEmail, "secret", false, {"email", "password"}, kEmail, "secret"},
      {"", "", "", false, {"email", "password"}, "", ""},
      {"", "", "pw", false, {"email", "password"}, "", "pw"},
      {"999999", "", "", false, {"code"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + "|" + c.email + "|" + c.password);
    svc.ClearRequests();
    TempDir d;
    // A new directory for each case means a new client with nothing left over from the previous
    // sign-in.
    auto other = NewTestClient(d.path(), svc.url());
    Status s = other->Bind(c.code, c.email, c.password);
    EXPECT_EQ(c.ok, s.ok()) << s.message();
    std::vector<RecordedRequest> binds = svc.Requests("/api/v1/client/bind");
    ASSERT_EQ(1u, binds.size());
    json::Value body = binds[0].Json();
    std::vector<std::string> keys;
    // Collects the keys in the order in which the body yields them, leaving out the three that
    // each bind sends. The comparison with c.keys thus catches an extra member as well as a
    // missing one.
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (it.key() != "platform" && it.key() != "device_name" && it.key() != "hardware_id") {
        keys.push_back(it.key());
      }
    }
    EXPECT_EQ(c.keys, keys);
    if (c.email_sent) {
      EXPECT_EQ(c.email_sent, body["email"].get<std::string>());
    }
    if (c.password_sent) {
      EXPECT_EQ(c.password_sent, body["password"].get<std::string>());
    }
    // Each bind that succeeded took the one slot; give it back for the next case.
    if (s.ok()) other->Logout();
  }
}

TEST(BindDeviceName, HostNameOrPlatformDevice) {
  EXPECT_EQ("anna-mbp", BindDeviceName(std::string("anna-mbp")));
#ifdef __APPLE__
  const std::string device = "MACOS Device";
#else
  const std::string device = "LINUX Device";
#endif
  // An empty host name and a failed lookup are treated alike: both fall back to the platform's
  // device name.
  EXPECT_EQ(device, BindDeviceName(std::string("")));
  EXPECT_EQ(device, BindDeviceName(Status::Error("hostname: failed")));
}

// A refusal counts as a device limit by its status, 403, or by its words at another status, in any
// letter case: the 400 in capitals sets the limit text, the 401 about a wrong password does not.
// In each row the client stays unbound, with no file written for a binding.
TEST_F(AccountTest, BindRefusals) {
  static const struct {
    const char* what;
    int status;  // 0: the stand-in's own answer (the device limit)
    const char* body;
    // When set, the message returned is expected in limitError as well.
    bool sets_limit;
    const char* message;
    // What the connection log then holds of it; null: nothing.
    const char* logged = nullptr;
  } cases[] = {
      {"device limit", 0, "", true, kLimitText},
      {"403 without a marker", 403, "{\"detail\":\"Доступ запрещён\"}", true, "Доступ запрещён"},
      {"403 without detail", 403, "", true, "HTTP 403: "},
      {"400 with the marker in capitals", 400, "{\"detail\":\"ЛИМИТ УСТРОЙСТВ исчерпан\"}", true,
       "ЛИМИТ УСТРОЙСТВ исчерпан"},
      {"401 wrong password", 401, "{\"detail\":\"Неверный e-mail или пароль\"}", false,
       "Неверный e-mail или пароль"},
      // A sign-in presents no device token: its 401 signs nothing out.
      {"401 with the marker", 401, "{\"detail\":\"Достигнут лимит устройств\"}", true,
       "Достигнут лимит устройств"},
      // No words of the service's own: the user hears it plainly, the log
      // keeps what came.
      {"500", 500, "oops", false, kServiceUnavailable, "вход: HTTP 500: oops"},
      {"502 page", 502, "<html><body>Bad Gateway</body></html>", false, kServiceUnavailable,
       "вход: HTTP 502: <html><body>Bad Gateway</body></html>"},
  };
  // The one slot of the account is taken by another computer.
  TempDir other_dir;
  auto other = OtherComputer(other_dir);
  // This binding has to last through the loop: the row with status 0 relies on the service itself
  // finding the slot taken.
  ASSERT_TRUE(other->Bind(kCode, "", "").ok());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so a limit text left by the previous row cannot satisfy this one.
    SetErrors(*client, "", "kept");
    if (c.status != 0) Reply("/api/v1/client/bind", c.status, c.body);
    Status s = client->Bind(kCode, "", "");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(c.message, s.message());
    Snapshot snap = Take(*client);
    EXPECT_EQ(c.sets_limit ? c.message : "", snap.limitError);
    EXPECT_EQ("kept", snap.lastError);
    EXPECT_EQ("", snap.token);
    EXPECT_FALSE(snap.cfg);
    EXPECT_EQ("", StateToken(testing::Access(client).statePath()));
    EXPECT_FALSE(testing::EntryExists(testing::Access(client).cachePath()));
    std::vector<std::string> lines = testing::Access(client).LogLines();
    const bool logged = !lines.empty() && c.logged != nullptr &&
                        lines.back().substr(9) == c.logged;
    EXPECT_EQ(c.logged != nullptr, logged) << (lines.empty() ? "" : lines.back());
  }
}

// Here no usable answer arrives at all, in contrast to BindRefusals, where the service says no.
// Such a failure must leave the earlier texts, the token, the record and the cache as they were.
TEST_F(AccountTest, BindFailuresChangeNothing) {
  // An earlier limit text stays when a bind fails for another reason.
  static const struct {
    const char* what;
    json::Value fault;
  } cases[] = {
      {"not JSON", {{"mode", "not_json"}}},
      {"wrong member type", {{"mode", "wrong_types"}}},
      {"cut reply", {{"mode", "reset"}, {"body", "{\"active\":true,"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetErrors(*client, "earlier", "kept");
    svc.Misbehave(c.fault);
    Status s = client->Bind(kCode, "", "");
    EXPECT_FALSE(s.ok());
    // The wording depends on the parser or the transport, so the test asks only that there is
    // some.
    EXPECT_NE("", s.message());
    Snapshot snap = Take(*client);
    EXPECT_EQ("earlier", snap.limitError);
    EXPECT_EQ("kept", snap.lastError);
    EXPECT_EQ("", snap.token);
    EXPECT_FALSE(snap.cfg);
    EXPECT_FALSE(testing::EntryExists(testing::Access(client).cachePath()));
  }
  // The transport failing too.
  TempDir d;
  // Nothing is expected to listen on that port, so the connection itself fails before any reply.
  auto unreachable =
      NewTestClient(d.path(), "http://127.0.0.1:" + std::to_string(testing::FreePort()));
  EXPECT_FALSE(unreachable->Bind(kCode, "", "").ok());
  EXPECT_EQ("", Take(*unreachable).token);
}

TEST_F(AccountTest, SignInErrorsFromHugeRepliesStayShort) {
  // Every sort of 2 MiB reply that a sign-in can fail on; the error text is what
  // the page shows. The client reads 2 MiB of a reply at most.
  const size_t kBig = 2 << 20;
  // Two bytes per character, which is what allows a cut by byte count to fall inside one.
  std::string cyrillic;
  while (cyrillic.size() < kBig + 100) cyrillic += "\xD0\xAF";
  // Its length of 33 bytes matters: of the 2097152 bytes read, 2097119 remain for the two-byte
  // characters of the second case. That number is odd, so the cut falls inside a character; one
  // byte more or less here would move it to a boundary.
  static const char kNameStart[] = "{\"active\":true,\"device\":{\"name\":\"";
  // Bodies longer than kBig are cut by the client. Those kept shorter, such as the one with kBig -
  // 100 letters, arrive whole, so the parser meets the fault at their end with a huge text before
  // it.
  const struct {
    const char* what;
    json::Value fault;
  } cases[] = {
      {"a string cut at the limit",
       {{"mode", "reply"}, {"body", kNameStart + std::string(kBig + 1000, 'a')}}},
      {"cut inside a character", {{"mode", "reply"}, {"body", kNameStart + cyrillic}}},
      {"a control character at the end of a long string",
       {{"mode", "reply"}, {"body", kNameStart + std::string(kBig - 100, 'a') + "\x01\"}}"}}},
      {"a key cut at the limit",
       {{"mode", "reply"}, {"body", "{\"" + std::string(kBig + 10, 'k')}}},
      {"a number cut at the limit",
       {{"mode", "reply"}, {"body", "{\"days_remaining\":" + std::string(kBig + 10, '7')}}},
      {"white space, then junk",
       {{"mode", "reply"}, {"body", std::string(kBig - 10, ' ') + "{x"}}},
      {"not JSON at all", {{"mode", "big"}, {"size", kBig + 1000}}},
      {"a refusal with a page for a body",
       {{"mode", "reply"}, {"status", 403}, {"body", "<html>" + std::string(kBig, 'p')}}},
      {"a refusal with a huge detail",
       {{"mode", "reply"},
        {"status", 400},
        {"body", "{\"detail\":\"" + cyrillic.substr(0, kBig - 100) + "\"}"}}},
      {"a reply cut off in a long name",
       {{"mode", "reset"}, {"body", kNameStart + std::string(400000, 'n')}, {"size", 800000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc.Misbehave(c.fault);
    Status s = client->Bind(kCode, "", "");
    ASSERT_FALSE(s.ok());
    // A sentence or two: the service's own detail is kept up to 1 KiB.
    EXPECT_LE(s.message().size(), 1100u) << s.message().substr(0, 2000);
    // ToValidUtf8 changes a text only where it is ill-formed, so an unchanged result shows that
    // the shortening kept characters whole.
    EXPECT_EQ(s.message(), ToValidUtf8(s.message())) << "cut inside a character";
    // The 403 and its like copy the message into limitError, which therefore needs the same bound.
    EXPECT_LE(Take(*client).limitError.size(), 1100u);
  }
  // Short texts are shown whole.
  Reply("/api/v1/client/bind", 400, "{\"detail\":\"Неверный код\"}");
  EXPECT_EQ("Неверный код", client->Bind(kCode, "", "").message());
  Reply("/api/v1/client/bind", 502, "Bad Gateway");
  EXPECT_EQ(kServiceUnavailable, client->Bind(kCode, "", "").message());
  // What the log keeps of a technical text is bounded too.
  svc.Misbehave({{"mode", "reply"}, {"status", 500}, {"body", std::string(2 << 20, 'x')}});
  EXPECT_EQ(kServiceUnavailable, client->Bind(kCode, "", "").message());
  // The bound covers the whole line, prefix included.
  EXPECT_LE(LastLogLine(*client).size(), 600u);
}

TEST_F(AccountTest, BindLogsTheWholePlatformText) {
  // The service's text is logged as it is, past a NUL and with markup.
  Reply("/api/v1/client/bind", 200,
        R"({"device_token":"t-1","device":{"id":42,"platform":"a\u0000b <i>&c","vless_uuid":"u"}})");
  ASSERT_TRUE(client->Bind(kCode, "", "").ok());
  using namespace std::string_literals;
  // The s suffix gives the literal its full length; a plain C string would end at the NUL, and the
  // test would pass or fail on the first part alone.
  EXPECT_EQ("Bound device #42 (a\0b <i>&c)"s, LastLogLine(*client).substr(9));
  // And the status report carries the NUL as an escape.
  EXPECT_NE(std::string::npos, WriteStatusReport(client->StatusMap())
                                   .find(R"(Bound device #42 (a\u0000b \u003ci\u003e\u0026c))"));
}

// A reply without a device token still counts as a success and its record is kept, in memory and
// in the cache. The token stays empty in both memory and state.json, so the client can make no
// authorised request.
TEST_F(AccountTest, BindReplyWithoutTokenLeavesDeviceUnbound) {
  Reply("/api/v1/client/bind", 200,
        "{\"active\":true,\"device\":{\"id\":3,\"platform\":\"macos\",\"vless_uuid\":\"u-1\"}}");
  Status s = client->Bind(kCode, "", "");
  ASSERT_TRUE(s.ok()) << s.message();
  Snapshot snap = Take(*client);
  EXPECT_EQ("", snap.token);
  ASSERT_TRUE(snap.cfg);
  EXPECT_EQ(3, snap.cfg->Device.ID);
  EXPECT_EQ("", StateToken(testing::Access(client).statePath()));
  const std::string cache = ReadAll(testing::Access(client).cachePath());
  EXPECT_NE(std::string::npos, cache.find("\"vless_uuid\": \"u-1\""));
  EXPECT_EQ(std::string::npos, cache.find("device_token"));
  EXPECT_TRUE(Logged(*client, "Bound device #3 (macos)"));
}

// The missing token is noticed before anything is sent.
TEST_F(AccountTest, RefreshWithoutTokenMakesNoRequest) {
  Status s = client->RefreshConfig();
  EXPECT_EQ("not logged in", s.message());
  EXPECT_TRUE(svc.Requests().empty());
}

TEST_F(AccountTest, RefreshReplacesRecordAndCacheOnly) {
  Bind();
  // Keeps the old record alive past the refresh, so the test can see both that a new one took its
  // place and that the old one was not altered.
  std::shared_ptr<const ConfigPayload> before = Take(*client).cfg;
  // Same id, so the bound account itself changes. The device_token in this configuration is a
  // trap: a refresh must go on using the token that the bind gave.
  svc.AddAccount({{"id", account},
                  {"code", kCode},
                  {"max_devices", 1},
                  {"config", {{"days_remaining", 99}, {"device_token", "ignored"}}}});
  SetErrors(*client, "old limit", "old error");
  // state.json is not written by a refresh: remove it and see that it stays away.
  ASSERT_EQ(0, ::unlink(testing::Access(client).statePath().c_str()));

  Status s = client->RefreshConfig();
  ASSERT_TRUE(s.ok()) << s.message();
  Snapshot snap = Take(*client);
  ASSERT_TRUE(snap.cfg);
  EXPECT_NE(before, snap.cfg);
  EXPECT_EQ(99, snap.cfg->DaysLeft);
  EXPECT_EQ(30, before->DaysLeft);  // the old record is untouched
  EXPECT_EQ("", snap.limitError);
  // A successful refresh clears the limit text but leaves the last error, where a successful bind
  // clears both.
  EXPECT_EQ("old error", snap.lastError);
  // The token from the bind survives, although the reply carried another.
  EXPECT_EQ(before->DeviceToken, snap.token);
  EXPECT_FALSE(testing::EntryExists(testing::Access(client).statePath()));
  Result<ConfigPayload> cached = ReadConfigPayload(ReadAll(testing::Access(client).cachePath()));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(99, cached->DaysLeft);

  std::vector<RecordedRequest> got = svc.Requests("/api/v1/client/config");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(snap.token, got[0].Header("X-Device-Token").value_or(""));
}

// A 401 to a refresh ends the binding: token, record and cache go, the tunnel stops, and the
// caller still gets the service's words.
TEST_F(AccountTest, RefreshWithRevokedTokenSignsOut) {
  Bind();
  // Taken now, because the sign-out empties the client's copy and the unbind request is checked
  // against it.
  const std::string token = Take(*client).token;
  {
    auto lock = testing::Access(client).Lock();
    // Set by hand, so that the false found after the refresh shows that the sign-out cleared it.
    lock.state.WasConnected = true;
    lock.lastError = "kept";
  }
  svc.Revoke(token);
  Status s = client->RefreshConfig();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ("Устройство отвязано, войдите заново", s.message());

  ExpectSignedOut();
  {
    auto lock = testing::Access(client).Lock();
    EXPECT_FALSE(lock.state.WasConnected);
  }
  std::vector<RecordedRequest> unbinds = svc.Requests("/api/v1/client/unbind");
  // The unbind is sent even though the service has already revoked the token, and it carries that
  // old token.
  ASSERT_EQ(1u, unbinds.size());
  EXPECT_EQ(token, unbinds[0].Header("X-Device-Token").value_or(""));
}

// A 401 to the device token signs out whatever its text says, and the start
// that asked for the refresh hears of no device limit.
TEST_F(AccountTest, Refresh401NeverSetsTheLimit) {
  Bind();
  // The same status and words set the limit text when a sign-in gets them, as BindRefusals shows.
  // On a refresh the status decides first.
  Reply("/api/v1/client/config", 401, "{\"detail\":\"Достигнут лимит устройств\"}");
  Status s = client->RefreshConfig();
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(IsUnauthenticated(s));
  EXPECT_FALSE(IsDeviceLimitError(s));
  Snapshot snap = Take(*client);
  EXPECT_EQ("", snap.limitError);
  EXPECT_EQ("", snap.token);
  // The sign-in view tells that the service ended the session, until the
  // next sign-in.
  EXPECT_TRUE(client->StatusMap()["session_ended"].get<bool>());
  Bind();
  EXPECT_FALSE(client->StatusMap()["session_ended"].get<bool>());
  // A sign-out the user asks for is no ended session.
  client->Logout();
  EXPECT_FALSE(client->StatusMap()["session_ended"].get<bool>());
}

// Losing the slot blocks the device without signing it out. The client swaps in a copy of its
// record with Active false, keeps token and cache, and recovers with the next successful refresh.
TEST_F(AccountTest, RefreshBeyondDeviceLimitBlocksInMemoryOnly) {
  svc.AddAccount({{"id", account}, {"code", kCode}, {"max_devices", 2}});
  TempDir other_dir;
  auto other = OtherComputer(other_dir);
  // The order of the two binds matters: the service keeps the older device when the limit shrinks,
  // so this client has to come second.
  ASSERT_TRUE(other->Bind(kCode, "", "").ok());
  Bind();  // the second device of the account
  std::shared_ptr<const ConfigPayload> before = Take(*client).cfg;
  ASSERT_TRUE(before && before->Active);

  // The account loses a slot: the newer device is now beyond the limit.
  svc.AddAccount({{"id", account}, {"code", kCode}, {"max_devices", 1}});
  Status s = client->RefreshConfig();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(kLimitText, s.message());
  EXPECT_TRUE(IsDeviceLimitError(s));

  Snapshot snap = Take(*client);
  EXPECT_EQ(kLimitText, snap.limitError);
  ASSERT_TRUE(snap.cfg);
  EXPECT_FALSE(snap.cfg->Active);
  // before and the client's record were one shared object until the refresh. Had the flag been
  // changed in place, it would now read false here too.
  EXPECT_TRUE(before->Active) << "a reader's record changed under it";
  // Compares the whole record, so Active is shown to be the one field that differs.
  ConfigPayload expected = *before;
  expected.Active = false;
  EXPECT_EQ(expected, *snap.cfg);
  EXPECT_EQ(before->DeviceToken, snap.token);
  EXPECT_EQ(false, client->StatusMap()["sub_active"].get<bool>());
  // The file keeps what the service last sent.
  Result<ConfigPayload> cached = ReadConfigPayload(ReadAll(testing::Access(client).cachePath()));
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->Active);

  // The older device still refreshes fine.
  EXPECT_TRUE(other->RefreshConfig().ok());

  // A failure for another reason keeps the limit text; a success clears it.
  Reply("/api/v1/client/config", 500, "");
  // A refresh returns the bare status text, where a sign-in answers the same 500 with
  // kServiceUnavailable.
  EXPECT_EQ("HTTP 500: ", client->RefreshConfig().message());
  EXPECT_EQ(kLimitText, Take(*client).limitError);
  // Giving the slot back is enough: the device kept its token, so a refresh succeeds without a new
  // sign-in.
  svc.AddAccount({{"id", account}, {"code", kCode}, {"max_devices", 2}});
  ASSERT_TRUE(client->RefreshConfig().ok());
  snap = Take(*client);
  EXPECT_EQ("", snap.limitError);
  EXPECT_TRUE(snap.cfg->Active);
}

TEST_F(AccountTest, RefreshLimitRefusalsWithoutRecordOrByText) {
  Bind();
  {
    auto lock = testing::Access(client).Lock();
    // Without a record there is nothing to mark inactive; the refusal must still set the limit
    // text and must not make up a record.
    lock.cfg.reset();
  }
  Reply("/api/v1/client/config", 403, "");
  // With an empty body the text is the status and an empty remainder, which explains the trailing
  // space.
  EXPECT_EQ("HTTP 403: ", client->RefreshConfig().message());
  Snapshot snap = Take(*client);
  EXPECT_EQ("HTTP 403: ", snap.limitError);
  EXPECT_FALSE(snap.cfg);

  // Any status, when the text says so.
  Reply("/api/v1/client/config", 409, "{\"detail\":\"Докупите слоты\"}");
  EXPECT_FALSE(client->RefreshConfig().ok());
  EXPECT_EQ("Докупите слоты", Take(*client).limitError);
}

// Neither a 500 nor an unreadable reply says anything about the binding, so the client keeps
// working with what it has. A 401 or a limit refusal is handled differently, as the tests above
// show.
TEST_F(AccountTest, RefreshOtherFailuresChangeNothing) {
  Bind();
  SetErrors(*client, "earlier", "kept");
  // The bytes of the cache before any fault, compared after each case.
  const std::string cache = ReadAll(testing::Access(client).cachePath());
  static const struct {
    const char* what;
    json::Value fault;
  } cases[] = {
      {"500", {{"mode", "reply"}, {"status", 500}, {"body", "{\"detail\":\"Ошибка сервера\"}"}}},
      {"not JSON", {{"mode", "not_json"}}},
      {"wrong member type", {{"mode", "wrong_types"}}},
      {"cut at the limit", {{"mode", "big"}, {"size", 3 << 20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<const ConfigPayload> before = Take(*client).cfg;
    svc.Misbehave(c.fault);
    EXPECT_FALSE(client->RefreshConfig().ok());
    Snapshot snap = Take(*client);
    // Compares pointers, not contents: the record was not even replaced by an equal one.
    EXPECT_EQ(before, snap.cfg);
    EXPECT_EQ("earlier", snap.limitError);
    EXPECT_EQ("kept", snap.lastError);
    EXPECT_NE("", snap.token);
    EXPECT_EQ(cache, ReadAll(testing::Access(client).cachePath()));
  }
}

TEST_F(AccountTest, LogoutSignsOutThenUnbinds) {
  Bind();
  // Needed for the check of the unbind request, since the logout empties the client's token.
  const std::string token = Take(*client).token;
  {
    auto lock = testing::Access(client).Lock();
    lock.limitError = "limit";
    lock.lastError = "kept";
    // A choice of the user's, unlike the token: it must outlast the sign-out, as must the hardware
    // ID.
    lock.state.VPNOn = true;
  }
  client->Logout();
  ExpectSignedOut();
  {
    auto lock = testing::Access(client).Lock();
    EXPECT_TRUE(lock.state.VPNOn);
    EXPECT_NE("", lock.state.HardwareID);
  }
  std::vector<RecordedRequest> unbinds = svc.Requests("/api/v1/client/unbind");
  ASSERT_EQ(1u, unbinds.size());
  EXPECT_EQ(token, unbinds[0].Header("X-Device-Token").value_or(""));
  EXPECT_EQ("", unbinds[0].body);
  // The service has freed the slot, so another computer could bind now.
  EXPECT_TRUE(svc.Devices().empty());
}

TEST_F(AccountTest, LogoutWhileUnboundSendsNothingButWritesState) {
  // The file is there from the client's setup. Once removed, it can only be back at the end
  // because the logout wrote it.
  ASSERT_EQ(0, ::unlink(testing::Access(client).statePath().c_str()));
  // A leftover cache file has to go even though no device is bound.
  WriteAll(testing::Access(client).cachePath(), "{}");
  client->Logout();
  EXPECT_TRUE(svc.Requests().empty());
  EXPECT_EQ("", StateToken(testing::Access(client).statePath()));
  EXPECT_FALSE(testing::EntryExists(testing::Access(client).cachePath()));
}

TEST_F(AccountTest, LogoutIsLocalFirst) {
  Bind();
  // The service stalls on the unbind: the device is signed out meanwhile.
  svc.Misbehave({{"mode", "stall"}, {"path", "/api/v1/client/unbind"}, {"delay_ms", 2000}});
  // On a thread of its own, because the call does not return until the stalled unbind has ended.
  std::thread logout([&] { client->Logout(); });
  bool signed_out = false;
  // Polls for up to 200 times 10 ms, the 2 seconds of the stall, and stops once the service has
  // seen the unbind. The checks below then run while the logout still waits for its answer.
  for (int i = 0; i < 200 && !signed_out; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    signed_out = svc.Requests("/api/v1/client/unbind").size() == 1;
  }
  // EXPECT rather than ASSERT: returning from here with the thread not joined would end the whole
  // test program.
  EXPECT_TRUE(signed_out);
  EXPECT_EQ("", Take(*client).token);
  EXPECT_EQ("", StateToken(testing::Access(client).statePath()));
  EXPECT_FALSE(testing::EntryExists(testing::Access(client).cachePath()));
  logout.join();
}

// A refresh whose answer arrives after the user has signed in again speaks of a
// binding that is gone: its 401 must not sign out (and unbind) the new one.
TEST_F(AccountTest, StaleRefusalLeavesNewerBindingAlone) {
  Bind();
  const std::string old_token = Take(*client).token;
  // A second account with a value of its own, 77, by which the newer record can be told from the
  // old one.
  svc.AddAccount({{"code", "222222"}, {"config", {{"days_remaining", 77}}}});
  svc.Misbehave({{"mode", "delay"}, {"path", "/api/v1/client/config"}, {"delay_ms", 1500}});
  // Written by the thread and read only after the join, so it needs no lock.
  Status refresh;
  std::thread t([&] { refresh = client->RefreshConfig(); });
  // Gives the thread time to send its request with the old token. Together with the revocation and
  // the new bind it has to stay below the 1500 ms delay, so that the refusal arrives last.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  svc.Revoke(old_token);
  ASSERT_TRUE(client->Bind("222222", "", "").ok());
  const std::string new_token = Take(*client).token;
  t.join();

  EXPECT_FALSE(refresh.ok());
  Snapshot snap = Take(*client);
  EXPECT_EQ(new_token, snap.token);
  ASSERT_TRUE(snap.cfg);
  EXPECT_EQ(77, snap.cfg->DaysLeft);
  EXPECT_EQ(new_token, StateToken(testing::Access(client).statePath()));
  EXPECT_TRUE(testing::EntryExists(testing::Access(client).cachePath()));
  // An unbind with the old token is allowed here; one with the new token would have given up the
  // binding just made.
  for (const RecordedRequest& r : svc.Requests("/api/v1/client/unbind")) {
    EXPECT_NE(new_token, r.Header("X-Device-Token").value_or(""));
  }
}

}  // namespace
}  // namespace quenvar
