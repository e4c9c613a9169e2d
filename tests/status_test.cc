#include <gtest/gtest.h>
#include <unistd.h>

#include "client/desktop_client.h"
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
  EXPECT_EQ(std::vector<std::string>({"ab_on", "ai_on", "connected", "connecting",
                                      "days_remaining", "device_name", "exit_ip", "expires_at",
                                      "is_root", "last_error", "limit_error", "logged_in", "logs",
                                      "max_devices", "platform", "referral", "stage", "sub_active",
                                      "update_available", "update_url", "update_version",
                                      "version", "vpn_on"}),
            keys);
  EXPECT_EQ("1.0.3", r["version"]);
  EXPECT_EQ("macos", r["platform"]);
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
      MutexLock lock(&c->mu);
      c->cfg = std::make_shared<const ConfigPayload>(cfg);
      c->state.DeviceToken = "tok";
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
    if (k.ring) {
      MutexLock lock(&c->mu);
      c->ringLogs = {"10:00:00 first", "10:00:01 second"};
    }
    if (k.core != nullptr) WriteAll(c->logPath, k.core);
    std::string want = k.ring ? "10:00:00 first\n10:00:01 second" : "";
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
      // Long files are read from the end only; the answer is the same.
      {std::string(200000, 'x') + "\n" + Lines(1, 40), Lines(16, 40)},
      {std::string(100000, '\n') + Lines(1, 3) + std::string(100000, ' '), Lines(1, 3)},
      {Lines(1, 10) + "\n" + std::string(300000, 'y'), Lines(1, 10) + "\n" + std::string(300000, 'y')},
  };
  for (const auto& k : cases) {
    TempDir t;
    WriteAll(t.Join("log"), k.file);
    Result<std::string> got = platform::ReadLastLines(t.Join("log"), 25);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(k.want, *got) << k.file.substr(0, 40);
  }
}

TEST(StatusReport, CoreLogCutByChunkEdgesMatchesWholeReading) {
  // Multi-byte white space and text near every chunk boundary.
  std::string file;
  for (int i = 0; i < 5000; ++i) {
    file += (i % 3 == 0 ? "\xe3\x80\x80" : "") + std::string("строка ") + std::to_string(i) +
            (i % 7 == 0 ? "\xc2\xa0" : "") + "\n";
  }
  TempDir t;
  for (size_t cut : {size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{49151}}) {
    std::string f = file.substr(file.size() - cut - 40000);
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
    EXPECT_EQ(want, *platform::ReadLastLines(t.Join("log"), 25)) << cut;
  }
}

TEST(StatusReport, WrittenCompactAndEscaped) {
  TempDir t;
  auto c = ClientIn(t.path());
  {
    MutexLock lock(&c->mu);
    c->lastError = "<script>&";
  }
  std::string text = WriteStatusReport(c->StatusMap());
  EXPECT_EQ('{', text.front());
  EXPECT_NE(std::string::npos, text.find("\"last_error\":\"\\u003cscript\\u003e\\u0026\""));
  EXPECT_EQ(std::string::npos, text.find(": "));
}

}  // namespace
}  // namespace quenvar
