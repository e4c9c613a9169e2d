#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>

#include "client/desktop_client.h"
#include "client/test_access.h"
#include "platform/files.h"
#include "platform/host.h"
#include "test_util.h"
#include "util/text.h"

namespace quenvar {
namespace {

using testing::TempDir;
using testing::WriteAll;

std::unique_ptr<DesktopClient> ClientIn(const std::string& dir) {
  ClientPaths p;
  p.dataDir = dir;
  return std::make_unique<DesktopClient>(p);
}

// For utimensat: the access time left as it is, and a modification time.
constexpr struct timespec kTimeOmitted = {0, UTIME_OMIT};
struct timespec TimeOf(int64_t ns) {
  return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (i > from ? "\n" : "") + std::string("core ") + std::to_string(i);
  return s;
}

TEST(StatusReport, KeysAndDefaultsWithoutConfiguration) {
  TempDir t;
  auto c = ClientIn(t.path());
  StatusReport r = c->StatusMap();
  std::vector<std::string> keys;
  for (const auto& [k, v] : r) keys.push_back(k);
  EXPECT_EQ(std::vector<std::string>({"ab_on", "ai_on", "blocked", "connected", "connecting",
                                      "days_remaining", "device_name", "exit_ip", "expires_at",
                                      "is_root", "last_error", "limit_error", "logged_in", "logs",
                                      "max_devices", "platform", "referral", "session_ended", "stage",
                                      "sub_active", "tunnel_verified", "update_available", "update_url", "update_version",
                                      "version", "vpn_on"}),
            keys);
  EXPECT_EQ("1.0.3", r["version"]);
  EXPECT_EQ(std::string(settings::kPlatform), r["platform"]);
  EXPECT_EQ(::geteuid() == 0, r["is_root"].get<bool>());
  EXPECT_FALSE(r["sub_active"].get<bool>());
  EXPECT_EQ(0, r["days_remaining"]);
  EXPECT_EQ(5, r["max_devices"]);
  EXPECT_TRUE(r["referral"].is_null());
  EXPECT_EQ(*platform::Hostname(), r["device_name"]);
  EXPECT_TRUE(r["ai_on"].get<bool>());
  EXPECT_EQ("", r["logs"]);
}

TEST(StatusReport, FromConfiguration) {
  static const struct {
    int64_t max_devices;
    std::string name;
    int64_t want_max;
  } cases[] = {{3, "Mac", 3}, {0, "", 5}, {-2, "Mac", 5}};
  for (const auto& k : cases) {
    TempDir t;
    auto c = ClientIn(t.path());
    ConfigPayload cfg;
    cfg.Active = true;
    cfg.DaysLeft = 3650;
    cfg.ExpiresAt = "2035-01-01T00:00:00Z";
    cfg.User.MaxDevices = k.max_devices;
    cfg.Device.Name = k.name;
    {
      auto lock = testing::Access(c).Lock();
      lock.cfg = std::make_shared<const ConfigPayload>(cfg);
      lock.state.DeviceToken = "tok";
    }
    StatusReport r = c->StatusMap();
    EXPECT_EQ(k.want_max, r["max_devices"]);
    EXPECT_EQ(k.name.empty() ? *platform::Hostname() : k.name, r["device_name"]);
    EXPECT_TRUE(r["logged_in"].get<bool>());
    EXPECT_TRUE(r["sub_active"].get<bool>());
    EXPECT_EQ(3650, r["days_remaining"]);
    EXPECT_EQ(
        "{\"percent\":0,\"code\":\"\",\"url\":\"\",\"bot_url\":\"\",\"referrals_count\":0,"
        "\"earned_rub\":0,\"balance_rub\":0}",
        json::WriteCompact(r["referral"]));
  }
}

TEST(StatusReport, LogsText) {
  static const struct {
    bool ring;           // one connection log line present
    const char* core;    // nullptr: no core log file
    std::string want_core;
  } cases[] = {
      {true, nullptr, ""},
      {true, " \n\t ", ""},
      {false, "one", "one"},
      {true, "\n\n a \n b\n\n", "a \n b"},
      {true, "x\r\ny\r\n", "x\r\ny"},
      {true, "a\n\n\nb", "a\n\n\nb"},
  };
  for (const auto& k : cases) {
    TempDir t;
    auto c = ClientIn(t.path());
    // The record's own first line is its version line.
    std::vector<std::string> ring = testing::Access(c).LogLines();
    if (k.ring) {
      c->appendLogMessage("first");
      c->appendLogMessage("second");
      ring = testing::Access(c).LogLines();
      ASSERT_EQ(2u, ring.size());
      EXPECT_EQ("first", ring[0].substr(9));
      EXPECT_EQ("second", ring[1].substr(9));
    }
    ASSERT_TRUE(k.ring || ring.empty());
    if (k.core != nullptr) WriteAll(testing::Access(c).logPath(), k.core);
    std::string want = k.ring ? ring[0] + "\n" + ring[1] : "";
    if (!k.want_core.empty()) want += "\n--- sing-box ---\n" + k.want_core;
    EXPECT_EQ(want, c->StatusMap()["logs"].get<std::string>()) << (k.core ? k.core : "(none)");
  }
}

TEST(StatusReport, CoreLogKeepsLast25Lines) {
  static const struct {
    std::string file, want;
  } cases[] = {
      {Lines(1, 30), Lines(6, 30)},
      {Lines(1, 25), Lines(1, 25)},
      {Lines(1, 24), Lines(1, 24)},
      {"\n\n\n" + Lines(1, 26) + "\n\n\n", Lines(2, 26)},
      // Long files are read from the end only; the answer is the same while
      // the lines lie within the last 64 KiB.
      {std::string(200000, 'x') + "\n" + Lines(1, 40), Lines(16, 40)},
      {std::string(30000, '\n') + Lines(1, 3) + std::string(30000, ' '), Lines(1, 3)},
      // Beyond them nothing counts: a line longer than the window shows its
      // end, and white space that fills the window leaves nothing.
      {Lines(1, 10) + "\n" + std::string(300000, 'y'), std::string(64 << 10, 'y')},
      {Lines(1, 10) + "\n" + std::string(65535, 'y'), std::string(65535, 'y')},
      {Lines(1, 3) + std::string(70000, ' '), ""},
      {std::string(100000, 'z') + "\n" + std::string(65000, 'y'),
       std::string(535, 'z') + "\n" + std::string(65000, 'y')},
      // The window's edge inside a character: the window starts after it.
      {"\xd0\xb6" + std::string(65535, 'y'), std::string(65535, 'y')},
      {"\xe2\x82\xac" + std::string(65534, 'y'), std::string(65534, 'y')},
      {"\xe2\x82\xac" + std::string(65533, 'y'), "\xe2\x82\xac" + std::string(65533, 'y')},
  };
  for (const auto& k : cases) {
    TempDir t;
    WriteAll(t.Join("log"), k.file);
    Result<std::string> got = platform::Directory(t.path()).ReadLogLastLines("log", 25);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(k.want, *got) << k.file.substr(0, 40);
  }
}

TEST(StatusReport, CoreLogCutByTheWindowEdgeMatchesWholeReading) {
  // Multi-byte white space and text on both sides of the edge of the 64 KiB
  // window read from the end, with short lines and with lines so long that
  // 25 of them fill a good part of it: while the 25 lines lie inside the
  // window, the answer is the one a reading of the whole file gives.
  for (size_t width : {size_t{0}, size_t{700}}) {
    std::string file;
    for (int i = 0; i < 8000; ++i) {
      file += (i % 3 == 0 ? "\xe3\x80\x80" : "") + std::string("строка ") + std::to_string(i) +
              std::string(width, 'w') + (i % 7 == 0 ? "\xc2\xa0" : "") + "\n";
    }
    TempDir t;
    platform::Directory d(t.path());
    for (size_t size :
         {size_t{1}, size_t{4097}, size_t{40001}, size_t{65535}, size_t{65536}, size_t{65537},
          size_t{65538}, size_t{65539}, size_t{66236}, size_t{89151}}) {
      std::string f = file.substr(file.size() - size);
      WriteAll(t.Join("log"), f);
      std::string_view trimmed = TrimSpace(f);
      std::vector<std::string> pieces;
      size_t start = 0;
      for (;;) {
        size_t nl = trimmed.find('\n', start);
        pieces.emplace_back(trimmed.substr(start, nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
      }
      std::string want;
      for (size_t i = pieces.size() > 25 ? pieces.size() - 25 : 0; i < pieces.size(); ++i) {
        want += (want.empty() && i == (pieces.size() > 25 ? pieces.size() - 25 : 0) ? "" : "\n") + pieces[i];
      }
      EXPECT_EQ(want, *d.ReadLogLastLines("log", 25)) << width << " " << size;
    }
  }
}

// Bytes this process has read so far through read(2) and its kin (Linux's
// /proc/self/io), or -1 where the system does not tell.
int64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// singbox.log as the data directory's owner may make it: the status answer
// and the log upload's reading take one window from its end, and the answer
// carries no more than that of it.
TEST(StatusReport, HostileCoreLogCostsOneWindow) {
  constexpr size_t kWindow = platform::kMaxLogTailBytes;
  ASSERT_EQ(size_t{64} << 10, kWindow);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string wantCore;
  };
  const Case cases[] = {
      {"one line of 64 MiB without a line feed",
       [](const std::string& path) { WriteAll(path, std::string(size_t{64} << 20, 'x')); },
       std::string(kWindow, 'x')},
      {"1 GiB, sparse",
       [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(0, ::ftruncate(fd, off_t{1} << 30));
         ::close(fd);
       },
       std::string(kWindow, '\0')},
      {"25 lines of 1 MiB",
       [](const std::string& path) {
         std::string text;
         for (int i = 0; i < 25; ++i) text += std::string(size_t{1} << 20, 'a' + i) + "\n";
         WriteAll(path, text);
       },
       std::string(kWindow - 1, 'a' + 24)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir t;
    auto c = ClientIn(t.path());
    k.make(t.Join("singbox.log"));
    if (::testing::Test::HasFatalFailure()) return;

    const int64_t before = BytesRead();
    const std::string answer = c->StatusJSON();
    const int64_t read = BytesRead() - before;
    Result<std::string> upload =
        platform::Directory(t.path()).ReadLogTail("singbox.log", size_t{1} << 30);
    const int64_t readAll = BytesRead() - before;

    const std::string logs = c->StatusMap()["logs"].get<std::string>();
    const size_t at = logs.find("\n--- sing-box ---\n");
    ASSERT_NE(std::string::npos, at);
    const std::string core = logs.substr(at + 18);
    EXPECT_EQ(k.wantCore.size(), core.size());
    EXPECT_TRUE(k.wantCore == core) << core.substr(0, 40);
    // A byte of text takes at most six in the answer (\u0000).
    EXPECT_LE(answer.size(), 6 * kWindow + 16384);
    ASSERT_TRUE(upload.ok()) << upload.status().message();
    EXPECT_EQ(kWindow, upload->size());
    if (before >= 0) {
      // The window, and a little for /proc's own answer.
      EXPECT_LE(read, static_cast<int64_t>(kWindow) + 4096);
      EXPECT_LE(readAll, static_cast<int64_t>(2 * kWindow) + 8192);
    }
  }
}

TEST(StatusReport, WrittenCompactAndEscaped) {
  TempDir t;
  auto c = ClientIn(t.path());
  {
    auto lock = testing::Access(c).Lock();
    lock.lastError = "<script>&";
  }
  std::string text = WriteStatusReport(c->StatusMap());
  EXPECT_EQ('{', text.front());
  EXPECT_NE(std::string::npos, text.find("\"last_error\":\"\\u003cscript\\u003e\\u0026\""));
  EXPECT_EQ(std::string::npos, text.find(": "));
}

TEST(StatusReport, RouteTextIsTheMapWrittenOut) {
  // The route writes the values straight; the text must be the map's.
  struct Case {
    const char* what;
    std::function<void(DesktopClient*)> set;
  };
  const Case cases[] = {
      {"fresh", [](DesktopClient*) {}},
      {"signed in with escapes everywhere",
       [](DesktopClient* c) {
         ConfigPayload cfg;
         cfg.Active = true;
         cfg.DaysLeft = -3;
         cfg.ExpiresAt = "2027-01-01T00:00:00Z <&>";
         cfg.User.MaxDevices = 9223372036854775807;
         cfg.Device.Name = "Mac\xe2\x80\xa8\"mini\"\\\x01";
         cfg.Referral = {.Percent = 15, .Code = "R\xff", .URL = "https://x/?a=1&b=<2>",
                         .BotURL = "", .ReferralsCount = 2, .EarnedRub = -1, .BalanceRub = 7};
         testing::Access(c).OfferUpdate("2.0.0", "javascript:alert(1)\xe2\x80\xa9");
         testing::Access(c).tunnel().Show(TunnelPhase::kStarting, "Проверка…", "203.0.113.9");
         auto lock = testing::Access(c).Lock();
         lock.cfg = std::make_shared<const ConfigPayload>(cfg);
         lock.state.DeviceToken = "tok";
         lock.state.VPNOn = false;
         lock.state.ABOn = true;
         lock.lastError = "Ошибка конфига sing-box: <x> \t\r\n";
         lock.limitError = "device limit \xed\xa0\x80";
       }},
      {"configuration without a device name",
       [](DesktopClient* c) {
         auto lock = testing::Access(c).Lock();
         lock.cfg = std::make_shared<const ConfigPayload>();
       }},
  };
  for (const auto& k : cases) {
    TempDir t;
    auto c = ClientIn(t.path());
    k.set(c.get());
    c->appendLog("line <%d> & \"%s\"", 1, "кириллица");
    WriteAll(t.Join("singbox.log"), "\x1b[31mERROR\x1b[0m core\n\xc0 bad\n");
    EXPECT_EQ(WriteStatusReport(c->StatusMap()), c->StatusJSON()) << k.what;
  }
}

// The tail of singbox.log is kept between calls only while the file is
// unchanged; every kind of change is seen by the next report.
TEST(StatusReport, CoreLogChangesAreSeenAtOnce) {
  TempDir t;
  auto c = ClientIn(t.path());
  const std::string log = t.Join("singbox.log");
  auto core = [&] {
    std::string logs = c->StatusMap()["logs"].get<std::string>();
    size_t at = logs.find("--- sing-box ---\n");
    return at == std::string::npos ? std::string("(none)") : logs.substr(at + 17);
  };
  // Dates the file's modification a minute back: settled, so its tail is kept.
  auto settle = [&] {
    struct timespec past;
    ::clock_gettime(CLOCK_REALTIME, &past);
    past.tv_sec -= 60;
    struct timespec times[2] = {past, past};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, log.c_str(), times, 0));
  };
  EXPECT_EQ("(none)", core());
  WriteAll(log, "one\ntwo\n");
  settle();
  EXPECT_EQ("one\ntwo", core());
  EXPECT_EQ("one\ntwo", core());  // kept
  // Appended.
  { std::ofstream(log, std::ios::app) << "three\n"; }
  EXPECT_EQ("one\ntwo\nthree", core());
  settle();
  EXPECT_EQ("one\ntwo\nthree", core());
  // Rewritten in place with the same size, and dated back to the same time.
  struct stat before;
  ASSERT_EQ(0, ::stat(log.c_str(), &before));
  { std::ofstream(log, std::ios::in | std::ios::out) << "ONE"; }
  struct timespec same[2] = {kTimeOmitted, TimeOf(platform::ModifiedNs(before))};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, log.c_str(), same, 0));
  EXPECT_EQ("ONE\ntwo\nthree", core());
  settle();
  // Replaced by another file of the same size and times.
  WriteAll(t.Join("next"), "uno\ndos\ntres\n");
  ASSERT_EQ(0, ::stat(log.c_str(), &before));
  struct timespec copied[2] = {kTimeOmitted, TimeOf(platform::ModifiedNs(before))};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, t.Join("next").c_str(), copied, 0));
  ASSERT_EQ(0, ::rename(t.Join("next").c_str(), log.c_str()));
  EXPECT_EQ("uno\ndos\ntres", core());
  // Truncated as a start does, then removed.
  settle();
  { std::ofstream(log, std::ios::trunc); }
  EXPECT_EQ("(none)", core());
  WriteAll(log, "new run\n");
  EXPECT_EQ("new run", core());
  ASSERT_EQ(0, ::unlink(log.c_str()));
  EXPECT_EQ("(none)", core());
}

}  // namespace
}  // namespace quenvar
