#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "client/desktop_client.h"
#include "client/test_access.h"
#include "home_owner.h"
#include "platform/files.h"
#include "settings.h"
#include "test_util.h"
#include "util/task_group.h"

namespace quenvar {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// The machine's ID as macOS gives it, from the scripted ioreg (by its path, as
// the program runs /usr/sbin/ioreg).
platform::MachineIDSource ScriptedIoreg() {
  return {.ioreg = testing::StandinPath("ioreg"), .idFile = ""};
}

// Gives the scripted ioreg its output and exit code.
class FakeIoreg {
 public:
  FakeIoreg(const char* output, const char* exit_code)
      : out_("QUENVAR_IOREG_OUTPUT", output), code_("QUENVAR_IOREG_EXIT", exit_code) {}

 private:
  ScopedEnv out_, code_;
};

std::unique_ptr<DesktopClient> MakeClient(const std::string& dir) {
  ClientPaths p;
  p.apiBase = "http://127.0.0.1:1";
  p.dataDir = dir;
  p.singboxBin = "/nonexistent/quenvar/sing-box";
  p.resDir = dir;
  p.machineID = ScriptedIoreg();
  auto c = std::make_unique<DesktopClient>(p);
  c->loadState();
  return c;
}

AppState StateOf(DesktopClient& c) {
  auto lock = testing::Access(&c).Lock();
  return lock.state;
}

const char kIoregOutput[] =
    "+-o Mac  <class IOPlatformExpertDevice>\n"
    "    \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
    "    \"IOPlatformUUID\" = \"4C4C4544-0042-3510-8048-B4C04F4E3132\"\n";

TEST(DataDir, Resolution) {
  static const struct {
    const char* home;
    const char* sudo_user;
    std::string want;
  } cases[] = {
      {"/home/anna", nullptr, "/home/anna/Library/Application Support/Quenvar"},
      {"/home/anna/", "", "/home/anna/Library/Application Support/Quenvar"},
#ifdef __APPLE__
      {"/var/root", "user1", "/Users/user1/Library/Application Support/Quenvar"},
#else
      // Under sudo the invoking user's home comes from the password database
      // (daemon's is /usr/sbin on Debian); a user it does not know keeps HOME.
      {"/root", "daemon", "/usr/sbin/Library/Application Support/Quenvar"},
      {"/home/anna", "root", "/root/Library/Application Support/Quenvar"},
      {"/home/anna", "quenvar-no-such-user", "/home/anna/Library/Application Support/Quenvar"},
#endif
      {"", nullptr, "Library/Application Support/Quenvar"},
      {nullptr, nullptr, "Library/Application Support/Quenvar"},
  };
  ASSERT_EQ(0u, ::geteuid()) << "the sudo rule is tested as root";
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv sudo("SUDO_USER", c.sudo_user);
    EXPECT_EQ(c.want, resolveDataDir())
        << (c.home ? c.home : "(unset)") << " " << (c.sudo_user ? c.sudo_user : "(unset)");
  }
}

// The user the local server serves besides root: the one whose home holds the
// data.
TEST(DataOwner, Resolution) {
  testing::HomeOfAnotherUser nobodys;  // home owned by nobody, its root by root
  static const struct {
    const char* home;  // "nobody's", "root's" or a path
    const char* sudo_user;
    const char* pkexec_uid;
    uint32_t want;
  } cases[] = {
      {"nobody's", nullptr, nullptr, testing::kNobody},
      {"root's", nullptr, nullptr, 0},
      {"/nonexistent/quenvar-home", nullptr, nullptr, 0},  // none to tell: this process's own
      {"", nullptr, nullptr, 0},
      // sudo: the invoking user, as the password database knows them.
      {"root's", "root", nullptr, 0},
      {"nobody's", "", nullptr, testing::kNobody},
#ifndef __APPLE__  // macOS's nobody is uid -2, and its homes are /Users/<user>
      {"root's", "nobody", nullptr, testing::kNobody},
      {"root's", "nobody", "4242", testing::kNobody},
      // A user the database does not know: HOME's owner, as for the data.
      {"nobody's", "quenvar-no-such-user", nullptr, testing::kNobody},
#endif
      // pkexec: the user who authorised the start, by number.
      {"root's", nullptr, "4242", 4242},
      {"nobody's", nullptr, "", testing::kNobody},
      {"nobody's", nullptr, "42x", testing::kNobody},
      {"nobody's", nullptr, "-1", testing::kNobody},
      {"nobody's", nullptr, "4294967295", testing::kNobody},
      {"nobody's", nullptr, "4294967296", testing::kNobody},
  };
  ASSERT_EQ(0u, ::geteuid()) << "the sudo and pkexec rules are tested as root";
  for (const auto& c : cases) {
    const std::string home = std::string(c.home) == "nobody's" ? nobodys.home()
                             : std::string(c.home) == "root's" ? nobodys.root()
                                                               : c.home;
    ScopedEnv homeVar("HOME", home.c_str());
    ScopedEnv sudo("SUDO_USER", c.sudo_user);
    ScopedEnv pkexec("PKEXEC_UID", c.pkexec_uid);
    EXPECT_EQ(c.want, resolveDataOwner())
        << c.home << " " << (c.sudo_user ? c.sudo_user : "(unset)") << " "
        << (c.pkexec_uid ? c.pkexec_uid : "(unset)");
  }
}

// Each half of a universal macOS program names its own processor, and looks for
// the core built for it.
TEST(BuildSettings, ArchitectureIsTheTargetProcessors) {
#if defined(__x86_64__)
  EXPECT_EQ("amd64", settings::kArch);
#elif defined(__aarch64__)
  EXPECT_EQ("arm64", settings::kArch);
#else
  ADD_FAILURE() << "a build for a processor the program has no name for: " << settings::kArch;
#endif
}

TEST(Paths, JoinAndClean) {
  EXPECT_EQ("/a/b/c", platform::JoinPath({"/a/", "", "b//", "./c"}));
  EXPECT_EQ("/Users/x", platform::JoinPath({"/Users", "x"}));
  EXPECT_EQ("a/Resources/sing-box", platform::JoinPath({"a/bin", "..", "Resources", "sing-box"}));
  EXPECT_EQ("../x", platform::JoinPath({"..", "x"}));
  EXPECT_EQ("/x", platform::JoinPath({"/", "..", "x"}));
  EXPECT_EQ("geoip-ru.srs", platform::JoinPath({"", "geoip-ru.srs"}));
}

TEST(Assets, CandidatesInOrder) {
  TempDir t;
  const std::string bin = t.Join("app/bin");
  ASSERT_EQ(0, std::system(("mkdir -p '" + bin + "' '" + t.Join("app/Resources") + "'").c_str()));
  // Nothing there: the core's place beside the program (never a bare name,
  // which PATH would resolve), and the executable directory.
  Assets a = findAssetsIn(bin);
  EXPECT_TRUE(a.singboxBin == bin + "/sing-box" || a.singboxBin == "/opt/quenvar-client/sing-box")
      << a.singboxBin;
  // (An installed package's resources count when nothing nearer has them.)
  EXPECT_TRUE(a.resDir == bin || a.resDir == "/opt/quenvar-client/resources") << a.resDir;

  // A directory named like the arch-specific core does not count; a file does.
  const std::string arch_core = "sing-box-" + std::string(settings::kArch);
  ASSERT_EQ(0, ::mkdir((bin + "/" + arch_core).c_str(), 0755));
  WriteAll(bin + "/sing-box", "x");
  EXPECT_EQ(bin + "/sing-box", findAssetsIn(bin).singboxBin);
  WriteAll(t.Join("app/Resources/" + arch_core), "x");
  EXPECT_EQ(bin + "/sing-box", findAssetsIn(bin).singboxBin);
  ::unlink((bin + "/sing-box").c_str());
  EXPECT_EQ(t.Join("app/Resources/" + arch_core), findAssetsIn(bin).singboxBin);

  // Resources: the first directory holding geoip-ru.srs.
  WriteAll(t.Join("app/Resources/geoip-ru.srs"), "x");
  EXPECT_EQ(t.Join("app/Resources"), findAssetsIn(bin).resDir);
  ASSERT_EQ(0, ::mkdir((bin + "/resources").c_str(), 0755));
  EXPECT_EQ(t.Join("app/Resources"), findAssetsIn(bin).resDir);
  WriteAll(bin + "/resources/geoip-ru.srs", "x");
  EXPECT_EQ(bin + "/resources", findAssetsIn(bin).resDir);
}

TEST(HardwareID, ExtractUUID) {
  static const struct {
    std::string out, want;
  } cases[] = {
      {kIoregOutput, "4C4C4544-0042-3510-8048-B4C04F4E3132"},
      {"\"IOPlatformUUID\"=\"abc\"", "abc"},
      {"\"IOPlatformUUID\" \t=\n \"x y\" \"IOPlatformUUID\" = \"second\"", "x y"},
      {"\"IOPlatformUUID\" = \"\"", ""},
      {"IOPlatformUUID = \"abc\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, ExtractPlatformUUID(c.out)) << c.out;
}

TEST(HardwareID, Derivation) {
  // echo -n quenvar-4C4C4544-0042-3510-8048-B4C04F4E3132 | sha256sum, first 16 bytes.
  const platform::MachineIDSource ioreg = ScriptedIoreg();
  {
    FakeIoreg fake(kIoregOutput, "0");
    std::string id = computeHardwareID("", ioreg);
    EXPECT_EQ("53b5608c8b24eb3703b743c866d7fe3d", id);
    EXPECT_EQ(id, computeHardwareID("short-id-15char", ioreg));
  }
  EXPECT_EQ("0123456789abcdef", computeHardwareID("0123456789abcdef", ioreg));
  EXPECT_EQ("not hex at all, long", computeHardwareID("not hex at all, long", ioreg));
  const std::regex hex32("[0-9a-f]{32}");
  for (const char* code : {"1", "0"}) {
    // A failing ioreg, or one that prints no UUID: a random ID each time.
    FakeIoreg fake(code[0] == '1' ? kIoregOutput : "nothing here", code);
    std::string a = computeHardwareID("", ioreg), b = computeHardwareID("", ioreg);
    EXPECT_TRUE(std::regex_match(a, hex32)) << a;
    EXPECT_NE(a, b);
  }
  // ioreg asked by a path where there is none: random too.
  const platform::MachineIDSource missing = {.ioreg = "/nonexistent/quenvar/ioreg", .idFile = ""};
  EXPECT_NE(computeHardwareID("", missing), computeHardwareID("", missing));
}

// Linux has no ioreg: the ID comes from the machine ID file, whose exact form
// alone counts; a stored ID is kept whatever the file says.
TEST(HardwareID, FromTheMachineIDFile) {
  // echo -n quenvar-0123456789abcdef0123456789abcdef | sha256sum, first 16 bytes.
  const std::string kDerived = "a7512723506244a10a4aab625386afc5";
  static const struct {
    const char* file;  // nullptr: no file
    bool derived;      // false: a random ID
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", true},
      {"0123456789abcdef0123456789abcdef", true},
      {"0123456789ABCDEF0123456789ABCDEF\n", true},
      {"uninitialized\n", false},
      {"", false},
      {"0123456789abcdef0123456789abcde\n", false},
      {"0123456789abcdef0123456789abcdef0\n", false},
      {"0123456789abcdef0123456789abcdeg\n", false},
      {"0123456789abcdef0123456789abcdef\nmore\n", false},
      {nullptr, false},
  };
  const std::regex hex32("[0-9a-f]{32}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "(no file)");
    TempDir t;
    if (c.file != nullptr) WriteAll(t.Join("machine-id"), c.file);
    const platform::MachineIDSource source = {.ioreg = "", .idFile = t.Join("machine-id")};
    const std::string a = computeHardwareID("", source), b = computeHardwareID("", source);
    if (c.derived) {
      EXPECT_EQ(kDerived, a);
      EXPECT_EQ(kDerived, b);
    } else {
      EXPECT_TRUE(std::regex_match(a, hex32)) << a;
      EXPECT_NE(a, b);
    }
    EXPECT_EQ("stored-id-0123456789", computeHardwareID("stored-id-0123456789", source));
  }
}

TEST(State, FirstStartWritesDefaults) {
  TempDir t;
  FakeIoreg ioreg(kIoregOutput, "0");
  auto c = MakeClient(t.path());
  EXPECT_EQ(
      "{\n"
      "  \"device_token\": \"\",\n"
      "  \"hardware_id\": \"53b5608c8b24eb3703b743c866d7fe3d\",\n"
      "  \"vpn_on\": false,\n"
      "  \"ai_on\": true,\n"
      "  \"ab_on\": false,\n"
      "  \"was_connected\": false\n"
      "}",
      ReadAll(t.Join("state.json")));
  EXPECT_EQ(0600, testing::FileMode(t.Join("state.json")));
}

TEST(State, ReadingOverDefaults) {
  static const struct {
    std::string file;
    AppState want;  // HardwareID checked separately
  } cases[] = {
      {R"({"vpn_on":true})", {"", "", true, true, false, false}},
      {R"({"VPN_ON":true,"Device_Token":"tok","extra":[1,2]})", {"tok", "", true, true, false, false}},
      {R"({"vpn_on":"yes","ai_on":false,"device_token":7,"was_connected":true})",
       {"", "", false, false, false, true}},
      {R"({"vpn_on":true,"ai_on":)", {"", "", false, true, false, false}},
      {"not json", {"", "", false, true, false, false}},
      {"[true]", {"", "", false, true, false, false}},
      {R"({"ab_on":null,"vpn_on":true} )", {"", "", true, true, false, false}},
  };
  FakeIoreg ioreg(kIoregOutput, "0");
  for (const auto& c : cases) {
    TempDir t;
    WriteAll(t.Join("state.json"), c.file);
    auto client = MakeClient(t.path());
    AppState got = StateOf(*client);
    EXPECT_EQ("53b5608c8b24eb3703b743c866d7fe3d", got.HardwareID) << c.file;
    got.HardwareID = "";
    EXPECT_EQ(c.want, got) << c.file;
    // Always rewritten whole, from what was read.
    AppState reread;
    ReadAppStateInto(ReadAll(t.Join("state.json")), &reread);
    reread.HardwareID = "";
    EXPECT_EQ(c.want, reread) << c.file;
  }
}

TEST(State, KeepsStoredHardwareIDAndTightensMode) {
  TempDir t;
  WriteAll(t.Join("state.json"), R"({"hardware_id":"stored-id-0123456789","device_token":"t"})");
  ASSERT_EQ(0, ::chmod(t.Join("state.json").c_str(), 0644));
  auto c = MakeClient(t.path());
  EXPECT_EQ("stored-id-0123456789", StateOf(*c).HardwareID);
  EXPECT_EQ("t", StateOf(*c).DeviceToken);
  EXPECT_EQ(0600, testing::FileMode(t.Join("state.json")));
}

TEST(State, NormalFileWithTheRightModeIsLeftAsItIs) {
  AppState s;
  s.DeviceToken = "tok";
  s.HardwareID = "0123456789abcdef0123456789abcdef";
  s.VPNOn = true;
  const std::string normal = WriteAppState(s);
  static const struct {
    bool normal_text;
    int mode;
    bool kept;
  } cases[] = {{true, 0600, true}, {true, 0644, false}, {true, 0400, false}, {false, 0600, false}};
  for (const auto& k : cases) {
    TempDir t;
    const std::string path = t.Join("state.json");
    WriteAll(path, k.normal_text ? normal : normal + "\n");
    ASSERT_EQ(0, ::chmod(path.c_str(), static_cast<mode_t>(k.mode)));
    struct stat before;
    ASSERT_EQ(0, ::stat(path.c_str(), &before));
    auto c = MakeClient(t.path());
    EXPECT_EQ(s, StateOf(*c));
    struct stat after;
    ASSERT_EQ(0, ::stat(path.c_str(), &after));
    EXPECT_EQ(k.kept, before.st_ino == after.st_ino) << k.mode << k.normal_text;
    EXPECT_EQ(normal, ReadAll(path));
    EXPECT_EQ(0600, testing::FileMode(path));
  }
}

TEST(State, NeverWritesThroughASymlink) {
  TempDir t;
  const std::string victim = t.Join("victim");
  WriteAll(victim, "precious");
  ASSERT_EQ(0, ::symlink(victim.c_str(), t.Join("state.json").c_str()));
  auto c = MakeClient(t.path());
  EXPECT_EQ("precious", ReadAll(victim));
  struct stat st;
  ASSERT_EQ(0, ::lstat(t.Join("state.json").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));  // the link was replaced, not followed
  // No temporary files are left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(t.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(2, entries);
}

TEST(State, SpecialValuesRoundTrip) {
  AppState s;
  s.DeviceToken = "a<b>&\"\\\n\xe2\x80\xa8";
  s.HardwareID = "h";
  s.VPNOn = true;
  s.WasConnected = true;
  std::string text = WriteAppState(s);
  EXPECT_NE(std::string::npos, text.find("\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u2028\""));
  AppState back;
  ReadAppStateInto(text, &back);
  EXPECT_EQ(s, back);
}

TEST(ConnectionLog, KeepsNewest200WithTime) {
  TempDir t;
  auto c = MakeClient(t.path());
  for (int i = 1; i <= 201; ++i) c->appendLog("line %d %s", i, "x");
  const std::vector<std::string> lines = testing::Access(c).LogLines();
  ASSERT_EQ(200u, lines.size());
  const std::regex line("\\d\\d:\\d\\d:\\d\\d line 2 x");
  EXPECT_TRUE(std::regex_match(lines.front(), line)) << lines.front();
  EXPECT_EQ("line 201 x", lines.back().substr(9));
}

TEST(ConnectionLog, PercentSignsInValuesStayVerbatim) {
  TempDir t;
  auto c = MakeClient(t.path());
  c->appendLog("%s", "100% %d %s");
  EXPECT_EQ("100% %d %s", testing::Access(c).LogLines().back().substr(9));
}

TEST(NewClient, BuildsEverythingFromTheHost) {
  TempDir t;
  ScopedEnv home("HOME", t.path().c_str());
  ScopedEnv sudo("SUDO_USER", nullptr);
  auto c = NewDesktopClient("https://svc.example//");
  const std::string dir = t.Join("Library/Application Support/Quenvar");
  EXPECT_EQ("https://svc.example", testing::Access(c).apiBase());
  EXPECT_EQ(dir + "/state.json", testing::Access(c).statePath());
  EXPECT_EQ(dir + "/config_cache.json", testing::Access(c).cachePath());
  EXPECT_EQ(dir + "/singbox.json", testing::Access(c).coreCfgPath());
  EXPECT_EQ(dir + "/singbox.log", testing::Access(c).logPath());
  EXPECT_EQ(0700, testing::FileMode(dir));
  EXPECT_EQ(0755, testing::FileMode(t.Join("Library")));
  EXPECT_EQ(0600, testing::FileMode(dir + "/state.json"));
  const std::vector<std::string> lines = testing::Access(c).LogLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("Quenvar Desktop v1.0.3 (" + std::string(settings::kPlatform) + "/" +
                std::string(settings::kArch) +
                ") init sing-box=" + testing::Access(c).singboxBin(),
            lines[0].substr(9));
}

// The home's owner makes a directory of the data path a link to a tree of
// root's. The program refuses the directory, says so in the status report and
// the connection log, and writes nothing on either side, now or later.
TEST(NewClient, RefusesADataDirectoryReachedThroughAPlantedLink) {
  testing::HomeOfAnotherUser h;
  const std::string victim = h.Join("victim");
  ASSERT_EQ(0, ::mkdir(victim.c_str(), 0755));
  WriteAll(victim + "/state.json", R"({"device_token":"root's own"})");
  testing::AsHomeOwner("mkdir -p \"" + h.home() + "/Library/Application Support\" && ln -s \"" +
                       victim + "\" \"" + h.DataDir() + "\"");
  const auto victimBefore = testing::Snapshot(victim);
  const auto homeBefore = testing::Snapshot(h.home());

  ScopedEnv home("HOME", h.home().c_str());
  ScopedEnv sudo("SUDO_USER", nullptr);
  auto c = NewDesktopClient("http://127.0.0.1:1");
  const std::string why = "open " + h.DataDir() +
                          ": a symbolic link that another user than root could have made";
  EXPECT_EQ(why, testing::Access(c).dataDir().status().message());
  StatusReport report = c->StatusMap();
  EXPECT_EQ("Папка данных не открыта, настройки не сохраняются: " + why,
            report["last_error"].get<std::string>());
  const std::string logs = report["logs"].get<std::string>();
  EXPECT_NE(std::string::npos, logs.find("data directory not opened, nothing is saved: " + why))
      << logs;
  // Nothing of the victim's was read either.
  EXPECT_FALSE(report["logged_in"].get<bool>());

  // A sign-in fails at once with the reason (the service, a dead port here, is
  // not even asked), and later changes fail alike.
  EXPECT_EQ("Вход отменён: его не удалось сохранить на этом компьютере. Причина: " + why,
            c->Bind("111111", "", "").message());
  DesktopClient::TogglesStored t = c->StoreToggles(true, false, true);
  EXPECT_EQ("Не удалось сохранить настройки: " + why, t.saved.message());
  EXPECT_FALSE(t.restart);
  {
    auto lock = testing::Access(c).Lock();
    EXPECT_EQ(t.saved.message(), lock.lastError);
    EXPECT_TRUE(lock.state.VPNOn);  // held in memory
  }
  EXPECT_EQ(victimBefore, testing::Snapshot(victim));
  EXPECT_EQ(homeBefore, testing::Snapshot(h.home()));
}

// A failed save stands in lastError until a save succeeds; the state keeps its
// values meanwhile and the next save writes them. Where state.json cannot be
// replaced, the old file stays whole.
TEST(State, FailedSaveIsReportedAndRetriedByTheNext) {
  TempDir t;
  auto c = MakeClient(t.path());
  const std::string path = t.Join("state.json");
  const std::string before = ReadAll(path);
  // A directory at the name: the rename over it fails.
  ASSERT_EQ(0, ::unlink(path.c_str()));
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
  DesktopClient::TogglesStored stored = c->StoreToggles(true, false, true);
  EXPECT_EQ("Не удалось сохранить настройки: rename " + path + ": Is a directory",
            stored.saved.message());
  EXPECT_EQ(stored.saved.message(), c->StatusMap()["last_error"].get<std::string>());
  c->StopVPN();  // saves too, and cannot answer: the report still carries it
  EXPECT_EQ(stored.saved.message(), c->StatusMap()["last_error"].get<std::string>());
  // No temporaries are left behind by the failures.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(t.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(1, entries);

  ASSERT_EQ(0, ::rmdir(path.c_str()));
  WriteAll(path, before);
  stored = c->StoreToggles(true, false, false);
  EXPECT_TRUE(stored.saved.ok()) << stored.saved.message();
  EXPECT_EQ("", c->StatusMap()["last_error"].get<std::string>());
  AppState reread;
  ReadAppStateInto(ReadAll(path), &reread);
  EXPECT_EQ(StateOf(*c), reread);
  EXPECT_TRUE(reread.VPNOn);
  EXPECT_FALSE(reread.AIOn);

  // An error that is not the save's own is left alone by a later save.
  {
    auto lock = testing::Access(c).Lock();
    lock.lastError = "Туннель остановился: exit status 1";
  }
  EXPECT_TRUE(c->StoreToggles(false, true, false).saved.ok());
  EXPECT_EQ("Туннель остановился: exit status 1", c->StatusMap()["last_error"].get<std::string>());
}

// Texts reach the file in the order they were made: one made before the last
// written is dropped (and answers with that write's outcome), whether it
// arrives after a write or after a removal.
TEST(OrderedFile, AnOlderTextNeverReplacesANewerOne) {
  TempDir t;
  platform::Directory dir(t.path(), 0755);
  ASSERT_TRUE(dir.status().ok());
  OrderedFile file(&dir, "f.json", 0600);
  const std::string path = t.Join("f.json");

  EXPECT_TRUE(file.Write(2, "second").ok());
  EXPECT_TRUE(file.Write(1, "first").ok());
  EXPECT_EQ("second", ReadAll(path));
  EXPECT_EQ(0600, testing::FileMode(path));

  EXPECT_TRUE(file.Remove(3).ok());
  EXPECT_TRUE(file.Write(2, "second again").ok());
  EXPECT_FALSE(std::ifstream(path).good());

  // A failure is the answer for the older text too.
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
  Status failed = file.Write(5, "fifth");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), file.Write(4, "fourth").message());
  ASSERT_EQ(0, ::rmdir(path.c_str()));

  // Unless held: the same text with the same mode is not written again.
  EXPECT_TRUE(file.Write(6, "sixth").ok());
  struct stat before, after;
  ASSERT_EQ(0, ::stat(path.c_str(), &before));
  EXPECT_TRUE(file.Write(7, "sixth", /*unlessHeld=*/true).ok());
  ASSERT_EQ(0, ::stat(path.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Wait returns only once every task has returned, and a stop ends the tasks'
// sleeps at once (without it these would sleep for an hour). A task started
// after the stop still runs, and the destructor waits for it.
TEST(TaskGroup, StopEndsSleepsAndWaitOutlastsEveryTask) {
  std::atomic<int> finished{0};
  std::atomic<int> sleptFully{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Start([&] {
        if (group.Sleep(std::chrono::hours(1))) ++sleptFully;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ++finished;
      });
    }
    group.Stop();
    group.Wait();
    EXPECT_EQ(4, finished.load());
    EXPECT_EQ(0, sleptFully.load());
    group.Start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!group.Sleep(std::chrono::hours(1))) ++finished;
    });
  }
  EXPECT_EQ(5, finished.load());
  // Without a stop a sleep lasts its time.
  TaskGroup idle;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.Sleep(std::chrono::milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
}

// Peak resident memory of this process since the last reset, in kB.
long PeakKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A state.json or config_cache.json of 1 GiB (sparse: no disk needed) is
// treated as unreadable, as a corrupt one is, without being read into memory:
// the state starts from the defaults and is written anew, the cache is passed
// over.
TEST(State, OversizedFilesAreUnreadable) {
  TempDir t;
  FakeIoreg ioreg(kIoregOutput, "0");
  for (const char* name : {"state.json", "config_cache.json"}) {
    const std::string path = t.Join(name);
    WriteAll(path, R"({"device_token":"tok","vpn_on":true})");
    ASSERT_EQ(0, ::truncate(path.c_str(), off_t{1} << 30));
  }
  // Resets the peak to the present (Linux's clear_refs, value 5).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long peakBefore = PeakKB();
  ASSERT_GT(peakBefore, 0);
  auto c = MakeClient(t.path());
  c->loadCache();
  const long grown = PeakKB() - peakBefore;
  EXPECT_LT(grown, 64 * 1024) << "kB more at the peak";

  AppState defaults;
  defaults.HardwareID = "53b5608c8b24eb3703b743c866d7fe3d";
  EXPECT_EQ(defaults, StateOf(*c));
  EXPECT_EQ(WriteAppState(defaults), ReadAll(t.Join("state.json")));
  auto lock = testing::Access(c).Lock();
  EXPECT_EQ(nullptr, lock.cfg);
}

}  // namespace
}  // namespace quenvar
