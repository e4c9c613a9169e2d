// The data directory's file work as root inside a tree that another user
// controls: the opening walk and its links, the log's link count, bounded
// reads, and the relay that keeps a log bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "home_owner.h"
#include "pids_cgroup.h"
#include "platform/files.h"
#include "platform/process.h"
#include "test_util.h"

namespace quenvar {
namespace {

using platform::Directory;
using testing::AsHomeOwner;
using testing::HomeOfAnotherUser;
using testing::ReadAll;
using testing::Snapshot;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteAll;

constexpr char kPlanted[] = ": a symbolic link that another user than root could have made";

// A link that the home's owner plants at a directory of the data path, aimed at
// a root-owned tree that holds files by the data directory's names: the
// opening is refused, and nothing is written or removed on either side.
TEST(DataDirectory, LinkPlantedByTheHomeOwnerIsRefused) {
  static const struct {
    const char* at;  // under the home
    bool relative;   // the link's target given relative to the link
  } cases[] = {
      {"Library", false},
      {"Library/Application Support", false},
      {"Library/Application Support/Quenvar", false},
      {"Library/Application Support/Quenvar", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    HomeOfAnotherUser h;
    // The target tree: root's, out of the home owner's reach.
    const std::string victim = h.Join("victim");
    ASSERT_EQ(0, std::system(("mkdir -p '" + victim + "/Library/Application Support/Quenvar'")
                                 .c_str()));
    const std::string victimData = victim + "/Library/Application Support/Quenvar";
    WriteAll(victimData + "/state.json", "precious state");
    WriteAll(victimData + "/singbox.log", "precious log");
    const std::string at = h.home() + "/" + c.at;
    const std::string target = victim + "/" + c.at;
    const std::string parent = std::filesystem::path(at).parent_path().string();
    std::string aim = target;
    if (c.relative) aim = std::filesystem::relative(target, parent).string();
    AsHomeOwner("mkdir -p \"" + parent + "\" && ln -s \"" + aim + "\" \"" + at + "\"");
    const auto victimBefore = Snapshot(victim);
    const auto homeBefore = Snapshot(h.home());

    Directory d(h.DataDir());
    const std::string refused = "open " + at + kPlanted;
    EXPECT_EQ(refused, d.status().message());
    EXPECT_FALSE(d.status().ok());
    EXPECT_EQ(refused, d.WriteAtomic("state.json", "{}", 0600).message());
    Result<int> log = d.OpenLogForWrite("singbox.log", 0644);
    EXPECT_EQ(refused, log.status().message());
    EXPECT_EQ(refused, d.Read("state.json").status().message());
    EXPECT_EQ(refused, d.Remove("state.json").message());
    EXPECT_FALSE(d.Holds("state.json", "precious state", 0644));
    d.RemoveAbandonedTemporaries("state.json");

    EXPECT_EQ(victimBefore, Snapshot(victim));
    EXPECT_EQ(homeBefore, Snapshot(h.home()));
  }
}

// A link that only root could have made (root's own, in a directory that only
// root may write, as /var -> private/var) is followed, with a target given in
// any form; the same link that someone else owns, or in a directory that others
// may write, is refused. Missing components are created with mode 0755.
TEST(DataDirectory, OnlyLinksThatOnlyRootCouldMakeAreFollowed) {
  static const struct {
    const char* name;
    std::string target;  // "ROOT" stands for the tree's root
    bool nobodysLink;
    mode_t dirMode;  // of the directory that holds the link
    bool followed;
  } cases[] = {
      {"relative", "private/var", false, 0755, true},
      {"absolute", "ROOT/sys/private/var", false, 0755, true},
      {"up and down", "../sys/./private//var", false, 0755, true},
      {"chained", "again", false, 0755, true},  // again -> private/var
      {"owned by another user", "private/var", true, 0755, false},
      {"group may write", "private/var", false, 0775, false},
      {"all may write, sticky", "private/var", false, 01777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HomeOfAnotherUser h;
    const std::string sys = h.Join("sys");
    ASSERT_EQ(0, std::system(("mkdir -p '" + sys + "/private/var/home'").c_str()));
    ASSERT_EQ(0, ::chown((sys + "/private/var/home").c_str(), testing::kNobody, testing::kNobody));
    std::string target = c.target;
    if (target.rfind("ROOT", 0) == 0) target = h.root() + target.substr(4);
    ASSERT_EQ(0, ::symlink(target.c_str(), (sys + "/var").c_str()));
    ASSERT_EQ(0, ::symlink("private/var", (sys + "/again").c_str()));
    if (c.nobodysLink) {
      ASSERT_EQ(0, ::lchown((sys + "/var").c_str(), testing::kNobody, testing::kNobody));
    }
    ASSERT_EQ(0, ::chmod(sys.c_str(), c.dirMode));

    const std::string shown = sys + "/var/home/Library/Application Support/Quenvar";
    const std::string real = sys + "/private/var/home/Library/Application Support/Quenvar";
    Directory d(shown);
    if (!c.followed) {
      EXPECT_EQ("open " + sys + "/var" + kPlanted, d.status().message());
      EXPECT_FALSE(testing::EntryExists(sys + "/private/var/home/Library"));
      continue;
    }
    ASSERT_TRUE(d.status().ok()) << d.status().message();
    for (const char* made : {"/Library", "/Library/Application Support",
                             "/Library/Application Support/Quenvar"}) {
      EXPECT_EQ(0755, testing::FileMode(sys + "/private/var/home" + made)) << made;
    }
    ASSERT_TRUE(d.WriteAtomic("state.json", "{}", 0600).ok());
    EXPECT_EQ("{}", ReadAll(real + "/state.json"));
    EXPECT_EQ(shown + "/state.json", d.PathOf("state.json"));
  }
}

// What the opening makes in a home that belongs to another user is that
// user's: the owner can add to it and remove it as they could had they made it
// themselves. The last component gets the mode asked for, those on the way
// 0755; what exists already keeps its owner and mode.
TEST(DataDirectory, MadeDirectoriesBelongToTheOwnerOfWhereTheyAreMade) {
  static const struct {
    const char* what;
    const char* existing;  // made by root (0755) under the home before the opening
    uid_t library, support, data;
  } cases[] = {
      {"a fresh home", nullptr, testing::kNobody, testing::kNobody, testing::kNobody},
      {"root's Library from an earlier run", "Library", 0, 0, 0},
      {"root's data path but the data directory", "Library/Application Support", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HomeOfAnotherUser h;
    if (c.existing != nullptr) {
      ASSERT_EQ(0, std::system(("mkdir -p '" + h.home() + "/" + c.existing + "'").c_str()));
    }
    Directory d(h.DataDir(), 0700);
    ASSERT_TRUE(d.status().ok()) << d.status().message();
    ASSERT_TRUE(d.WriteAtomic("state.json", "{}", 0600).ok());
    const struct {
      std::string path;
      uid_t uid;
      mode_t mode;
    } made[] = {
        {h.home() + "/Library", c.library, 0755},
        {h.home() + "/Library/Application Support", c.support, 0755},
        {h.DataDir(), c.data, 0700},
    };
    for (const auto& m : made) {
      struct stat st;
      ASSERT_EQ(0, ::lstat(m.path.c_str(), &st)) << m.path;
      EXPECT_EQ(m.uid, st.st_uid) << m.path;
      EXPECT_EQ(m.uid, st.st_gid) << m.path;
      EXPECT_EQ(m.mode, st.st_mode & 07777) << m.path;
    }
    // The program's own file stays root's and private.
    struct stat st;
    ASSERT_EQ(0, ::lstat((h.DataDir() + "/state.json").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
    if (c.existing == nullptr) {
      AsHomeOwner("touch \"" + h.home() + "/Library/mine\" && rm -rf \"" + h.home() + "/Library\"");
      EXPECT_FALSE(testing::EntryExists(h.home() + "/Library"));
    }
  }
}

// A relative path (a home that is empty) is walked from the working directory,
// ".." at its start included.
TEST(DataDirectory, RelativePathsStartAtTheWorkingDirectory) {
  TempDir t;
  ASSERT_EQ(0, ::mkdir(t.Join("work").c_str(), 0755));
  char before[4096];
  ASSERT_NE(nullptr, ::getcwd(before, sizeof before));
  ASSERT_EQ(0, ::chdir(t.Join("work").c_str()));
  Directory here("Library/Application Support/Quenvar");
  Directory beside("../beside/./Quenvar");
  ASSERT_EQ(0, ::chdir(before));
  ASSERT_TRUE(here.status().ok()) << here.status().message();
  ASSERT_TRUE(beside.status().ok()) << beside.status().message();
  ASSERT_TRUE(here.WriteAtomic("state.json", "here", 0600).ok());
  ASSERT_TRUE(beside.WriteAtomic("state.json", "beside", 0600).ok());
  EXPECT_EQ("here", ReadAll(t.Join("work/Library/Application Support/Quenvar/state.json")));
  EXPECT_EQ("beside", ReadAll(t.Join("beside/Quenvar/state.json")));
}

// A component that is no directory ends the walk with the system's reason.
TEST(DataDirectory, ComponentsThatAreNoDirectories) {
  TempDir t;
  WriteAll(t.Join("file"), "x");
  Directory underFile(t.Join("file/Quenvar"));
  EXPECT_EQ("open " + t.Join("file") + ": Not a directory", underFile.status().message());
  Directory empty("");
  EXPECT_FALSE(empty.status().ok());
}

// The log is opened (and emptied) only when it is a regular file with one link:
// a hard link to some other file, a FIFO, a directory or a symbolic link at its
// name are refused, and the other file stays as it was. Its readers refuse a
// hard link too, so that its content is never shown or sent.
TEST(DataDirectory, LogWithOtherLinksIsNeitherOpenedNorRead) {
  TempDir t, elsewhere;
  const std::string secret = elsewhere.Join("secret");
  WriteAll(secret, "root's secret\n");
  Directory d(t.path());
  ASSERT_TRUE(d.status().ok());
  const std::string log = t.Join("singbox.log");
  static const struct {
    const char* kind;
    const char* error;  // after "open <log>"
  } cases[] = {
      {"hard link", ": the file has other links"},
      {"fifo", ": not a regular file"},
      {"directory", ": Is a directory"},
      {"symlink", ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::error_code ec;
    std::filesystem::remove_all(log, ec);
    const std::string kind = c.kind;
    int made = -1;
    if (kind == "hard link") made = ::link(secret.c_str(), log.c_str());
    if (kind == "fifo") made = ::mkfifo(log.c_str(), 0644);
    if (kind == "directory") made = ::mkdir(log.c_str(), 0755);
    if (kind == "symlink") made = ::symlink(secret.c_str(), log.c_str());
    ASSERT_EQ(0, made);
    Result<int> fd = d.OpenLogForWrite("singbox.log", 0644);
    EXPECT_EQ("open " + log + c.error, fd.status().message());
    if (fd.ok()) ::close(*fd);
    EXPECT_EQ("root's secret\n", ReadAll(secret));
  }
  std::error_code ec;
  std::filesystem::remove_all(log, ec);
  ASSERT_EQ(0, ::link(secret.c_str(), log.c_str()));
  EXPECT_EQ("open " + log + ": the file has other links",
            d.ReadLogTail("singbox.log", 1000).status().message());
  EXPECT_EQ("open " + log + ": the file has other links",
            d.ReadLogLastLines("singbox.log", 25).status().message());

  // A log of its own: emptied, its mode kept.
  ASSERT_EQ(0, ::unlink(log.c_str()));
  WriteAll(log, "old run\n");
  ASSERT_EQ(0, ::chmod(log.c_str(), 0640));
  Result<int> fd = d.OpenLogForWrite("singbox.log", 0644);
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  ::close(*fd);
  EXPECT_EQ("", ReadAll(log));
  EXPECT_EQ(0640, testing::FileMode(log));
  // A new one gets the mode asked for.
  ASSERT_EQ(0, ::unlink(log.c_str()));
  ::umask(022);
  fd = d.OpenLogForWrite("singbox.log", 0644);
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  EXPECT_EQ(0644, testing::FileMode(log));
}

TEST(BoundedRead, FilesBeyondTheBoundAreRefusedUnread) {
  TempDir t;
  Directory d(t.path());
  static const struct {
    size_t size;
    bool read;
  } cases[] = {{0, true}, {999, true}, {1000, true}, {1001, false}, {1 << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string text(c.size, 'a');
    WriteAll(t.Join("f"), text);
    Result<std::string> got = d.Read("f", 1000);
    EXPECT_EQ(c.read, got.ok());
    if (c.read) {
      EXPECT_EQ(text, *got);
    } else {
      EXPECT_EQ("read " + t.Join("f") + ": larger than 1000 bytes", got.status().message());
    }
  }
}

// A file whose size says little (as /proc's files, or one that grows while it
// is read) is read only as far as the bound.
TEST(BoundedRead, StopsAtTheBoundWhateverTheSizeSays) {
  Directory proc("/proc/self");
  ASSERT_TRUE(proc.status().ok()) << proc.status().message();
  Result<std::string> small = proc.Read("status", 1 << 20);
  ASSERT_TRUE(small.ok()) << small.status().message();
  EXPECT_NE(std::string::npos, small->find("VmHWM")) << *small;
  Result<std::string> cut = proc.Read("status", 100);
  EXPECT_EQ("read /proc/self/status: larger than 100 bytes", cut.status().message());
}

// ---- The relay that keeps a log bounded ----

// True while a descriptor of this process refers to path.
bool OpenHere(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == path) return true;
  }
  return false;
}

void Send(int fd, const std::string& text) {
  ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
}

std::string Numbered(int i) {
  char line[32];
  std::snprintf(line, sizeof line, "line %04d\n", i);
  return line;
}

TEST(BoundedLog, KeepsTheNewestWholeLinesWithinTheBound) {
  TempDir t;
  const std::string path = t.Join("log");
  int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  Result<int> w = platform::StartBoundedLog(file, 1000, 500);
  ASSERT_TRUE(w.ok()) << w.status().message();
  struct stat st;
  for (int i = 1; i <= 300; ++i) {
    Send(*w, Numbered(i));
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_LE(st.st_size, 1000) << i;
  }
  ::close(*w);
  ASSERT_TRUE(WaitUntil([&] { return !OpenHere(path); }, 10000)) << "the relay never ended";
  const std::string text = ReadAll(path);
  EXPECT_LE(text.size(), 1000u);
  EXPECT_GE(text.size(), 500u);
  // Whole lines, consecutive, up to the newest.
  ASSERT_EQ(0u, text.size() % 10) << text;
  const int first = 300 - static_cast<int>(text.size() / 10) + 1;
  std::string want;
  for (int i = first; i <= 300; ++i) want += Numbered(i);
  EXPECT_EQ(want, text);
}

TEST(BoundedLog, CutsInsideALineOnlyWhenTheKeptPartHasNoLineFeed) {
  static const struct {
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      // No line feed among the newest 500 bytes: exactly 500 are kept.
      {{std::string(700, 'x'), std::string(400, 'y')},
       std::string(500, 'x') + std::string(400, 'y')},
      // A write larger than the bound leaves only its own newest part.
      {{"old\n", std::string(1500, 'z')}, std::string(1000, 'z')},
      // The kept part starts after the first line feed in it.
      {{std::string(600, 'a') + "\n" + std::string(299, 'b') + "\n", std::string(300, 'c')},
       std::string(299, 'b') + "\n" + std::string(300, 'c')},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string path = t.Join("log");
    int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    Result<int> w = platform::StartBoundedLog(file, 1000, 500);
    ASSERT_TRUE(w.ok());
    for (const std::string& s : c.writes) {
      Send(*w, s);
      // One write at a time reaches the relay: it has taken a write in full
      // once the file has grown by it (or been cut).
      ASSERT_TRUE(WaitUntil(
          [&] {
            int avail = 0;
            return ::ioctl(*w, FIONREAD, &avail) == 0 && avail == 0;
          },
          10000));
    }
    ::close(*w);
    ASSERT_TRUE(WaitUntil([&] { return !OpenHere(path); }, 10000));
    EXPECT_EQ(c.want, ReadAll(path));
  }
}

// Without a thread for the relay (a task limit reached), the start fails with
// a message and closes what it was given; the process goes on.
TEST(BoundedLog, NoThreadForTheRelayIsAnError) {
  testing::PidsCgroup cg;
  if (!cg.ok()) GTEST_SKIP() << "needs a pids cgroup: " << cg.why();
  TempDir t;
  // The child alone: not one task more.
  const int status = testing::RunUnderTaskLimit(cg, 1, [&] {
    int file = ::open(t.Join("log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    Result<int> w = platform::StartBoundedLog(file, 1000, 500);
    if (w.ok()) return 11;
    if (w.status().message().rfind("start the log relay: ", 0) != 0) return 12;
    if (::fcntl(file, F_GETFD) != -1 || errno != EBADF) return 13;
    return 0;
  });
  ASSERT_NE(-1, status);
  EXPECT_EQ(0, status) << platform::WaitStatusText(status);
}

}  // namespace
}  // namespace quenvar
