// The built program, run as a user would run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "json/json.h"
#include "settings.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::Child;
using testing::TempDir;

std::string Program() { return testing::BinaryDir() + "/quenvar"; }

// Points the program at a port where nothing listens, so no request leaves.
std::string DeadService() { return "http://127.0.0.1:" + std::to_string(testing::FreePort()); }

std::map<std::string, std::string> EnvFor(const TempDir& home) {
  return {{"HOME", home.path()}, {"SUDO_USER", ""}};
}

std::string DataDir(const TempDir& home) {
  return home.Join("Library/Application Support/Quenvar");
}

TEST(Program, VersionPrintsOneLineAndTouchesNothing) {
  TempDir home;
  Child c({Program(), "-version"}, EnvFor(home));
  int st = c.Wait(10000);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(0, WEXITSTATUS(st));
  EXPECT_EQ("Quenvar Desktop v1.0.3 (macos/" + std::string(settings::kArch) + ")\n", c.Stdout());
  EXPECT_EQ("", c.Stderr());
  EXPECT_FALSE(std::filesystem::exists(home.Join("Library")));
}

// -unblock removes a block that an abrupt end left, and records that the
// user disconnected, so that the next start does not put it back. Run in a
// network namespace of the test's own: the host's rules are never touched.
TEST(Program, UnblockRemovesTheBlockAndTheWish) {
  if (::geteuid() != 0 || ::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "needs root and nft";
  TempDir home;
  const std::string data = DataDir(home);
  std::filesystem::create_directories(data);
  testing::WriteAll(data + "/state.json",
                    R"({"device_token": "t", "vpn_on": true, "was_connected": true})");
  const std::string script =
      "nft -f - <<'EOF'\ntable inet quenvar {\n chain output {\n  type filter hook output "
      "priority filter; policy drop;\n }\n}\nEOF\n"
      "\"$0\" -unblock || exit 9\nnft list tables\n";
  Child c({"/usr/bin/unshare", "-n", "/bin/sh", "-c", script, Program()}, EnvFor(home));
  int st = c.Wait(20000);
  ASSERT_TRUE(WIFEXITED(st)) << c.Stderr();
  EXPECT_EQ(0, WEXITSTATUS(st)) << c.Stderr();
  EXPECT_NE(std::string::npos, c.Stdout().find("Блокировка снята")) << c.Stdout();
  EXPECT_EQ(std::string::npos, c.Stdout().find("table inet quenvar")) << c.Stdout();
  Result<json::Value> state = json::ParseStrict(testing::ReadAll(data + "/state.json"));
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(false, (*state)["was_connected"]);
  EXPECT_EQ("t", (*state)["device_token"]);
}

TEST(Program, UnblockNeedsAdministrator) {
  TempDir home;
  Child c({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Program(),
           "-unblock"},
          EnvFor(home));
  int st = c.Wait(10000);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(1, WEXITSTATUS(st));
  EXPECT_NE(std::string::npos, c.Stderr().find("нужны права администратора")) << c.Stderr();
}

TEST(Program, HelpAndBadFlags) {
  static const struct {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"-help"}, 0, "Usage of " + Program() + ":"},
      {{"-h"}, 0, "Usage of " + Program() + ":"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"---port=1"}, 2, "bad flag syntax: ---port=1"},
  };
  for (const auto& k : cases) {
    TempDir home;
    std::vector<std::string> argv = {Program()};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    Child c(argv, EnvFor(home));
    int st = c.Wait(10000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(k.status, WEXITSTATUS(st)) << k.first_line;
    EXPECT_EQ("", c.Stdout());
    std::string err = c.Stderr();
    EXPECT_EQ(k.first_line, err.substr(0, err.find('\n')));
    EXPECT_NE(std::string::npos, err.find("  -port int\n    \tlocal web UI port (default 18923)\n"));
    EXPECT_FALSE(std::filesystem::exists(home.Join("Library"))) << k.first_line;
  }
}

TEST(Program, ServesUntilSIGTERM) {
  TempDir home;
  int port = testing::FreePort();
  Child c({Program(), "-test-dry-firewall", "-headless", "-port", std::to_string(port), "-api", DeadService()},
          EnvFor(home));
  const std::string ui = "Quenvar Desktop UI: http://127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(c.WaitForOutput(ui, 10000)) << c.Stderr();
  testing::HttpResult r;
  for (int i = 0; i < 200 && r.status == 0; ++i) {
    r = testing::LocalRequest(port, "GET", "/local/status");
    if (r.status == 0) usleep(20000);
  }
  ASSERT_EQ(200, r.status);
  Result<json::Value> status = json::ParseStrict(r.body);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(24u, status->size());
  EXPECT_FALSE((*status)["logged_in"].get<bool>());
  EXPECT_EQ(0600, testing::FileMode(DataDir(home) + "/state.json"));

  // A second signal during the shutdown is absorbed, not fatal.
  c.Signal(SIGTERM);
  c.Signal(SIGINT);
  int st = c.Wait(10000);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(0, WEXITSTATUS(st));
  EXPECT_EQ(ui, c.Stdout());
  EXPECT_EQ("", c.Stderr());
}

TEST(Program, SecondInstanceOnTheSamePortFails) {
  TempDir home;
  int port = testing::FreePort();
  const std::vector<std::string> argv = {Program(), "-test-dry-firewall", "-no-browser", "-port", std::to_string(port),
                                         "-api", DeadService()};
  Child first(argv, EnvFor(home));
  ASSERT_TRUE(first.WaitForOutput("Quenvar Desktop UI", 10000));
  testing::HttpResult r;
  for (int i = 0; i < 200 && r.status == 0; ++i) {
    r = testing::LocalRequest(port, "GET", "/local/status");
    if (r.status == 0) usleep(20000);
  }
  ASSERT_EQ(200, r.status);

  Child second(argv, EnvFor(home));
  int st = second.Wait(10000);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(1, WEXITSTATUS(st));
  EXPECT_EQ("HTTP server error: listen tcp 127.0.0.1:" + std::to_string(port) +
                ": bind: address already in use\n",
            second.Stderr());
  // The failing instance ran a stop, which records that no tunnel is up.
  std::string state = testing::ReadAll(DataDir(home) + "/state.json");
  EXPECT_NE(std::string::npos, state.find("\"was_connected\": false"));
  first.Signal(SIGINT);
  st = first.Wait(10000);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(0, WEXITSTATUS(st));
}

}  // namespace
}  // namespace quenvar
