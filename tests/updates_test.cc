// The update check and the log upload against the stand-in account service.
#include <gtest/gtest.h>

#include "settings.h"
#include "client/desktop_client.h"
#include "client/test_access.h"
#include "fake_service.h"
#include "platform/files.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::FakeService;
using testing::NewTestClient;
using testing::RecordedRequest;
using testing::TempDir;
using testing::WriteAll;

// The leading newline ends the ring's last line, which Ring() leaves without one. The upload tests
// compare against this text byte for byte, so it has to change together with what SendLogs writes.
constexpr char kSeparator[] = "\n=== SING-BOX CORE ===\n";

// The defaulted comparison covers all three fields at once, so a case that expects no offer also
// fails if a version or url is left behind.
struct Offer {
  bool avail;
  std::string version;
  std::string url;
  bool operator==(const Offer&) const = default;
};

Offer OfferOf(DesktopClient& c) {
  StatusReport r = c.StatusMap();
  return {r["update_available"].get<bool>(), r["update_version"].get<std::string>(),
          r["update_url"].get<std::string>()};
}

// A manifest's text with {P} for this build's platform and {O} for the other.
std::string ForThisPlatform(std::string text) {
  // Exactly one of the two names is this build's own: on a macOS build {O} becomes linux, on any
  // other it becomes macos.
  const std::string own(settings::kPlatform);
  const std::string other = own == "macos" ? "linux" : "macos";
  // Each pass replaces one three-character placeholder and searches again from the start. The loop
  // ends because the inserted name holds no placeholder itself.
  for (size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, own);
  for (size_t at; (at = text.find("{O}")) != std::string::npos;) text.replace(at, 3, other);
  return text;
}

#ifdef __linux__
// The manifest cases take their key from the same constant, so they would pass even with a wrong
// platform name. This pins the name itself.
TEST(UpdateCheck, ALinuxBuildReadsTheLinuxEntry) { EXPECT_EQ("linux", settings::kPlatform); }
#endif

// The table fixes these rules: a version is offered when it differs from 1.0.3, not when it is
// newer, so 0.9.0 and "1.0.3 " with a trailing space both count. Keys match whatever their letter
// case, but a platform name with an extra letter does not match. A value of the wrong type spoils
// the whole manifest, even under another platform, while null reads as absent. Status 399 is still
// accepted and 404 is not.
TEST(UpdateCheck, Manifests) {
  static const struct {
    int status;
    const char* body;
    Offer want;
  } cases[] = {
      {200, R"({"{P}":{"version":"1.0.3","url":"https://d/1.0.3.dmg"}})", {false, "", ""}},
      {200, R"({"{P}":{"version":"1.0.4","url":"https://d/1.0.4.dmg"}})",
       {true, "1.0.4", "https://d/1.0.4.dmg"}},
      {200, R"({"{P}":{"version":"0.9.0","url":"https://d/old.dmg"}})",
       {true, "0.9.0", "https://d/old.dmg"}},
      {200, R"({"{P}":{"version":"1.0.3 "}})", {true, "1.0.3 ", ""}},
      {200, R"({"{P}":{"version":"2.0"}})", {true, "2.0", ""}},
      {200, R"({"{P}":{"version":"2.0","url":null,"sha256":"ab"},"{O}":null})",
       {true, "2.0", ""}},
      {200, R"({"{P}":{"Version":"2.1","URL":"https://d/2.1.dmg"}})",
       {true, "2.1", "https://d/2.1.dmg"}},
      {200, R"({"windows":{"version":"2.0","url":"https://d/2.0.exe"}})", {false, "", ""}},
      {200, R"({"{P}x":{"version":"2.0","url":"https://d/2.0.dmg"}})", {false, "", ""}},
      // Only this build's platform is read: another's package is never offered.
      {200, R"({"{O}":{"version":"2.0","url":"https://d/other-2.0.zip"}})", {false, "", ""}},
      {200,
       R"({"{O}":{"version":"2.0","url":"https://d/other-2.0.zip"},"{P}":{"version":"1.9","url":"https://d/own-1.9"}})",
       {true, "1.9", "https://d/own-1.9"}},
      {200, R"({"{P}":{"version":"","url":"https://d/x.dmg"}})", {false, "", ""}},
      {200, R"({"{P}":{"version":"2.0","url":"u"},"windows":5})", {false, "", ""}},
      {200, R"({"{P}":{"version":"2.0","url":"u"},"windows":"2.0"})", {false, "", ""}},
      {200, R"({"{P}":{"version":2,"url":"u"}})", {false, "", ""}},
      {200, R"({"{P}":{"version":"2.0","url":["u"]}})", {false, "", ""}},
      {200, R"(["{P}"])", {false, "", ""}},
      {200, "<html>not found</html>", {false, "", ""}},
      {200, "", {false, "", ""}},
      {404, R"({"{P}":{"version":"2.0","url":"u"}})", {false, "", ""}},
      {399, R"({"{P}":{"version":"2.0","url":"u"}})", {true, "2.0", "u"}},
  };
  FakeService svc;
  ASSERT_TRUE(svc.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    svc.SetManifest(c.status, ForThisPlatform(c.body));
    // A fresh directory and client for each case are needed because an offer survives a later
    // check that finds nothing; with a shared client, one case's offer would show up in the next.
    TempDir dir;
    auto client = NewTestClient(dir.path(), svc.url());
    client->CheckUpdate();
    EXPECT_EQ(c.want, OfferOf(*client));
  }
}

TEST(UpdateCheck, NeverSendsTheToken) {
  FakeService svc;
  ASSERT_TRUE(svc.ok());
  svc.AddAccount({{"code", "123456"}});
  svc.SetManifest(200, ForThisPlatform(R"({"{P}":{"version":"1.1.0","url":"https://d/1.1.0.dmg"}})"));
  TempDir dir;
  auto client = NewTestClient(dir.path(), svc.url());
  // Binding comes first so that the client holds a token it could send. Without one, the missing
  // header below would prove nothing.
  ASSERT_TRUE(client->Bind("123456", "", "").ok());
  client->CheckUpdate();
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((Offer{true, "1.1.0", "https://d/1.1.0.dmg"}), OfferOf(*client));
  std::vector<RecordedRequest> got = svc.Requests("/downloads/manifest.json");
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("GET", got[0].method);
  EXPECT_FALSE(got[0].Header("X-Device-Token"));

  // A later check that finds nothing leaves the offer in place.
  svc.SetManifest(500, "");
  client->CheckUpdate();
  EXPECT_EQ((Offer{true, "1.1.0", "https://d/1.1.0.dmg"}), OfferOf(*client));
}

class SendLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok());
    // The name is part of the account's config, so the client learns it by binding; before that,
    // the upload carries an empty device name.
    svc.AddAccount({{"code", "123456"}, {"config", {{"device", {{"name", "Anna's Mac"}}}}}});
    client = NewTestClient(dir.path(), svc.url());
  }
  void Bind() { ASSERT_TRUE(client->Bind("123456", "", "").ok()); }

  // Rebuilds the ring's part of the upload: newlines between lines, none after the last. The tests
  // call it after SendLogs, so the match also needs the ring to be unchanged since the upload was
  // put together.
  std::string Ring() {
    const std::vector<std::string> lines = testing::Access(client).LogLines();
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
    return out;
  }

  // The one upload request the stand-in received.
  RecordedRequest Upload() {
    // A function that returns a value can't use the ASSERT macros, so a wrong count is only
    // recorded and an empty request stands in when there is none. More than one also fails, so a
    // test that uploads repeatedly must clear the requests in between.
    std::vector<RecordedRequest> got = svc.Requests("/api/v1/client/logs");
    EXPECT_EQ(1u, got.size());
    return got.empty() ? RecordedRequest() : got[0];
  }

  // Members are destroyed in reverse order, so the client goes before the directory and the
  // service it works with.
  FakeService svc;
  TempDir dir;
  std::unique_ptr<DesktopClient> client;
};

TEST_F(SendLogsTest, UploadsRingAndCoreTail) {
  Bind();
  client->appendLog("line %d", 1);
  client->appendLog("line %d <&>", 2);
  static const struct {
    size_t size;
    // The sizes sit on both sides of the 30000 limit: 30001 bytes lose exactly the first one,
    // 29999 go whole.
    size_t sent;  // bytes of the core log's end that are sent
  } cases[] = {{30001, 30000}, {30000, 30000}, {29999, 29999}, {100000, 30000}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    svc.ClearRequests();
    std::string core(c.size, 'x');
    // Repeating digits make a shifted cut visible: the tail of the 30001-byte log has to begin
    // with '1', where a run of one letter would look the same from any offset.
    for (size_t i = 0; i < c.size; ++i) core[i] = static_cast<char>('0' + i % 10);
    WriteAll(testing::Access(client).logPath(), core);

    Result<std::string> file = client->SendLogs();
    ASSERT_TRUE(file.ok()) << file.status().message();
    json::Value uploads = svc.Uploads();
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back()["file"].get<std::string>(), *file);
    EXPECT_NE("", *file);

    RecordedRequest r = Upload();
    EXPECT_EQ("POST", r.method);
    std::string token;
    {
      auto lock = testing::Access(client).Lock();
      token = lock.state.DeviceToken;
    }
    EXPECT_EQ(token, r.Header("X-Device-Token").value_or(""));
    json::Value body = r.Json();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    // Comparing the whole list of keys fails on an added field as well as on a missing one.
    EXPECT_EQ(std::vector<std::string>({"device_name", "logs", "platform", "reason", "version"}),
              keys);
    EXPECT_EQ("Anna's Mac", body["device_name"]);
    EXPECT_EQ("macos", body["platform"]);
    EXPECT_EQ("manual", body["reason"]);
    EXPECT_EQ("1.0.3", body["version"]);
    // For 100000 bytes the tail starts at offset 70000. For the empty log this is substr(0) of an
    // empty string, which is valid and leaves the separator last.
    const std::string want = Ring() + kSeparator + core.substr(c.size - c.sent);
    EXPECT_TRUE(body["logs"].get<std::string>() == want);
    // The ring's characters that the writer escapes arrive escaped.
    EXPECT_NE(std::string::npos, r.body.find("line 2 \\u003c\\u0026\\u003e"));
  }
}

// The core colours its lines; the upload carries the words, the file keeps
// what the core wrote.
TEST_F(SendLogsTest, EscapeSequencesAreNotSent) {
  Bind();
  client->appendLogMessage("Туннель остановился: \x1b[31mexit status 1\x1b[0m");
  // Three forms of sequence: colour codes, a window title ended by the bell character, and a
  // character set selection. No \x escape here is followed by a hex digit, which would be read as
  // part of it.
  const std::string core = "\x1b[36mINFO\x1b[0m[0000] started\n\x1b]0;title\x07\x1b(Bdone\n";
  WriteAll(testing::Access(client).logPath(), core);
  ASSERT_TRUE(client->SendLogs().ok());
  const std::string logs = Upload().Json()["logs"].get<std::string>();
  EXPECT_EQ(std::string::npos, logs.find('\x1b')) << logs;
  EXPECT_NE(std::string::npos, logs.find("Туннель остановился: exit status 1")) << logs;
  // Searching from the separator on shows that nothing is left in front of the first word.
  EXPECT_NE(std::string::npos, logs.find(kSeparator + std::string("INFO[0000] started\n"))) << logs;
  EXPECT_EQ(core, testing::ReadAll(testing::Access(client).logPath()));
  // And the status report shows the same words.
  const std::string shown = client->StatusMap()["logs"].get<std::string>();
  EXPECT_EQ(std::string::npos, shown.find('\x1b')) << shown;
  EXPECT_NE(std::string::npos, shown.find("INFO[0000] started")) << shown;
}

TEST_F(SendLogsTest, CutInsideACharacterIsSentAsReplacement) {
  Bind();
  // "x", then two-byte characters, then "y": 30002 bytes, so the last 30000
  // begin with the second byte of the first "Ж".
  std::string core = "x";
  for (int i = 0; i < 15000; ++i) core += "Ж";
  core += "y";
  // Holds only if the compiler stores "Ж" as two bytes: 1 + 15000 * 2 + 1.
  ASSERT_EQ(30002u, core.size());
  WriteAll(testing::Access(client).logPath(), core);
  ASSERT_TRUE(client->SendLogs().ok());
  RecordedRequest r = Upload();
  std::string logs = r.Json()["logs"].get<std::string>();
  size_t at = logs.find(kSeparator);
  ASSERT_NE(std::string::npos, at);
  std::string sent = logs.substr(at + std::strlen(kSeparator));
  // Dropping three bytes removes "x" and the whole first "Ж"; its stray second byte arrives as a
  // single U+FFFD, written here as its three UTF-8 bytes.
  EXPECT_EQ("\xEF\xBF\xBD" + core.substr(3), sent);
  // In the raw body the replacement character is written as an escape, while the intact letters
  // stay plain UTF-8.
  EXPECT_NE(std::string::npos, r.body.find("=== SING-BOX CORE ===\\n\\ufffdЖ"));
}

TEST_F(SendLogsTest, WithoutCoreLogOrRecordOrToken) {
  // Not bound, no record, no core log: sent anyway, the service refuses.
  Result<std::string> r = client->SendLogs();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("Требуется токен устройства", r.status().message());
  RecordedRequest up = Upload();
  EXPECT_FALSE(up.Header("X-Device-Token"));
  json::Value body = up.Json();
  EXPECT_EQ("", body["device_name"]);
  const std::string logs = body["logs"].get<std::string>();
  // With no core log the separator is still sent, with nothing after it.
  EXPECT_EQ(Ring() + kSeparator, logs);
}

// The status alone decides success. A body that is empty, not JSON or has a file of the wrong type
// only costs the file name, which is then empty.
TEST_F(SendLogsTest, ReplyReadLeniently) {
  Bind();
  static const struct {
    int status;
    const char* body;
    bool ok;
    // The file name on success, the error's message on failure, where it comes from the reply's
    // detail.
    const char* file;
  } cases[] = {
      {200, "", true, ""},
      {200, "<html>ok</html>", true, ""},
      {200, "{\"file\":5}", true, ""},
      {200, "{\"File\":\"logs/a.txt\",\"size\":3}", true, "logs/a.txt"},
      {201, "{\"file\":\"logs/b.txt\"}", true, "logs/b.txt"},
      {500, "{\"detail\":\"Хранилище недоступно\"}", false, "Хранилище недоступно"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    svc.Misbehave({{"mode", "reply"}, {"path", "/api/v1/client/logs"}, {"status", c.status},
                   {"body", c.body}});
    Result<std::string> r = client->SendLogs();
    ASSERT_EQ(c.ok, r.ok());
    EXPECT_EQ(c.file, r.ok() ? *r : r.status().message());
  }
}

}  // namespace
}  // namespace quenvar
