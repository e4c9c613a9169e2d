/*
 * Keeps a small file on disk for each running core, so that a later run can end a core whose owner
 * is gone. RecordCore gathers the identities of the core and of the calling process,
 * SaveCoreRecord stores them, and ForgetCore removes them again. EndLeftoverCores goes through the
 * stored records, passes over those whose owner still runs and ends the cores of the rest. The
 * directory is the only state these calls share, and each call opens it anew through
 * OpenPrivateDir.
 */
#include "platform/core_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/private_dir.h"

namespace quenvar::platform {
namespace {

constexpr char kPrefix[] = "core-";
constexpr char kTemporary[] = ".tmp";
// A record is three short lines and a path.
constexpr size_t kMaxRecord = 8192;

std::string RecordName(pid_t owner) { return kPrefix + std::to_string(owner); }

//   core <pid> <start time>
//   owner <pid> <start time>
//   <executable of the core, to the end>
std::string FormatRecord(const CoreRecord& r) {
  return "core " + std::to_string(r.core.pid) + " " + std::to_string(r.core.startTime) +
         "\nowner " + std::to_string(r.owner.pid) + " " + std::to_string(r.owner.startTime) +
         "\n" + r.core.exe;
}

// The path starts where the scan stopped, so it may hold spaces: in "core 812 5500", "owner 790
// 5400" and a path, the first two lines take 14 and 15 bytes, consumed is 29 and the rest is the
// executable. The owner's executable is not stored, so an owner can be compared by pid and start
// time only.
bool ParseRecord(const std::string& text, CoreRecord* r) {
  int corePid = 0, ownerPid = 0;
  uint64_t coreStart = 0, ownerStart = 0;
  int consumed = 0;
  // The count of 4 leaves out %n, so consumed is checked on its own. A core pid of 1 is init, and
  // kill gives 0 and negative numbers a meaning beyond one process.
  if (std::sscanf(text.c_str(), "core %d %" SCNu64 "\nowner %d %" SCNu64 "\n%n", &corePid,
                  &coreStart, &ownerPid, &ownerStart, &consumed) != 4 ||
      consumed <= 0 || corePid <= 1 || ownerPid <= 0) {
    return false;
  }
  r->core = {corePid, coreStart, text.substr(static_cast<size_t>(consumed))};
  r->owner = {ownerPid, ownerStart, ""};
  return !r->core.exe.empty() && r->core.exe[0] == '/';
}

// The regular file name in dir_fd, at most kMaxRecord bytes.
bool ReadRecord(int dir_fd, const std::string& name, std::string* text) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name, which the S_ISREG check then
  // turns down.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<size_t>(st.st_size) <= kMaxRecord;
  if (ok) {
    text->resize(kMaxRecord);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, text->data() + got, kMaxRecord - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
      if (got == kMaxRecord) break;
    }
    text->resize(got);
  }
  ::close(fd);
  return ok;
}

// The names of the records in dir_fd (temporaries of a write included).
std::vector<std::string> RecordNames(int dir_fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a copy and the caller's stays open.
  // Both share one read position: a second listing through the same dir_fd would start where this
  // one ended.
  int copy = ::dup(dir_fd);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) == 0) names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// A pid can be given to a new process, which the start time tells apart.
bool SameProcess(const ProcessIdentity& recorded, const ProcessIdentity& live) {
  if (recorded.pid != live.pid || recorded.startTime != live.startTime) return false;
  // Linux shows an executable removed or replaced since the start this way.
  return live.exe == recorded.exe || live.exe == recorded.exe + " (deleted)";
}

// The file is named after the owner, so an owner has one record and a second save replaces the
// first. Owner 790 writes core-790.tmp, syncs it and renames it to core-790; a reader of that name
// finds the old record or the new one, not half of one.
Status SaveCoreRecord(const std::string& dir, const CoreRecord& record) {
  Result<int> dir_fd = OpenPrivateDir(dir);
  if (!dir_fd.ok()) return dir_fd.status();
  const std::string name = RecordName(record.owner.pid);
  const std::string temporary = name + kTemporary;
  Status result;
  int fd = ::openat(*dir_fd, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    result = Status::FromErrno("create core record", errno);
  } else {
    result = WriteFully(fd, FormatRecord(record), "core record");
    if (result.ok() && ::fsync(fd) != 0) result = Status::FromErrno("sync core record", errno);
    ::close(fd);
    if (result.ok() && ::renameat(*dir_fd, temporary.c_str(), *dir_fd, name.c_str()) != 0) {
      result = Status::FromErrno("rename core record", errno);
    }
    if (!result.ok()) ::unlinkat(*dir_fd, temporary.c_str(), 0);
  }
  ::close(*dir_fd);
  return result;
}

Status RecordCore(const std::string& dir, pid_t core) {
  Result<ProcessIdentity> coreId = IdentityOf(core);
  if (!coreId.ok()) return coreId.status();
  Result<ProcessIdentity> self = IdentityOf(::getpid());
  if (!self.ok()) return self.status();
  return SaveCoreRecord(dir, CoreRecord{*coreId, *self});
}

// The name comes from the caller's own pid, so this works only in the process that made the
// record.
void ForgetCore(const std::string& dir) {
  Result<int> dir_fd = OpenPrivateDir(dir);
  if (!dir_fd.ok()) return;
  ::unlinkat(*dir_fd, RecordName(::getpid()).c_str(), 0);
  ::close(*dir_fd);
}

Result<std::vector<pid_t>> EndLeftoverCores(const std::string& dir,
                                            std::chrono::milliseconds grace) {
  Result<int> dir_fd = OpenPrivateDir(dir);
  if (!dir_fd.ok()) return dir_fd.status();
  std::vector<pid_t> ended;
  for (const std::string& name : RecordNames(*dir_fd)) {
    std::string text;
    CoreRecord record;
    if (EndsWith(name, kTemporary)) {
      // Another instance may be writing it right now.
      pid_t writer = std::atoi(name.c_str() + sizeof kPrefix - 1);
      // atoi stops at the dot, so core-790.tmp gives 790; a name without a number gives 0 and is
      // removed.
      if (writer <= 0 || !IdentityOf(writer).ok()) ::unlinkat(*dir_fd, name.c_str(), 0);
      continue;
    }
    if (!ReadRecord(*dir_fd, name, &text) || !ParseRecord(text, &record)) {
      // A write cut short or a stray file: it names nothing we could check.
      ::unlinkat(*dir_fd, name.c_str(), 0);
      continue;
    }
    // A record under our own pid counts as left by an earlier process with the same number,
    // without a look at its start time. Call this before RecordCore, or the core just recorded is
    // treated as a leftover too.
    if (record.owner.pid != ::getpid()) {
      Result<ProcessIdentity> owner = IdentityOf(record.owner.pid);
      // The same pid with another start time means the owner is gone and its number was reused.
      if (owner.ok() && owner->startTime == record.owner.startTime) continue;
    }
    if (EndRecordedProcess(record.core, grace)) ended.push_back(record.core.pid);
    ::unlinkat(*dir_fd, name.c_str(), 0);
  }
  ::close(*dir_fd);
  return ended;
}

}  // namespace quenvar::platform
