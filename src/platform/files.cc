#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include "util/text.h"

namespace quenvar::platform {
namespace {

// Position of the line feed that begins the last max_lines pieces of text (the
// max_lines-th from the end), or npos when text has fewer.
size_t StartOfLastLines(std::string_view text, size_t max_lines) {
  size_t pos = text.size();
  for (size_t feeds = 0; feeds < max_lines; ++feeds) {
    if (pos == 0) return std::string_view::npos;
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string_view::npos) return pos;
  }
  return pos;
}

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool WriteAllAt(int fd, const char* data, size_t size, int64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Opens an existing regular file (name relative to dir) for reading and fills
// *st; never follows a final symbolic link and never blocks on a FIFO
// (O_NONBLOCK, which has no effect on the reads of a regular file, so it is
// left on). With single_link, a file with more than one link is refused.
Result<int> OpenRegularForRead(int dir, const std::string& name, const std::string& shown,
                               struct stat* st, bool single_link = false) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::FromErrno("open " + shown, errno);
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return Status::Error("open " + shown + ": not a regular file");
  }
  if (single_link && st->st_nlink != 1) {
    ::close(fd);
    return Status::Error("open " + shown + ": the file has other links");
  }
  return fd;
}

Result<std::string> ReadRange(int fd, off_t offset, size_t size, const std::string& path) {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("read " + path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string RandomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  unsigned char bytes[8];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? ::read(fd, bytes, sizeof bytes) : -1;
  if (fd >= 0) ::close(fd);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    unsigned v = n == static_cast<ssize_t>(sizeof bytes) ? bytes[i]
                                                           : static_cast<unsigned>(::getpid() + i * 7);
    s.push_back(kChars[v % (sizeof kChars - 1)]);
  }
  return s;
}

// Lexical clean: no doubled separators, "." and ".." resolved, "." for empty.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

namespace {

// The temporaries of WriteAtomicAt carry the writer's pid, so that a later
// start can tell which ones were abandoned.
std::string TemporaryName(const std::string& name) {
  return name + ".tmp-" + std::to_string(::getpid()) + "-" + RandomSuffix();
}

// Writes name in dir through a temporary, synced, renamed over it, and then
// syncs dir. shown is the file's path for messages.
Status WriteAtomicAt(int dir, const std::string& name, const std::string& shown,
                     std::string_view data, mode_t mode) {
  const std::string tmp = TemporaryName(name);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Status::FromErrno("create " + shown, errno);
  Status s = WriteFully(fd, data, shown);
  if (s.ok() && ::fchmod(fd, mode) != 0) s = Status::FromErrno("chmod " + shown, errno);
  if (s.ok() && SyncToDisk(fd) != 0) s = Status::FromErrno("sync " + shown, errno);
  if (::close(fd) != 0 && s.ok()) s = Status::FromErrno("close " + shown, errno);
  if (s.ok() && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    s = Status::FromErrno("rename " + shown, errno);
  }
  if (!s.ok()) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return s;
  }
  // The rename is in place; a failed sync of the directory only leaves it less
  // certain to survive a crash.
  (void)SyncToDisk(dir);
  return Status::OK();
}

void RemoveAbandonedTemporariesAt(int dir, const std::string& name) {
  const std::string prefix = name + ".tmp-";
  // The listing gets a descriptor of its own: closedir closes it.
  int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> abandoned;
  while (dirent* e = ::readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry.rfind(prefix, 0) != 0) continue;
    std::string_view rest = entry.substr(prefix.size());
    size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9) continue;
    pid_t pid = 0;
    bool digits = true;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9') digits = false;
      pid = pid * 10 + (c - '0');
    }
    // Only a writer that is gone for certain: a pid in use, even by another
    // user's process (EPERM), may be a writer still at work.
    if (!digits || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    abandoned.emplace_back(entry);
  }
  ::closedir(d);
  for (const std::string& file : abandoned) {
    struct stat st;
    if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dir, file.c_str(), 0);
    }
  }
}

bool HoldsAt(int dir, const std::string& name, const std::string& shown, std::string_view data,
             mode_t mode) {
  struct stat st;
  Result<int> fd = OpenRegularForRead(dir, name, shown, &st);
  if (!fd.ok()) return false;
  bool same = (st.st_mode & 07777) == mode && static_cast<size_t>(st.st_size) == data.size();
  if (same) {
    Result<std::string> text = ReadRange(*fd, 0, data.size() + 1, shown);
    same = text.ok() && *text == data;
  }
  ::close(*fd);
  return same;
}

Result<std::string> ReadAt(int dir, const std::string& name, const std::string& shown,
                           size_t max_bytes) {
  struct stat st;
  Result<int> fd = OpenRegularForRead(dir, name, shown, &st);
  if (!fd.ok()) return fd.status();
  const Status too_large =
      Status::Error("read " + shown + ": larger than " + std::to_string(max_bytes) + " bytes");
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(*fd);
    return too_large;
  }
  // The size is only a hint (the file may grow meanwhile): the buffer starts
  // at it and grows only up to one byte past the bound.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > max_bytes) break;
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(*fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(*fd);
      return Status::FromErrno("read " + shown, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(*fd);
  if (got > max_bytes) return too_large;
  out.resize(got);
  return out;
}

Result<std::string> ReadTailAt(int dir, const std::string& name, const std::string& shown,
                               size_t max_bytes) {
  struct stat st;
  Result<int> fd = OpenRegularForRead(dir, name, shown, &st, /*single_link=*/true);
  if (!fd.ok()) return fd.status();
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t take = std::min({size, max_bytes, kMaxLogTailBytes});
  Result<std::string> out = ReadRange(*fd, static_cast<off_t>(size - take), take, shown);
  ::close(*fd);
  return out;
}

Result<std::string> ReadLastLinesAt(int dir, const std::string& name, const std::string& shown,
                                    size_t max_lines) {
  struct stat st;
  Result<int> fd = OpenRegularForRead(dir, name, shown, &st, /*single_link=*/true);
  if (!fd.ok()) return fd.status();
  // One reading of the window at the end, never more: the lines are looked
  // for inside it only, so a file of one endless line costs what a short one
  // does.
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t take = std::min(size, kMaxLogTailBytes);
  Result<std::string> window = ReadRange(*fd, static_cast<off_t>(size - take), take, shown);
  ::close(*fd);
  if (!window.ok()) return window.status();
  if (max_lines == 0) return std::string();
  std::string_view text = *window;
  // A window that starts inside the file may start inside a character.
  if (take < size) {
    size_t cut = 0;
    while (cut < 3 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      ++cut;
    }
    text.remove_prefix(cut);
  }
  text = TrimSpace(text);
  const size_t feed = StartOfLastLines(text, max_lines);
  if (feed == std::string_view::npos) return std::string(text);
  return std::string(text.substr(feed + 1));
}

FileStamp StampFrom(const struct stat& st) {
  FileStamp s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.modifiedNs = ModifiedNs(st);
  s.changedNs = ChangedNs(st);
  return s;
}

Result<FileStamp> StampAt(int dir, const std::string& name, const std::string& shown) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Status::FromErrno("stat " + shown, errno);
  }
  if (!S_ISREG(st.st_mode)) return Status::Error("stat " + shown + ": not a regular file");
  return StampFrom(st);
}

// The components of a path, in order; empty ones and "." dropped.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

// The descriptors of the directories walked so far, the last one the current
// directory; all closed at the end but the one handed out.
class Walk {
 public:
  ~Walk() {
    for (int fd : fds_) ::close(fd);
  }
  int current() const { return fds_.back(); }
  // The walked path, for messages.
  std::string shown(std::string_view next = "") const {
    std::string s = rooted_ ? "/" : "";
    for (const std::string& n : names_) {
      if (!s.empty() && s.back() != '/') s += '/';
      s += n;
    }
    if (!next.empty()) {
      if (!s.empty() && s.back() != '/') s += '/';
      s += next;
    }
    return s;
  }
  void Push(int fd, std::string name) {
    fds_.push_back(fd);
    names_.push_back(std::move(name));
  }
  // Goes up one level: back along the walk, or above its start (which for
  // "/" is "/" itself).
  Status Pop() {
    if (fds_.size() > 1) {
      ::close(fds_.back());
      fds_.pop_back();
      names_.pop_back();
      return Status::OK();
    }
    int up = ::openat(fds_.back(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return Status::FromErrno("open " + shown(".."), errno);
    ::close(fds_.back());
    fds_.back() = up;
    if (!rooted_) names_.back() = names_.back().empty() ? ".." : names_.back() + "/..";
    return Status::OK();
  }
  // Starts over from "/" or from the working directory.
  Status Restart(bool rooted) {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    names_.clear();
    rooted_ = rooted;
    int fd = ::open(rooted ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Status::FromErrno(rooted ? "open /" : "open .", errno);
    fds_.push_back(fd);
    names_.emplace_back();
    return Status::OK();
  }
  int Release() {
    int fd = fds_.back();
    fds_.pop_back();
    return fd;
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> names_;  // the first one empty: the start
  bool rooted_ = true;
};

// How many symbolic links one opening follows at most (the system's own limit
// on Linux).
constexpr int kMaxLinks = 40;

// Only root can have made the link at name in parent: it belongs to root, and
// parent (owned by root) lets nobody else write into it.
bool OnlyRootCouldHaveMade(int parent, const struct stat& link) {
  struct stat dir;
  if (::fstat(parent, &dir) != 0) return false;
  return link.st_uid == 0 && dir.st_uid == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the directory open at fd holds nothing but "." and "..".
bool IsEmptyDirectory(int fd) {
  int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return false;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return false;
  }
  ::rewinddir(d);
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// A directory that the walk has just made (open at fd, in parent) goes to the
// owner of parent, user and group: in a user's home, what the program adds is
// the user's, as if the user had made it, which gives nobody anything that was
// not theirs already. Only root can give a directory away, and only the empty
// directory of its own that it made is given: should the name have been
// swapped for another directory meanwhile, that one is left as it is.
Status GiveToParentsOwner(int parent, int fd, const std::string& shown) {
  if (::geteuid() != 0) return Status::OK();
  struct stat dir, made;
  if (::fstat(parent, &dir) != 0 || ::fstat(fd, &made) != 0) {
    return Status::FromErrno("stat " + shown, errno);
  }
  if (made.st_uid == dir.st_uid && made.st_gid == dir.st_gid) return Status::OK();
  if (made.st_uid != 0 || !IsEmptyDirectory(fd)) return Status::OK();
  if (::fchown(fd, dir.st_uid, dir.st_gid) != 0) return Status::FromErrno("chown " + shown, errno);
  return Status::OK();
}

// Mode of the components that the walk makes on the way to the last one.
constexpr mode_t kOnTheWayMode = 0755;

Result<int> OpenDirectoryPath(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::Error("open: empty path");
  Walk walk;
  Status started = walk.Restart(path[0] == '/');
  if (!started.ok()) return started;
  std::vector<std::string> todo = Components(path);
  std::reverse(todo.begin(), todo.end());  // the next component at the back
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      Status up = walk.Pop();
      if (!up.ok()) return up;
      continue;
    }
    const int parent = walk.current();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parent, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      const bool made = ::mkdirat(parent, name.c_str(), todo.empty() ? mode : kOnTheWayMode) == 0;
      if (!made && errno != EEXIST) return Status::FromErrno("mkdir " + walk.shown(name), errno);
      fd = ::openat(parent, name.c_str(), flags);
      if (fd >= 0 && made) {
        Status given = GiveToParentsOwner(parent, fd, walk.shown(name));
        if (!given.ok()) {
          ::close(fd);
          return given;
        }
      }
    }
    if (fd >= 0) {
      walk.Push(fd, name);
      continue;
    }
    const int err = errno;
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      return Status::FromErrno("open " + walk.shown(name), err);
    }
    if (!OnlyRootCouldHaveMade(parent, st)) {
      return Status::Error("open " + walk.shown(name) +
                           ": a symbolic link that another user than root could have made");
    }
    if (++links > kMaxLinks) return Status::FromErrno("open " + path, ELOOP);
    char target[4096];
    ssize_t n = ::readlinkat(parent, name.c_str(), target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
      return Status::FromErrno("readlink " + walk.shown(name), n < 0 ? errno : ENAMETOOLONG);
    }
    const std::string_view to(target, static_cast<size_t>(n));
    if (to.empty()) return Status::FromErrno("readlink " + walk.shown(name), ENOENT);
    if (to[0] == '/') {
      Status restarted = walk.Restart(true);
      if (!restarted.ok()) return restarted;
    }
    std::vector<std::string> parts = Components(to);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  }
  return walk.Release();
}

}  // namespace

bool StampSettled(const FileStamp& stamp) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now) - stamp.modifiedNs >= int64_t{2} * 1000000000;
}

Directory::Directory(const std::string& path, mode_t mode) : path_(path) {
  Result<int> fd = OpenDirectoryPath(path, mode);
  if (fd.ok()) {
    fd_ = *fd;
  } else {
    status_ = fd.status();
  }
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Directory::PathOf(std::string_view name) const { return JoinPath({path_, name}); }

Status Directory::WriteAtomic(std::string_view name, std::string_view data, mode_t mode) const {
  if (fd_ < 0) return status_;
  return WriteAtomicAt(fd_, std::string(name), PathOf(name), data, mode);
}

void Directory::RemoveAbandonedTemporaries(std::string_view name) const {
  if (fd_ >= 0) RemoveAbandonedTemporariesAt(fd_, std::string(name));
}

bool Directory::Holds(std::string_view name, std::string_view data, mode_t mode) const {
  return fd_ >= 0 && HoldsAt(fd_, std::string(name), PathOf(name), data, mode);
}

Result<std::string> Directory::Read(std::string_view name, size_t max_bytes) const {
  if (fd_ < 0) return status_;
  return ReadAt(fd_, std::string(name), PathOf(name), max_bytes);
}

Status Directory::Remove(std::string_view name) const {
  if (fd_ < 0) return status_;
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) {
    return Status::FromErrno("remove " + PathOf(name), errno);
  }
  return Status::OK();
}

Result<int> Directory::OpenLogForWrite(std::string_view name, mode_t mode) const {
  if (fd_ < 0) return status_;
  const std::string shown = PathOf(name);
  // Not truncated by the opening: what is at the name is looked at first, and
  // only a file of our own is emptied. Readable too, for the relay that cuts
  // it down (StartBoundedLog). O_NONBLOCK keeps a FIFO there from
  // blocking the opening; it changes nothing for a regular file.
  int fd = ::openat(fd_, std::string(name).c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return Status::FromErrno("open " + shown, errno);
  struct stat st;
  Status s;
  if (::fstat(fd, &st) != 0) {
    s = Status::FromErrno("open " + shown, errno);
  } else if (!S_ISREG(st.st_mode)) {
    s = Status::Error("open " + shown + ": not a regular file");
  } else if (st.st_nlink != 1) {
    s = Status::Error("open " + shown + ": the file has other links");
  } else if (::ftruncate(fd, 0) != 0) {
    s = Status::FromErrno("truncate " + shown, errno);
  }
  if (!s.ok()) {
    ::close(fd);
    return s;
  }
  return fd;
}

Result<std::string> Directory::ReadLogTail(std::string_view name, size_t max_bytes) const {
  if (fd_ < 0) return status_;
  return ReadTailAt(fd_, std::string(name), PathOf(name), max_bytes);
}

Result<std::string> Directory::ReadLogLastLines(std::string_view name, size_t max_lines) const {
  if (fd_ < 0) return status_;
  return ReadLastLinesAt(fd_, std::string(name), PathOf(name), max_lines);
}

Result<FileStamp> Directory::LogStamp(std::string_view name) const {
  if (fd_ < 0) return status_;
  return StampAt(fd_, std::string(name), PathOf(name));
}

namespace {

// Cuts the log down to its newest keep bytes, from the first line start in
// them (or exactly keep bytes when they hold no line feed), moving them to the
// front of the file. Returns the new size; on a failure the file is left as it
// was, or emptied when the move went half way.
int64_t KeepNewest(int fd, int64_t size, int64_t keep, std::vector<char>& buf) {
  int64_t from = size - keep;
  if (from <= 0) return size;
  // Where the first whole line begins: after the first line feed from the byte
  // before the kept part on (a part that starts a line is kept whole).
  for (int64_t at = from - 1; at < size;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const void* feed = std::memchr(buf.data(), '\n', static_cast<size_t>(n));
    if (feed != nullptr) {
      from = at + (static_cast<const char*>(feed) - buf.data()) + 1;
      break;
    }
    at += n;
  }
  // Forward in order: every byte is read before anything is written over it.
  int64_t moved = 0;
  while (from + moved < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - from - moved, buf.size()));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(from + moved));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAllAt(fd, buf.data(), static_cast<size_t>(n), moved)) {
      if (moved == 0) return size;
      (void)::ftruncate(fd, 0);
      return 0;
    }
    moved += n;
  }
  if (::ftruncate(fd, static_cast<off_t>(moved)) != 0) {
    (void)::ftruncate(fd, 0);
    return 0;
  }
  return moved;
}

void RelayLog(int pipe_fd, int file_fd, int64_t max_bytes, int64_t keep_bytes) {
  std::vector<char> buf(64 * 1024), spare(64 * 1024);
  struct stat st;
  int64_t size = ::fstat(file_fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  for (;;) {
    ssize_t n = ::read(pipe_fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* data = buf.data();
    int64_t count = n;
    if (count > max_bytes) {
      // Only the newest part of this read itself fits.
      data += count - max_bytes;
      count = max_bytes;
      size = ::ftruncate(file_fd, 0) == 0 ? 0 : size;
    } else if (size + count > max_bytes) {
      size = KeepNewest(file_fd, size, std::min(keep_bytes, max_bytes - count), spare);
    }
    // A failed write loses these bytes, not the relay: the writer must never
    // block on a pipe that nobody drains.
    if (WriteAllAt(file_fd, data, static_cast<size_t>(count), size)) size += count;
  }
  ::close(pipe_fd);
  ::close(file_fd);
}

}  // namespace

Result<int> StartBoundedLog(int file_fd, int64_t max_bytes, int64_t keep_bytes) {
  int fds[2];
  if (::pipe(fds) != 0) {
    int err = errno;
    ::close(file_fd);
    return Status::FromErrno("pipe", err);
  }
  // Close-on-exec is set a moment after the pipe exists; a child spawned in
  // between inherits neither end anyway, since every spawn closes all but the
  // descriptors it names.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  try {
    std::thread([=] { RelayLog(fds[0], file_fd, max_bytes, keep_bytes); }).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(file_fd);
    return Status::Error(std::string("start the log relay: ") + e.what());
  }
  return fds[1];
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsNonDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool MarkCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

Status WriteFully(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status::FromErrno("write " + what, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

}  // namespace quenvar::platform
