// The built program, run as a user would run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fake_service.h"
#include "home_owner.h"
#include "json/json.h"
#include "platform/crypto.h"
#include "settings.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::Child;
using testing::TempDir;

std::string Program() { return testing::BinaryDir() + "/quenvar"; }

// Points the program at a port where nothing listens, so no request leaves.
std::string DeadService() { return "http://127.0.0.1:" + std::to_string(testing::DeadPort()); }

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
  EXPECT_EQ("Quenvar Desktop v1.0.3 (" + std::string(settings::kPlatform) + "/" +
                std::string(settings::kArch) + ")\n",
            c.Stdout());
#ifdef __linux__
  EXPECT_EQ("linux", settings::kPlatform);
#endif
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
  EXPECT_EQ(26u, status->size());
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
                ": bind: address already in use (held by another program, of root: most likely "
                "Quenvar, already running)\n",
            second.Stderr());
  EXPECT_EQ("", second.Stdout());  // no address of a page it does not serve
  // The failing instance ran a stop, which records that no tunnel is up.
  std::string state = testing::ReadAll(DataDir(home) + "/state.json");
  EXPECT_NE(std::string::npos, state.find("\"was_connected\": false"));
  first.Signal(SIGINT);
  st = first.Wait(10000);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(0, WEXITSTATUS(st));
}

// Another user's program on the port first (the genuine program run without
// sudo, or a look-alike): the program, as root or as that home's owner, says
// whose the port is and exits, before any address is printed, so that nothing
// opens that user's page.
TEST(Program, APortAnotherUserHoldsIsReportedBeforeAnyAddress) {
  testing::ListenerAs other(4242, 0);
  ASSERT_NE(0, other.port());
  const std::string expected = "HTTP server error: listen tcp 127.0.0.1:" +
                               std::to_string(other.port()) +
                               ": bind: address already in use (held by another program, of "
                               "uid 4242)\n";
  for (bool asRoot : {true, false}) {
    SCOPED_TRACE(asRoot ? "as root" : "as the home's owner");
    testing::HomeOfAnotherUser h;
    std::vector<std::string> argv = {Program(), "-test-dry-firewall", "-port",
                                     std::to_string(other.port()), "-api", DeadService()};
    if (!asRoot) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups"});
    }
    Child c(argv, {{"HOME", h.home()}, {"SUDO_USER", ""}});
    const int st = c.Wait(20000);
    ASSERT_TRUE(WIFEXITED(st)) << c.DescribeHang();
    EXPECT_EQ(1, WEXITSTATUS(st));
    EXPECT_EQ(expected, c.Stderr());
    EXPECT_EQ("", c.Stdout());
  }
}

// -check-port: the launchers' question, asked as root or as any user, of a
// listener of root's, of another user's, and of a port nobody listens on.
TEST(Program, CheckPortNamesTheListenersUser) {
  testing::ListenerAs roots(0, 0);
  testing::ListenerAs nobodys(testing::kNobody, 0);
  testing::ListenerAs everyAddress(4242, 0, testing::ListenerAs::Address::kEveryAddress);
  testing::UnheardPort unheard;  // not one that a test beside this one listens on meanwhile
  ASSERT_NE(0, roots.port());
  ASSERT_NE(0, nobodys.port());
  ASSERT_NE(0, everyAddress.port());
  ASSERT_NE(0, unheard.port());
  const struct {
    int port;
    std::string line;
    int status;
  } cases[] = {
      {roots.port(), "root\n", 0},
      {nobodys.port(), "uid 65534\n", 1},
      {everyAddress.port(), "uid 4242\n", 1},
      {unheard.port(), "none\n", 1},
  };
  for (const auto& k : cases) {
    for (bool asRoot : {true, false}) {
      SCOPED_TRACE(k.line + (asRoot ? " as root" : " as nobody"));
      TempDir home;
      std::vector<std::string> argv = {Program(), "-check-port", std::to_string(k.port)};
      if (!asRoot) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"});
      }
      Child c(argv, EnvFor(home));
      const int st = c.Wait(10000);
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(k.status, WEXITSTATUS(st));
      EXPECT_EQ(k.line, c.Stdout());
      EXPECT_EQ("", c.Stderr());
      EXPECT_FALSE(std::filesystem::exists(home.Join("Library")));
    }
  }
}

// The app opened by hand (Finder, Launchpad): its executable in a bundle, run
// by the user with no argument. It runs no second copy of the program: with
// another user's listener on the page's port it opens nothing and says whose
// the port is; with none, how to install. Needs the page's own port free here.
TEST(Program, AppOpenedByHandOpensNoOtherUsersPage) {
  TempDir bundle;
  ASSERT_EQ(0, ::chmod(bundle.path().c_str(), 0755));
  const std::string macos = bundle.Join("Quenvar.app/Contents/MacOS");
  std::filesystem::create_directories(macos);
  ASSERT_EQ(0, ::symlink(Program().c_str(), (macos + "/quenvar").c_str()));
  const std::string port = std::to_string(settings::kDefaultPort);
  auto openByHand = [&](const TempDir& home) {
    return std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups", macos + "/quenvar"},
        EnvFor(home));
  };
  {
    testing::ListenerAs other(4242, settings::kDefaultPort);
    if (other.port() == 0) GTEST_SKIP() << "port " << port << " is taken on this machine";
    TempDir home;
    std::unique_ptr<Child> c = openByHand(home);
    const int st = c->Wait(10000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(1, WEXITSTATUS(st));
    EXPECT_EQ("", c->Stdout());
    EXPECT_EQ(0u, c->Stderr().find("quenvar: Another program (of uid 4242) holds 127.0.0.1:" +
                                   port))
        << c->Stderr();
    EXPECT_FALSE(std::filesystem::exists(home.Join("Library")));
  }
  TempDir home;
  std::unique_ptr<Child> c = openByHand(home);
  const int st = c->Wait(10000);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(1, WEXITSTATUS(st));
  EXPECT_EQ("", c->Stdout());
  EXPECT_NE(std::string::npos, c->Stderr().find("Quenvar's service is not running"))
      << c->Stderr();
  EXPECT_NE(std::string::npos, c->Stderr().find("Install-Quenvar.command")) << c->Stderr();
  // Nothing was left listening on the port: no second copy was started.
  EXPECT_EQ(0, testing::LocalRequest(settings::kDefaultPort, "GET", "/local/status").status);
  EXPECT_FALSE(std::filesystem::exists(home.Join("Library")));
}

// The program as root in a fresh home of another user: the folders it makes
// there are that user's (the data directory closed to everyone else), who can
// add to them and remove them; its own files in them stay root's.
TEST(Program, FoldersMadeInAHomeAreItsOwners) {
  testing::HomeOfAnotherUser h;
  const int port = testing::FreePort();
  Child c({Program(), "-test-dry-firewall", "-headless", "-port", std::to_string(port), "-api",
           DeadService()},
          {{"HOME", h.home()}, {"SUDO_USER", ""}});
  ASSERT_TRUE(c.WaitForOutput("Quenvar Desktop UI", 10000)) << c.Stderr();
  c.Signal(SIGTERM);
  int st = c.Wait(10000);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(0, WEXITSTATUS(st));

  const struct {
    std::string path;
    uid_t uid;
    mode_t mode;
  } made[] = {
      {h.home() + "/Library", testing::kNobody, 0755},
      {h.home() + "/Library/Application Support", testing::kNobody, 0755},
      {h.DataDir(), testing::kNobody, 0700},
      {h.DataDir() + "/state.json", 0, 0600},
  };
  for (const auto& m : made) {
    struct stat s;
    ASSERT_EQ(0, ::lstat(m.path.c_str(), &s)) << m.path;
    EXPECT_EQ(m.uid, s.st_uid) << m.path;
    EXPECT_EQ(m.uid, s.st_gid) << m.path;
    EXPECT_EQ(m.mode, s.st_mode & 07777) << m.path;
  }
  testing::AsHomeOwner("mkdir \"" + h.home() + "/Library/Preferences\" && rm -rf \"" + h.home() +
                       "/Library\"");
  EXPECT_FALSE(testing::EntryExists(h.home() + "/Library"));
}

// The running processes whose parent is pid and whose name (comm) is comm.
std::vector<pid_t> ChildrenNamed(pid_t pid, const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::ReadAll("/proc/" + name + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
      continue;
    }
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    if (ppid == pid && state != 'Z' && stat.substr(open + 1, close - open - 1) == comm) {
      out.push_back(std::atoi(name.c_str()));
    }
  }
  return out;
}

// Whoever starts the program (as root) steers nothing through the
// environment: a program planted first on PATH under the name of every helper
// the program runs (ioreg, the core, the browser openers) never runs, nor does
// the command BROWSER names; libcurl's TLS key log is never opened; without a
// stored hardware ID, the ID comes from the machine's own ID; and the core gets
// nothing of that environment but a PATH of the system's directories.
TEST(Program, HostileEnvironmentSteersNothing) {
  constexpr char kCode[] = "424242";
  testing::FakeService svc;
  ASSERT_TRUE(svc.ok());
  svc.AddAccount({{"code", kCode}, {"max_devices", 5}});
  TempDir home, planted, app;
  // Installed as a package has it: the core beside the program.
  ASSERT_EQ(0, ::symlink(Program().c_str(), app.Join("quenvar").c_str()));
  ASSERT_EQ(0,
            ::symlink(testing::StandinPath("fake_singbox").c_str(), app.Join("sing-box").c_str()));
  const std::string ran = planted.Join("ran");
  for (const char* name : {"ioreg", "sing-box", "xdg-open", "open", "browser"}) {
    const std::string path = planted.Join(name);
    testing::WriteAll(path, std::string("#!/bin/sh\necho ") + name + " >> '" + ran + "'\n");
    ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
  }
  const std::string keys = planted.Join("tls-keys");
  const int port = testing::FreePort();
  std::map<std::string, std::string> env = EnvFor(home);
  env.insert({{"PATH", planted.path() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
              {"SSLKEYLOGFILE", keys},
              {"BROWSER", planted.Join("browser")},
              {"OPENSSL_CONF", planted.Join("openssl.cnf")},
              {"CURL_HOME", planted.path()},
              {"LD_LIBRARY_PATH", planted.path()},
              {"GCONV_PATH", planted.path()},
              // No session to open a browser in: the opener finds none and ends.
              {"DISPLAY", ""},
              {"WAYLAND_DISPLAY", ""}});
  // Without -headless or -no-browser: the page is opened in a browser.
  Child c({app.Join("quenvar"), "-test-dry-firewall", "-test-probes-any-route", "-port",
           std::to_string(port), "-api", svc.url()},
          env);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.WaitForOutput("Quenvar Desktop UI", 10000)) << c.Stderr();
  testing::HttpResult r;
  for (int i = 0; i < 200 && r.status == 0; ++i) {
    r = testing::LocalRequest(port, "GET", "/local/status");
    if (r.status == 0) usleep(20000);
  }
  ASSERT_EQ(200, r.status);
  r = testing::LocalRequest(port, "POST", "/local/login",
                            json::WriteCompact(json::Value{{"code", kCode}}));
  ASSERT_EQ(200, r.status) << r.body;
  r = testing::LocalRequest(port, "POST", "/local/connect", "");
  ASSERT_EQ(200, r.status) << r.body;

  std::vector<pid_t> cores;
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return (cores = ChildrenNamed(c.pid(), "fake-core-run")).size() == 1; }, 15000))
      << testing::LocalRequest(port, "GET", "/local/status").body;
  std::string coreEnv = testing::ReadAll("/proc/" + std::to_string(cores[0]) + "/environ");
  EXPECT_EQ(std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin") + '\0', coreEnv);

  // The page is opened 400 ms after the start; give the opener, and whatever
  // it would start, time to show itself.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(2500));
  EXPECT_FALSE(testing::EntryExists(ran)) << testing::ReadAll(ran);
  EXPECT_FALSE(testing::EntryExists(keys));

  const std::string machineFile = testing::ReadAll("/etc/machine-id");
  if (machineFile.size() == 33 && machineFile.back() == '\n') {
    const std::string want =
        testing::Hex(platform::Sha256("quenvar-" + machineFile.substr(0, 32))).substr(0, 32);
    EXPECT_NE(
        std::string::npos,
        testing::ReadAll(DataDir(home) + "/state.json").find("\"hardware_id\": \"" + want + "\""));
  }

  c.Signal(SIGTERM);
  int st = c.Wait(15000);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(0, WEXITSTATUS(st));
  EXPECT_FALSE(testing::EntryExists(ran)) << testing::ReadAll(ran);
}

// Started as root in a home that belongs to another user (as sudo starts it),
// the program serves root and that user, and no one else.
TEST(Program, ServesOnlyRootAndTheOwnerOfTheHome) {
  testing::HomeOfAnotherUser home;  // nobody's
  int port = testing::FreePort();
  Child c({Program(), "-test-dry-firewall", "-headless", "-port", std::to_string(port), "-api",
           DeadService()},
          {{"HOME", home.home()}, {"SUDO_USER", ""}});
  ASSERT_TRUE(c.WaitForOutput("Quenvar Desktop UI", 10000)) << c.Stderr();
  testing::HttpResult r;
  for (int i = 0; i < 200 && r.status == 0; ++i) {
    r = testing::LocalRequest(port, "GET", "/local/status");
    if (r.status == 0) usleep(20000);
  }
  ASSERT_EQ(200, r.status);
  const std::string statePath = home.DataDir() + "/state.json";
  const std::string stateBefore = testing::ReadAll(statePath);
  static const struct {
    uint32_t uid;
    int want;
  } callers[] = {{0, 200}, {testing::kNobody, 200}, {4242, 403}, {65533, 403}};
  for (const auto& caller : callers) {
    for (const char* route : {"/local/status", "/local/toggles"}) {
      SCOPED_TRACE(std::string(route) + " from uid " + std::to_string(caller.uid));
      const bool toggles = std::string(route) == "/local/toggles";
      // A refused caller asks for new toggles; a served one for those that
      // stand, so that state.json must stay as it was throughout.
      const char* body = !toggles                ? ""
                         : caller.want == 403 ? R"({"vpn_on":true,"ai_on":false,"ab_on":true})"
                                              : R"({"vpn_on":false,"ai_on":true,"ab_on":false})";
      r = testing::LocalRequestAs(caller.uid, port, toggles ? "POST" : "GET", route, body);
      EXPECT_EQ(caller.want, r.status) << r.body;
      if (caller.want == 403) {
        EXPECT_EQ("{\"error\":\"Quenvar запущен для другого пользователя (uid 65534): доступ "
                  "только у него и администратора\"}\n",
                  r.body);
      }
      EXPECT_EQ(stateBefore, testing::ReadAll(statePath));
    }
  }
  // The connection log, which the owner's page shows, names whom it refused.
  r = testing::LocalRequestAs(testing::kNobody, port, "GET", "/local/status");
  ASSERT_EQ(200, r.status);
  Result<json::Value> status = json::ParseStrict(r.body);
  ASSERT_TRUE(status.ok());
  const std::string logs = (*status)["logs"].get<std::string>();
  for (const char* line : {"доступ: отказано uid 4242 (Quenvar запущен для uid 65534)",
                           "доступ: отказано uid 65533 (Quenvar запущен для uid 65534)"}) {
    EXPECT_NE(std::string::npos, logs.find(line)) << logs;
  }
  c.Signal(SIGTERM);
  int st = c.Wait(10000);
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(0, WEXITSTATUS(st));
}

}  // namespace
}  // namespace quenvar
