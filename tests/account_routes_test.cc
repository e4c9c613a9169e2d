// The local control API's account routes end to end: page request in, the
// stand-in account service behind the client record, the answer out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "app/server.h"
#include "client/desktop_client.h"
#include "client/test_access.h"
#include "fake_service.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::FakeService;
using testing::NewTestClient;
using testing::RecordedRequest;
using testing::TempDir;

// Each test gets a fake service with one account, a client with its own directory that talks to
// that service, and a server on top of the client. Members are destroyed in reverse order: the
// server goes before the client it points to, the client before its directory and service.
class AccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ok());
    // The space and the tab belong to the password, so a sign-in that trimmed it would be refused.
    svc.AddAccount({{"code", "111111"}, {"email", "anna@example.com"}, {"password", " pw\t"}});
    client = NewTestClient(dir.path(), svc.url());
    server = std::make_unique<LocalServer>(client.get(), 18923, /*owner=*/0);
  }

  // Calls the handler directly, without a socket. The lookup knows the Host header alone, and its
  // port has to be the one given to LocalServer in SetUp; other headers come back empty.
  Answer Post(const std::string& path, const std::string& body) {
    return server->Handle("POST", path, body, [](const std::string& name) {
      return name == "Host" ? std::string("127.0.0.1:18923") : std::string();
    });
  }

  bool LoggedIn() { return client->StatusMap()["logged_in"].get<bool>(); }

  FakeService svc;
  TempDir dir;
  std::unique_ptr<DesktopClient> client;
  std::unique_ptr<LocalServer> server;
};

// Unicode spaces around a code go as well: the second case wraps it in U+00A0 and U+3000. Its
// literal is split after \xA0 because the hex escape would otherwise take in the digits that
// follow.
TEST_F(AccountRoutesTest, LoginTrimsCodeAndEmailButNotPassword) {
  static const struct {
    const char* body;
    int status;
    const char* answer;
    const char* sent_code;      // nullptr: not sent
    const char* sent_email;
    const char* sent_password;
  } cases[] = {
      {R"({"code":"  111111\n"})", 200, "{\"ok\":true}\n", "111111", nullptr, nullptr},
      {"{\"code\":\"\xC2\xA0" "111111\xE3\x80\x80\"}", 200, "{\"ok\":true}\n", "111111", nullptr,
       nullptr},
      {R"({"email":" anna@example.com\t","password":" pw\t"})", 200, "{\"ok\":true}\n", nullptr,
       "anna@example.com", " pw\t"},
      {R"({"email":"anna@example.com","password":"pw"})", 401,
       "{\"error\":\"Неверный e-mail или пароль\"}\n", nullptr, "anna@example.com", "pw"},
      {R"({"code":"000000"})", 400, "{\"error\":\"Неверный или устаревший код входа\"}\n",
       "000000", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    svc.ClearRequests();
    Answer a = Post("/local/login", c.body);
    // The table holds the service's status, while the page gets 400 for a refusal of either kind:
    // the 401 row is expected as 400 here.
    EXPECT_EQ(c.status == 200 ? 200 : 400, a.status);
    EXPECT_EQ(c.answer, a.body);
    EXPECT_EQ(c.status == 200, LoggedIn());
    std::vector<RecordedRequest> binds = svc.Requests("/api/v1/client/bind");
    ASSERT_EQ(1u, binds.size());
    json::Value sent = binds[0].Json();
    EXPECT_EQ(c.sent_code != nullptr, sent.contains("code"));
    if (c.sent_code) {
      EXPECT_EQ(c.sent_code, sent["code"].get<std::string>());
    }
    if (c.sent_email) {
      EXPECT_EQ(c.sent_email, sent["email"].get<std::string>());
      EXPECT_EQ(c.sent_password, sent["password"].get<std::string>());
    }
    // The next case has to start signed out, or a refused sign-in would still find LoggedIn true.
    if (LoggedIn()) client->Logout();
  }
}

TEST_F(AccountRoutesTest, SendLogsThenLogout) {
  Answer a = Post("/local/send-logs", "");
  EXPECT_EQ(400, a.status);
  EXPECT_EQ("{\"error\":\"Требуется токен устройства\"}\n", a.body);

  ASSERT_EQ(200, Post("/local/login", R"({"code":"111111"})").status);
  a = Post("/local/send-logs", "");
  EXPECT_EQ(200, a.status);
  json::Value uploads = svc.Uploads();
  ASSERT_EQ(1u, uploads.size());
  // The file name is the service's choice, so the expected answer is built from the upload it
  // recorded.
  EXPECT_EQ("{\"file\":\"" + uploads[0]["file"].get<std::string>() + "\",\"ok\":true}\n", a.body);

  // Taken before the logout, which removes the device from the service's list.
  const std::string token = svc.Devices()[0]["token"].get<std::string>();
  a = Post("/local/logout", "");
  EXPECT_EQ(200, a.status);
  EXPECT_EQ("{\"ok\":true}\n", a.body);
  EXPECT_FALSE(LoggedIn());
  std::vector<RecordedRequest> unbinds = svc.Requests("/api/v1/client/unbind");
  ASSERT_EQ(1u, unbinds.size());
  EXPECT_EQ(token, unbinds[0].Header("X-Device-Token").value_or(""));
}

// state.json made unchangeable: immutable where the file system allows it
// (chattr +i), otherwise a directory in its place. Undone at the end.
class UnchangeableState {
 public:
  explicit UnchangeableState(const std::string& path) : path_(path) {
    const std::string quoted = "'" + path + "'";
    // chattr can fail for lack of rights or of file system support; the exit status decides which
    // of the two ways is used and later undone.
    immutable_ = std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) == 0;
    if (!immutable_) {
      ::unlink(path.c_str());
      ::mkdir(path.c_str(), 0755);
    }
  }
  // Runs when the test body ends, before the fixture deletes the directory. After an explicit Undo
  // this second call takes the rmdir branch, which does not remove a regular file, so a state.json
  // written meanwhile stays.
  ~UnchangeableState() { Undo(); }
  void Undo() {
    if (immutable_) {
      EXPECT_EQ(0, std::system(("chattr -i '" + path_ + "'").c_str()));
    } else {
      ::rmdir(path_.c_str());
    }
    immutable_ = false;
  }
  bool immutable() const { return immutable_; }
  // The error that replacing the file gives.
  std::string error() const {
    // Renaming a new file over the old one fails differently in the two setups, and the tests
    // compare the whole message.
    return "rename " + path_ + (immutable_ ? ": Operation not permitted" : ": Is a directory");
  }

 private:
  std::string path_;
  bool immutable_ = false;
};

// While state.json cannot be written: a sign-in answers why and is undone
// (the binding it got is given back, so the device takes no slot at the
// service that no stored token could free); the toggles answer why and hold
// in memory. Nothing of the stored state is lost, and once the file can be
// written again the next change stores everything.
TEST_F(AccountRoutesTest, UnstorableStateIsAnsweredAndStoredByTheNextChange) {
  // Stored before the lock, so that state.json exists with known contents to compare later.
  ASSERT_EQ(200, Post("/local/toggles", R"({"vpn_on":true,"ai_on":true,"ab_on":false})").status);
  const std::string path = testing::Access(client).statePath();
  const std::string stored = testing::ReadAll(path);
  UnchangeableState lock(path);

  Answer a = Post("/local/login", R"({"code":"111111"})");
  EXPECT_EQ(400, a.status);
  const std::string signInError =
      "Вход отменён: его не удалось сохранить на этом компьютере. Причина: " + lock.error();
  EXPECT_EQ(json::WriteCompact(json::Value{{"error", signInError}}) + "\n", a.body);
  EXPECT_FALSE(LoggedIn());
  EXPECT_TRUE(svc.Devices().empty()) << svc.Devices();
  std::vector<RecordedRequest> unbinds = svc.Requests("/api/v1/client/unbind");
  ASSERT_EQ(1u, unbinds.size());
  // The token itself cannot be compared: it was not stored, and the service has already dropped
  // the device.
  EXPECT_FALSE(unbinds[0].Header("X-Device-Token").value_or("").empty());

  a = Post("/local/toggles", R"({"vpn_on":false,"ai_on":true,"ab_on":true})");
  EXPECT_EQ(400, a.status);
  const std::string togglesError = "Не удалось сохранить настройки: " + lock.error();
  EXPECT_EQ(json::WriteCompact(json::Value{{"error", togglesError}}) + "\n", a.body);
  // The toggles just refused with 400 hold in memory all the same.
  StatusReport st = client->StatusMap();
  EXPECT_FALSE(st["vpn_on"].get<bool>());
  EXPECT_TRUE(st["ab_on"].get<bool>());
  EXPECT_EQ(togglesError, st["last_error"].get<std::string>());
  // In the other setup a directory has taken the file's place, so there are no old contents to
  // compare.
  if (lock.immutable()) {
    EXPECT_EQ(stored, testing::ReadAll(path));
  }

  lock.Undo();
  EXPECT_EQ(200, Post("/local/toggles", R"({"vpn_on":false,"ai_on":false,"ab_on":true})").status);
  AppState onDisk;
  ReadAppStateInto(testing::ReadAll(path), &onDisk);
  EXPECT_FALSE(onDisk.VPNOn);
  EXPECT_FALSE(onDisk.AIOn);
  EXPECT_TRUE(onDisk.ABOn);
  EXPECT_EQ("", client->StatusMap()["last_error"].get<std::string>());

  ASSERT_EQ(200, Post("/local/login", R"({"code":"111111"})").status);
  ReadAppStateInto(testing::ReadAll(path), &onDisk);
  // Exactly one device: the cancelled sign-in left none behind. The write made by this sign-in
  // also keeps the toggles stored before it.
  ASSERT_EQ(1u, svc.Devices().size());
  EXPECT_EQ(svc.Devices()[0]["token"].get<std::string>(), onDisk.DeviceToken);
  EXPECT_TRUE(onDisk.ABOn);
}

}  // namespace
}  // namespace quenvar
