// The record of the running core and the end of a core left behind: the
// root-only directory's checks, and that nothing is signalled unless the live
// process is the recorded one.
#include "platform/core_record.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "json/json.h"
#include "platform/private_dir.h"
#include "platform/process.h"
#include "test_util.h"

namespace quenvar {
namespace {

using testing::Child;
using testing::ReadAll;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteAll;

constexpr auto kGrace = std::chrono::milliseconds(1000);

// The state letter of pid in /proc ('?' when there is no such process).
char StateOf(pid_t pid) {
  std::string text = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}
bool Ended(pid_t pid) {
  char s = StateOf(pid);
  return s == '?' || s == 'Z' || s == 'X';
}

// A process that has ended and been reaped: its identity names no live process.
platform::ProcessIdentity DeadOwner() {
  Child gone({"/bin/true"}, {});
  EXPECT_NE(-1, gone.Wait(10000));
  return {gone.pid(), 1, ""};
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(PrivateDir, CreatedRootOnlyAndRefusedWhenOthersCouldChangeIt) {
  TempDir t;
  Result<int> made = platform::OpenPrivateDir(t.Join("run/quenvar"));
  ASSERT_TRUE(made.ok()) << made.status().message();
  ::close(*made);
  EXPECT_EQ(0700, testing::FileMode(t.Join("run/quenvar")));

  ASSERT_EQ(0, ::mkdir(t.Join("user").c_str(), 0700));
  ASSERT_EQ(0, ::chown(t.Join("user").c_str(), 65534, 65534));
  ASSERT_EQ(0, ::mkdir(t.Join("open").c_str(), 0777));
  ASSERT_EQ(0, ::chmod(t.Join("open").c_str(), 0777));
  ASSERT_EQ(0, ::mkdir(t.Join("open/inner").c_str(), 0700));
  ASSERT_EQ(0, ::symlink(t.Join("run").c_str(), t.Join("link").c_str()));
  WriteAll(t.Join("file"), "x");
  const struct {
    std::string path, error;
  } cases[] = {
      {t.Join("user"), t.Join("user") + ": owned by uid 65534, not by root"},
      {t.Join("user/below"), t.Join("user") + ": owned by uid 65534, not by root"},
      {t.Join("open"), t.Join("open") + ": writable by others"},
      // Anyone could have renamed "inner" away and put their own in its place.
      {t.Join("open/inner"), t.Join("open") + ": writable by others"},
      {t.Join("link/quenvar"), t.Join("link") + ": a link or not a directory"},
      {t.Join("file"), t.Join("file") + ": a link or not a directory"},
      {"run/quenvar", "run/quenvar: not an absolute path"},
      {t.Join("run/../run"), t.Join("run/../run") + ": not a clean path"},
  };
  for (const auto& k : cases) {
    Result<int> r = platform::OpenPrivateDir(k.path);
    if (r.ok()) {
      ADD_FAILURE() << k.path << " accepted";
      ::close(*r);
      continue;
    }
    EXPECT_EQ(k.error, r.status().message()) << k.path;
  }
  EXPECT_FALSE(testing::EntryExists(t.Join("user/below")));
}

TEST(CoreRecord, IdentityTellsProcessesApart) {
  Child a({"/bin/sleep", "60"}, {});
  // After the exec the identity names the new program.
  ASSERT_TRUE(WaitUntil(
      [&] {
        Result<platform::ProcessIdentity> id = platform::IdentityOf(a.pid());
        return id.ok() && id->exe.find("sleep") != std::string::npos;
      },
      5000));
  Result<platform::ProcessIdentity> id = platform::IdentityOf(a.pid());
  ASSERT_TRUE(id.ok());
  Result<platform::ProcessIdentity> self = platform::IdentityOf(::getpid());
  ASSERT_TRUE(self.ok());
  EXPECT_GE(id->startTime, self->startTime);
  EXPECT_TRUE(platform::SameProcess(*id, *id));
  platform::ProcessIdentity later = *id;
  later.startTime += 1;
  EXPECT_FALSE(platform::SameProcess(later, *id));
  platform::ProcessIdentity other = *id;
  other.exe = "/usr/bin/other";
  EXPECT_FALSE(platform::SameProcess(other, *id));
  platform::ProcessIdentity deleted = *id;
  deleted.exe += " (deleted)";
  EXPECT_TRUE(platform::SameProcess(*id, deleted));

  a.Signal(SIGKILL);
  ASSERT_NE(-1, a.Wait(5000));
  EXPECT_FALSE(platform::IdentityOf(a.pid()).ok());
}

// Records of cores whose program is gone: the one still running as recorded
// is ended; a pid now held by another process (or another executable) is left
// alone; a record of a running program is kept; every other record goes.
TEST(CoreRecord, OnlyTheRecordedProcessIsEnded) {
  TempDir t;
  const std::string dir = t.Join("run");
  Child core({"/bin/sleep", "60"}, {});
  Child reused({"/bin/sleep", "60"}, {});
  Child otherExe({"/bin/sleep", "60"}, {});
  Child runningOwnersCore({"/bin/sleep", "60"}, {});
  Child runningOwner({"/bin/sleep", "60"}, {});
  auto identity = [](const Child& c) {
    Result<platform::ProcessIdentity> id(Status::Error(""));
    WaitUntil(
        [&] {
          id = platform::IdentityOf(c.pid());
          return id.ok() && id->exe.find("sleep") != std::string::npos;
        },
        5000);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : platform::ProcessIdentity{};
  };

  platform::ProcessIdentity reusedId = identity(reused);
  reusedId.startTime -= 1;  // the recorded process started earlier: the pid was reused
  platform::ProcessIdentity otherExeId = identity(otherExe);
  otherExeId.exe = "/opt/quenvar-client/sing-box";
  ASSERT_TRUE(platform::SaveCoreRecord(dir, {identity(core), DeadOwner()}).ok());
  ASSERT_TRUE(platform::SaveCoreRecord(dir, {reusedId, DeadOwner()}).ok());
  ASSERT_TRUE(platform::SaveCoreRecord(dir, {otherExeId, DeadOwner()}).ok());
  ASSERT_TRUE(
      platform::SaveCoreRecord(dir, {identity(runningOwnersCore), identity(runningOwner)}).ok());
  WriteAll(dir + "/core-999999999", "not a record");
  ASSERT_EQ(5u, Names(dir).size()) << "five records and no temporaries";

  Result<std::vector<pid_t>> ended = platform::EndLeftoverCores(dir, kGrace);
  ASSERT_TRUE(ended.ok()) << ended.status().message();
  EXPECT_EQ(std::vector<pid_t>{core.pid()}, *ended);
  EXPECT_TRUE(Ended(core.pid()));
  EXPECT_NE(-1, core.Wait(5000));
  for (const Child* c : {&reused, &otherExe, &runningOwnersCore, &runningOwner}) {
    EXPECT_EQ('S', StateOf(c->pid())) << "pid " << c->pid() << " was signalled";
  }
  EXPECT_EQ(std::vector<std::string>{"core-" + std::to_string(runningOwner.pid())}, Names(dir));
}

// A core that ignores SIGTERM still ends, and what it forked into its group
// ends with it.
TEST(CoreRecord, LeftoverCoreEndsWithItsGroup) {
  TempDir t;
  const std::string dir = t.Join("run");
  WriteAll(t.Join("fake_singbox.json"),
           R"({"run": {"ignore_term": true, "children": 2}})");
  Result<std::shared_ptr<platform::ChildProcess>> core = platform::ChildProcess::Start(
      {testing::ScriptedCoreIn(t.path(), t.Join("fake_singbox.json")), "run", "-c", "/dev/null"},
      -1);
  ASSERT_TRUE(core.ok()) << core.status().message();
  const pid_t pid = (*core)->pid();
  std::vector<pid_t> children;
  ASSERT_TRUE(WaitUntil(
      [&] {
        children.clear();
        std::istringstream lines(ReadAll(t.Join("fake_singbox.calls")));
        for (std::string line; std::getline(lines, line);) {
          Result<json::Value> v = json::ParseStrict(line);
          if (v.ok() && (*v)["event"] == "child") children.push_back((*v)["pid"].get<pid_t>());
        }
        return children.size() == 2;
      },
      5000));
  Result<platform::ProcessIdentity> id = platform::IdentityOf(pid);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(platform::SaveCoreRecord(dir, {*id, DeadOwner()}).ok());

  Result<std::vector<pid_t>> ended =
      platform::EndLeftoverCores(dir, std::chrono::milliseconds(200));
  ASSERT_TRUE(ended.ok()) << ended.status().message();
  EXPECT_EQ(std::vector<pid_t>{pid}, *ended);
  EXPECT_TRUE(Ended(pid));
  for (pid_t child : children) {
    EXPECT_TRUE(WaitUntil([&] { return Ended(child); }, 5000)) << "child " << child << " left";
  }
  EXPECT_EQ("signal: killed", (*core)->Wait());
  EXPECT_TRUE(Names(dir).empty());
}

}  // namespace
}  // namespace quenvar
